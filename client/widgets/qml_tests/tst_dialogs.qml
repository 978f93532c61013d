import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets

// The dialog host and the dialog frame.
TestCase {
    id: test
    name: "Dialogs"
    when: windowShown

    Component { id: windowComponent; TestWindow {} }
    Component {
        id: tallDialog
        CommonDialog {
            title: "Tall"
            Rectangle { width: parent.width; height: 2000; color: "transparent" }
        }
    }

    function find(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        for (var i = 0; i < item.children.length; ++i) {
            var found = find(item.children[i], name)
            if (found) return found
        }
        return null
    }
    function makeWindow(w, h) {
        var win = createTemporaryObject(windowComponent, test, {width: w, height: h})
        tryVerify(function() { return win.active })
        return win
    }

    function test_bodyBox_data() {
        return [
            {tag: "300 x 400", w: 300, h: 400, bodyWidth: 260, bodyHeight: 360},
            {tag: "1000 x 800", w: 1000, h: 800, bodyWidth: 300, bodyHeight: 500},
        ]
    }
    function test_bodyBox(data) {
        var win = makeWindow(data.w, data.h)
        win.root.showCommonDialog(tallDialog)
        tryCompare(win.root.dialogs, "openCount", 1)
        var dialog = win.root.dialogs.topDialog()
        compare(dialog.bodyBox.width, data.bodyWidth)
        tryCompare(dialog.bodyBox, "height", data.bodyHeight)
        verify(dialog.bodyBox.contentHeight > dialog.bodyBox.height)
    }

    function test_messageAnswers_data() {
        return [
            {tag: "cancel", how: "cancel", want: false},
            {tag: "confirm", how: "confirm", want: true},
            {tag: "barrier", how: "barrier", want: undefined},
            {tag: "escape", how: "escape", want: undefined},
        ]
    }
    function test_messageAnswers(data) {
        var win = makeWindow(480, 800)
        var value = "pending"
        win.root.showMessage("Delete the profile?").then(function(v) { value = v })
        tryCompare(win.root.dialogs, "openCount", 1)
        var dialog = win.root.dialogs.topDialog()
        tryCompare(dialog.parent.parent, "opacity", 1)
        if (data.how === "cancel" || data.how === "confirm") mouseClick(find(dialog, data.how))
        else if (data.how === "barrier") mouseClick(win.contentItem, 10, 10)
        else keyClick(Qt.Key_Escape)
        tryVerify(function() { return value !== "pending" })
        compare(value, data.want)
        tryCompare(win.root.dialogs, "openCount", 0)
    }

    function test_messageDefaults() {
        var win = makeWindow(480, 800)
        win.root.showMessage("Text", {cancelable: false})
        tryCompare(win.root.dialogs, "openCount", 1)
        var dialog = win.root.dialogs.topDialog()
        compare(dialog.title, Texts.get("tip"))
        verify(!find(dialog, "cancel").visible)
        compare(find(dialog, "confirm").text, "Confirm")
        // the message box: 300 wide, at most 200 high
        compare(dialog.bodyBox.width, 300)
        verify(dialog.bodyMaxHeight <= 200)
    }

    function test_notDismissible() {
        var win = makeWindow(480, 800)
        var value = "pending"
        win.root.showMessage("Keep", {dismissible: false}).then(function(v) { value = v })
        tryCompare(win.root.dialogs, "openCount", 1)
        mouseClick(win.contentItem, 10, 10)
        keyClick(Qt.Key_Escape)
        wait(0)
        compare(win.root.dialogs.openCount, 1)
        compare(value, "pending")
        mouseClick(find(win.root.dialogs.topDialog(), "confirm"))
        tryVerify(function() { return value === true })
    }

    function test_barrier() {
        var win = makeWindow(480, 800)
        win.root.showMessage("Hi")
        var barrier = null
        tryVerify(function() { barrier = find(win.contentItem.parent, "dialogBarrier"); return barrier !== null })
        var shade = barrier.children[1]
        fuzzyCompare(shade.color.a, 0.38, 0.01)
        compare(shade.color.r, 0)
        compare(barrier.Accessible.name, "Dismiss")
    }

    function test_notices() {
        var win = makeWindow(480, 800)
        win.root.showNotifier("")
        compare(win.root.notices.current, "")
        win.root.showNotifier("Saved")
        win.root.showNotifier("Copied")
        compare(win.root.notices.current, "Saved")
        compare(win.root.notices.queue.length, 1)
        win.root.notices.next()
        compare(win.root.notices.current, "Copied")
    }
}
