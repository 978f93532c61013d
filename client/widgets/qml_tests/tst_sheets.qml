import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets

// Bottom and side sheets and extended pages by view mode.
TestCase {
    id: test
    name: "Sheets"
    when: windowShown

    Component { id: windowComponent; TestWindow {} }
    Component { id: rootPage; Item {} }
    property real bodyHeight: 300
    Component {
        id: sheetContent
        AdaptiveSheetScaffold {
            title: "Options"
            Rectangle { objectName: "sheetBody"; width: parent ? parent.width : 0; height: test.bodyHeight; color: "transparent" }
        }
    }
    Component {
        id: sheetWithActions
        AdaptiveSheetScaffold {
            title: "Providers"
            actions: [IconButton { objectName: "sync"; label: "Sync"; iconName: "sync" }]
            Item { width: 10; height: 100 }
        }
    }
    Component {
        id: keptState
        AdaptiveSheetScaffold {
            title: "Kept"
            property int edits: 0
            Item { width: 10; height: 100 }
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
        win.root.push(rootPage)
        return win
    }
    function openedSide(win) {
        var layer = win.root.sheetLayer
        tryVerify(function() { return layer.children.length === 1 && layer.children[0].progress === 1 })
        return layer.children[0]
    }

    function test_bottomSheetHeight_data() {
        return [
            {tag: "capped at 9/16", body: 2000, scroll: false, want: 800 * 9 / 16},
            {tag: "scroll-controlled takes all", body: 2000, scroll: true, want: 800},
            {tag: "short content", body: 200, scroll: false, want: 20 + 56 + 200},
        ]
    }
    function test_bottomSheetHeight(data) {
        bodyHeight = data.body
        var win = makeWindow(480, 800)
        var value = "pending"
        win.root.showSheet(sheetContent, {isScrollControlled: data.scroll}).then(function(v) { value = v })
        var content = null
        tryVerify(function() { content = find(win.contentItem.parent, "dragHandle"); return content !== null })
        var scaffold = content.parent
        compare(scaffold.sheetType, "bottomSheet")
        var sheetItem = scaffold.parent
        tryCompare(sheetItem, "height", data.want)
        // the handle: 32 x 4, 16 below the top, centred
        compare(content.width, 32)
        compare(content.height, 4)
        compare(content.y, 16)
        scaffold.close(7)
        tryVerify(function() { return value === 7 })
    }

    function test_sideSheetGeometry_data() {
        return [
            {tag: "content height", body: 300, height: 356},
            {tag: "taller than the window", body: 5000, height: 800},
        ]
    }
    function test_sideSheetGeometry(data) {
        bodyHeight = data.body
        var win = makeWindow(1000, 800)
        win.root.showSheet(sheetContent)
        var sheet = openedSide(win)
        compare(sheet.panel.x, 640)
        compare(sheet.panel.x + sheet.panel.width, 1000)
        compare(sheet.panel.y, 0)
        compare(sheet.panel.height, data.height)
        verify(sheet.blur)
        compare(sheet.content.sheetType, "sideSheet")
    }

    function test_halfWayFollowsTheCurve() {
        bodyHeight = 300
        var win = makeWindow(1000, 800)
        win.root.showSheet(sheetContent)
        var sheet = openedSide(win)
        sheet.progress = 0.5
        // cubic (0, 0, 0, 1) at 0.5: s = 0.5^(1/3), y = 3(1 - s)s^2 + s^3 = 0.88988
        fuzzyCompare(sheet.panel.x, 1000 - 360 * 0.88988, 0.5)
        verify(sheet.panel.x < 1000 - 360 * 0.5)
        // the barrier fades by the ease curve
        fuzzyCompare(find(sheet, "sheetBarrier").opacity, Curves.transform("ease", 0.5), 0.001)
    }

    function test_barrierTapClosesWithNoValue() {
        var win = makeWindow(1000, 800)
        var value = "pending"
        win.root.showSheet(sheetContent).then(function(v) { value = v })
        var sheet = openedSide(win)
        mouseClick(find(sheet, "sheetBarrier"), 100, 400)
        tryVerify(function() { return value === undefined })
        tryCompare(win.root.sheetLayer.children, "length", 0)
    }

    function test_extendOptions() {
        var win = makeWindow(1000, 800)
        win.root.showExtend(sheetContent, {maxWidth: 500, blur: false})
        var sheet = openedSide(win)
        compare(sheet.panel.width, 500)
        verify(!sheet.blur)
        sheet.close(undefined)
        tryCompare(win.root.sheetLayer.children, "length", 0)
    }

    function test_forcePageOnDesktop() {
        var win = makeWindow(1280, 800)
        var depth = win.root.navigator.depth
        var value = "pending"
        win.root.showExtend(sheetContent, {forcePage: true}).then(function(v) { value = v })
        tryCompare(win.root.navigator, "depth", depth + 1)
        compare(win.root.navigator.currentItem.sheetType, "page")
        compare(win.root.sheetLayer.children.length, 0)
        win.root.navigator.popWith("done")
        tryVerify(function() { return value === "done" })
    }

    function test_mobileExtendPushesPage() {
        var win = makeWindow(480, 800)
        win.root.showExtend(sheetContent)
        tryCompare(win.root.navigator, "depth", 2)
        compare(win.root.navigator.currentItem.sheetType, "page")
    }

    function test_viewModeReadAtCallTime() {
        var win = makeWindow(1000, 800)
        Ui.appState = {viewWidth: 500}
        win.root.showExtend(sheetContent)
        Ui.appState = null
        tryCompare(win.root.navigator, "depth", 2)
    }

    function test_scaffoldBar_data() {
        return [
            {tag: "bottom, no actions", type: "bottomSheet", actions: false, leading: false, close: false, centred: true},
            {tag: "bottom, actions", type: "bottomSheet", actions: true, leading: false, close: false, centred: false},
            {tag: "side, no actions", type: "sideSheet", actions: false, leading: false, close: true, centred: false},
            {tag: "side, actions", type: "sideSheet", actions: true, leading: true, close: false, centred: false},
            {tag: "page", type: "page", actions: false, leading: true, close: false, centred: false},
        ]
    }
    function test_scaffoldBar(data) {
        var win = makeWindow(480, 800)
        var s = createTemporaryObject(data.actions ? sheetWithActions : sheetContent, win.contentItem,
                                      {sheetType: data.type, width: 360, height: 400})
        compare(find(s, "leading").visible, data.leading)
        var close = find(s, "closeButton")
        compare(close.parent === find(s, "actions"), data.close)
        var title = find(s, "title")
        compare(Math.abs(title.mapToItem(s, title.width / 2, 0).x - 180) < 1, data.centred)
        compare(find(s, "dragHandle").visible, data.type === "bottomSheet")
        compare(find(s, "sheetBar").color === Qt.rgba(0, 0, 0, 0) || find(s, "sheetBar").color.a === 0,
                data.type === "bottomSheet")
    }

    function test_panelBuiltOnce() {
        var win = makeWindow(1000, 800)
        win.root.showSheet(keptState)
        var sheet = openedSide(win)
        var content = sheet.content
        content.edits = 3
        sheet.progress = 0.3
        sheet.progress = 1
        compare(sheet.content, content)
        compare(sheet.content.edits, 3)
    }
}
