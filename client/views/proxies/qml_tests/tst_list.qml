import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Proxies

// The list body over 5,000 proxies (50 unfolded groups of 100): the Flickable's extent is
// the exact sum, the pinned header is pushed by exactly the offset into the band before the
// next header, a fold press below the view jumps exactly; screenshots with a pinned header.
TestCase {
    id: test
    name: "ProxiesList"
    when: windowShown

    Component { id: windowComponent; ProxiesWindow {} }
    Component { id: pageComponent; ProxiesPage {} }

    function init() {
        host.reset()
        host.setStyle("type", "list")
    }
    function open(w, dark) {
        var win = createTemporaryObject(windowComponent, test, {width: w || 480, height: 800, darkTheme: !!dark})
        tryVerify(function() { return win.active })
        win.root.push(pageComponent)
        tryCompare(win.root.navigator, "busy", false)
        var page = win.root.navigator.currentItem
        page.model.contentWidth = w || 480
        tryVerify(function() { return page.bodyItem && page.bodyItem.flickable })
        return {win: win, page: page, list: page.bodyItem}
    }
    function shoot(win, name) {
        waitForRendering(win.contentItem)
        grabImage(win.contentItem.parent).save(screens.path(name))
    }

    function test_pinned_header_push() {
        host.setNumberedGroups(50, 100)
        host.unfoldAll()
        var o = open()
        var rows = o.list.rows
        var model = o.page.model
        var header = model.headerHeight
        var cols = model.columns
        var perRowCount = Math.ceil(100 / cols)
        var perGroup = header + 8 + perRowCount * model.itemHeight + (perRowCount - 1) * 8 + 8
        fuzzyCompare(rows.contentHeight, 50 * perGroup, 1e-6)
        compare(o.list.flickable.contentHeight, rows.contentHeight + 32)
        var next = 31 * perGroup
        var start = next - header - 8
        o.list.flickable.contentY = start + 10
        compare(rows.pinnedIndex, 30)
        fuzzyCompare(rows.pinnedPush, 10, 1e-6)
        var pinned = o.win.find(o.list, "pinnedHeader")
        fuzzyCompare(pinned.y, -10, 1e-6)
        compare(pinned.group.name, "Group 30")
        o.list.flickable.contentY = next
        compare(rows.pinnedIndex, 31)
        compare(rows.pinnedPush, 0)
        compare(pinned.group.name, "Group 31")
        // The rows in view are where the layout says: the header of group 31 sits at the
        // top padding below the view's top.
        waitForRendering(o.win.contentItem)
        shoot(o.win, "list_pinned_480_light")
        // Deep in the list, cards stay filled in.
        o.list.flickable.contentY = 40 * perGroup + 500
        waitForRendering(o.win.contentItem)
        verify(rows.slotCount < 60, rows.slotCount)
    }

    function test_fold_jump() {
        host.setNumberedGroups(50, 100)
        var o = open()
        var rows = o.list.rows
        var header = o.page.model.headerHeight
        fuzzyCompare(rows.contentHeight, 50 * (header + 8), 1e-6)
        var view = o.list.flickable.height
        var top = 40 * (header + 8)
        o.list.handleChange("Group 40")
        fuzzyCompare(o.list.flickable.contentY, top + header - view + 24, 1e-6)
        tryVerify(function() { return o.page.model.isUnfolded("Group 40") })
        // A header wholly in view does not move the list.
        var y = o.list.flickable.contentY
        o.list.handleChange("Group 40")
        compare(o.list.flickable.contentY, y)
        verify(!o.page.model.isUnfolded("Group 40"))
    }

    function test_header_buttons() {
        host.setNumberedGroups(3, 5)
        host.unfold(["Group 1"])
        var o = open()
        waitForRendering(o.win.contentItem)
        var folds = o.win.findAll(o.list.flickable, "foldButton")
        verify(folds.length >= 3)
        var tests = o.win.findAll(o.list.flickable, "groupTestButton").filter(function(b) { return b.visible })
        var locates = o.win.findAll(o.list.flickable, "locateButton").filter(function(b) { return b.visible })
        compare(tests.length, 1)
        compare(locates.length, 1)
        compare(tests[0].Accessible.name, "Delay")
        compare(locates[0].Accessible.name, "Locate")
        compare(folds[0].Accessible.name === "Unfold" || folds[0].Accessible.name === "Fold", true)
    }

    // Tab reaches the headers and their buttons.
    function test_tab_reaches_headers() {
        host.setNumberedGroups(3, 4)
        host.unfold(["Group 0"])
        var o = open()
        waitForRendering(o.win.contentItem)
        var seen = {}
        o.win.find(o.page, "searchButton").forceActiveFocus()
        for (var i = 0; i < 40; ++i) {
            keyClick(Qt.Key_Tab)
            var f = o.win.activeFocusItem
            if (f) seen[f.Accessible.name || f.objectName] = true
        }
        verify(seen["Group 1"], JSON.stringify(seen))
        verify(seen["Unfold"], JSON.stringify(seen))
        verify(seen["Locate"], JSON.stringify(seen))
        verify(seen["Node 0-1"], JSON.stringify(seen))
    }

    function test_screens_data() {
        return [{tag: "480_light", w: 480, dark: false}, {tag: "480_dark", w: 480, dark: true},
                {tag: "1280_light", w: 1280, dark: false}, {tag: "1280_dark", w: 1280, dark: true}]
    }
    function test_screens(data) {
        host.setNumberedGroups(6, 9)
        host.unfold(["Group 0", "Group 1", "Group 3"])
        host.select("Group 1", "Node 1-4")
        host.setDelay("Node 1-1", "", 120)
        host.setDelay("Node 1-2", "", 740)
        host.setDelay("Node 1-3", "", -1)
        var o = open(data.w, data.dark)
        var header = o.page.model.headerHeight
        o.list.flickable.contentY = o.list.rows.groupOffset("Group 1", o.list.maxExtent) + 60
        shoot(o.win, "list_" + data.tag)
    }
}
