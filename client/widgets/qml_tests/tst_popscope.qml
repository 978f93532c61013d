import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets

// The back scope and the keep-alive scope.
TestCase {
    id: test
    name: "PopScope"
    when: windowShown

    Component { id: windowComponent; TestWindow {} }
    Component { id: rootPage; Item {} }
    property var answer: true
    property int asked: 0
    Component {
        id: scopedPage
        CommonPopScope {
            onPop: function() { test.asked++; return typeof test.answer === "function" ? test.answer() : test.answer }
        }
    }

    function makeStack() {
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        win.root.push(rootPage)
        win.root.push(scopedPage)
        tryCompare(win.root.navigator, "busy", false)
        return win
    }
    function init() { asked = 0 }

    function test_answers_data() {
        return [
            {tag: "false stays", answer: false, depth: 2},
            {tag: "true pops once", answer: true, depth: 1},
        ]
    }
    function test_answers(data) {
        var win = makeStack()
        var spy = createTemporaryObject(spyComponent, test, {target: win.root.navigator.currentItem})
        answer = data.answer
        keyClick(Qt.Key_Escape)
        tryCompare(win.root.navigator, "busy", false)
        compare(win.root.navigator.depth, data.depth)
        compare(asked, 1)
        compare(spy.count, data.answer ? 1 : 0)
    }
    Component { id: spyComponent; SignalSpy { signalName: "popped" } }

    function test_promiseAnswer() {
        var win = makeStack()
        var resolveIt = null
        answer = function() { return new Promise(function(resolve) { resolveIt = resolve }) }
        BackDispatcher.back()
        BackDispatcher.back()  // ignored while the first answer is pending
        compare(asked, 1)
        compare(win.root.navigator.depth, 2)
        resolveIt(true)
        tryCompare(win.root.navigator, "depth", 1)
    }

    function test_removedWhilePending() {
        var win = makeStack()
        var resolveIt = null
        answer = function() { return new Promise(function(resolve) { resolveIt = resolve }) }
        BackDispatcher.back()
        win.root.navigator.pop(null, StackView.Immediate)
        compare(win.root.navigator.depth, 1)
        win.root.push(rootPage)
        tryCompare(win.root.navigator, "busy", false)
        resolveIt(true)
        wait(0)
        compare(win.root.navigator.depth, 2)
    }

    function test_altLeftAndMouseBack() {
        var win = makeStack()
        answer = false
        keyClick(Qt.Key_Left, Qt.AltModifier)
        compare(asked, 1)
        mouseClick(win.contentItem, 50, 50, Qt.BackButton)
        compare(asked, 2)
    }

    // Keep-alive: a kept page keeps its state while another is shown; one that is not kept
    // comes back new.
    Component {
        id: counterPage
        Item { property int count: 0 }
    }
    Component {
        id: keepComponent
        KeepScope { sourceComponent: counterPage }
    }
    function test_keepScope_data() {
        return [
            {tag: "keep", keep: true, after: 5},
            {tag: "no keep", keep: false, after: 0},
        ]
    }
    function test_keepScope(data) {
        var scope = createTemporaryObject(keepComponent, test, {keep: data.keep, current: true})
        scope.item.count = 5
        scope.current = false
        compare(scope.active, data.keep)
        scope.current = true
        compare(scope.item.count, data.after)
    }
}
