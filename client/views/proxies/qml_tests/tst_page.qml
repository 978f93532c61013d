import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Proxies

// The page frame: the body by style, the locate and floating buttons only with tabs, the
// overflow menu (Providers only while the engine has any), the search ended on leaving,
// the tabs made again only when the shown names change, keyboard reach and names; and the
// screenshots of the tab body in both sizes, light and dark.
TestCase {
    id: test
    name: "ProxiesPage"
    when: windowShown

    Component { id: windowComponent; ProxiesWindow {} }
    Component { id: pageComponent; ProxiesPage {} }

    function init() { host.reset() }

    function member(name, type) { return {name: name, type: type || "Shadowsocks"} }
    function sampleGroups() {
        return [
            {name: "Proxy", type: "Selector", now: "Tokyo 01", all: [member("Tokyo 01", "Vmess"), member("Hong Kong 02", "Trojan"),
                member("Singapore 03"), member("Los Angeles 04 with a very long name that wraps", "Vless"),
                member("Auto", "URLTest"), member("Frankfurt 05"), member("London 06"), member("Paris 07")]},
            {name: "Auto", type: "URLTest", now: "Hong Kong 02", testUrl: "http://auto.test/204",
             all: [member("Tokyo 01", "Vmess"), member("Hong Kong 02", "Trojan"), member("Singapore 03")]},
            {name: "Media 🎬", type: "Selector", now: "Singapore 03", all: [member("Singapore 03"), member("Tokyo 01", "Vmess")]},
            {name: "Balance", type: "LoadBalance", all: [member("Tokyo 01", "Vmess"), member("London 06")]},
        ]
    }
    function open(w, dark) {
        var win = createTemporaryObject(windowComponent, test, {width: w || 480, height: 800, darkTheme: !!dark})
        tryVerify(function() { return win.active })
        win.root.push(pageComponent)
        tryCompare(win.root.navigator, "busy", false)
        return {win: win, page: win.root.navigator.currentItem}
    }
    function shoot(win, name) {
        waitForRendering(win.contentItem)
        grabImage(win.contentItem.parent).save(screens.path(name))
    }

    function test_menu_follows_providers() {
        host.setGroups(JSON.stringify(sampleGroups()))
        var o = open()
        compare(o.page.menuItems().length, 1)
        host.setProviders(JSON.stringify([{name: "sub", type: "Proxy", "vehicle-type": "HTTP", count: 12,
                                           "update-at": "2024-05-01T10:00:00Z"}]))
        compare(o.page.menuItems().length, 2)
        compare(o.page.menuItems()[1].label, "Providers")
        o.page.openMenu()
        tryVerify(function() { return o.page.overflowBox.popupItem && o.page.overflowBox.popupItem.opened })
        shoot(o.win, "overflow_menu_480_light")
        o.page.overflowBox.close()
    }

    function test_list_layout_has_no_locate_or_fab() {
        host.setGroups(JSON.stringify(sampleGroups()))
        var o = open()
        verify(o.win.find(o.page, "locateButton").visible)
        tryVerify(function() { return o.win.find(o.page, "delayTestFab") !== null })
        host.setStyle("type", "list")
        tryVerify(function() { return !o.win.find(o.page, "locateButton").visible })
        tryVerify(function() { return o.win.find(o.page, "delayTestFab") === null })
        verify(o.win.find(o.page, "proxiesList") !== null)
    }

    function test_leaving_ends_search() {
        host.setGroups(JSON.stringify(sampleGroups()))
        var o = open()
        mouseClick(o.win.find(o.page, "searchButton"))
        verify(o.page.searching)
        o.page.searchField.text = "tok"
        o.page._onSearch("tok")
        compare(host.query(), "tok")
        host.setPage("dashboard")
        verify(!o.page.searching)
        compare(host.query(), "")
    }

    // A search that hides groups makes the tabs again; a new current group alone does not.
    function test_tabs_rebuilt_only_on_new_names() {
        host.setGroups(JSON.stringify(sampleGroups()))
        var o = open()
        var tabs = o.page.bodyItem
        tryVerify(function() { return tabs.hasTabs })
        var builds = tabs.tabBuilds
        compare(tabs.tabNames, ["Proxy", "Auto", "Media 🎬", "Balance"])
        tabs._select(2)
        compare(host.currentGroupName(), "Media 🎬")
        compare(tabs.tabBuilds, builds)
        o.page._onSearch("london")
        tryCompare(tabs, "tabBuilds", builds + 1)
        compare(tabs.tabNames, ["Proxy", "Balance"])
        o.page._onSearch("nothing matches")
        tryVerify(function() { return !tabs.hasTabs })
        verify(o.win.find(tabs, "emptyState").visible)
        o.page._onSearch("")
        tryVerify(function() { return tabs.tabNames.length === 4 })
    }

    // The floating button hides while the current group's test runs and comes back after.
    function test_fab_hides_while_testing() {
        host.setGroups(JSON.stringify([{name: "Empty", type: "Selector", all: []}]))
        var o = open()
        tryVerify(function() { return o.win.find(o.page, "delayTestFab") !== null })
        var fab = o.win.find(o.page, "delayTestFab").parent
        fab.press()
        verify(fab.busy)
        tryCompare(fab, "busy", false, 5000)
        compare(fab.value, 1)
    }

    function test_accessible_names_and_tab_order() {
        host.setGroups(JSON.stringify(sampleGroups()))
        var o = open(1280)
        compare(o.win.find(o.page, "locateButton").Accessible.name, "Locate")
        compare(o.win.find(o.page, "overflowButton").Accessible.name, "More")
        tryVerify(function() { return o.win.find(o.page, "delayTestFab") !== null })
        compare(o.win.find(o.page, "delayTestFab").Accessible.name, "Delay")
        var seen = {}
        o.win.find(o.page, "searchButton").forceActiveFocus()
        for (var i = 0; i < 40; ++i) {
            keyClick(Qt.Key_Tab)
            var f = o.win.activeFocusItem
            if (f) seen[f.Accessible.name || f.objectName] = true
        }
        verify(seen["Proxy"], JSON.stringify(seen))       // a tab
        verify(seen["Tokyo 01"], JSON.stringify(seen))    // a card
        verify(seen["More"], JSON.stringify(seen))        // the overflow button
    }

    // A group's grid offset survives leaving its tab and making the tab body again.
    function test_grid_offset_kept_per_group() {
        host.setNumberedGroups(2, 200)
        var o = open()
        var tabs = o.page.bodyItem
        tryVerify(function() { return tabs.currentGrid && tabs.currentGrid.count === 200 })
        var first = tabs.currentName()
        tabs.currentGrid.jumpTo(1234)
        compare(tabs.currentGrid.offset(), 1234)
        tabs._select(1 - tabs.tabNames.indexOf(first))
        tryVerify(function() { return tabs.currentGrid && tabs.currentGrid.groupName !== first })
        compare(tabs.currentGrid.offset(), 0)
        tabs._select(tabs.tabNames.indexOf(first))
        tryVerify(function() { return tabs.currentGrid && tabs.currentGrid.groupName === first })
        tryVerify(function() { return Math.abs(tabs.currentGrid.offset() - 1234) < 0.5 })
        // The locate button scrolls to the selected member's row.
        host.select(first, first.replace("Group ", "Node ") + "-150")
        tabs.currentGrid.jumpTo(0)
        mouseClick(o.win.find(o.page, "locateButton"))
        var want = Math.min(o.page.model.scrollToSelectedOffset(first) + 16, tabs.currentGrid.maxExtent)
        tryVerify(function() { return Math.abs(tabs.currentGrid.offset() - want) < 0.5 }, 3000)
    }

    // A scroll through a group's page reuses its rows, and the faces of rows put aside
    // leave the face layer.
    function test_grid_reuses_rows() {
        host.setNumberedGroups(1, 600)
        var o = open()
        var tabs = o.page.bodyItem
        tryVerify(function() { return tabs.currentGrid && tabs.currentGrid.count === 600 })
        var grid = tabs.currentGrid
        waitForRendering(o.win.contentItem)
        var made = grid.rowsMade
        var flick = grid.flickable
        // The rows in view and the cache, also when the page opens at a kept offset. The
        // cache rows come while the view idles, so the count may still grow.
        var most = Math.ceil((flick.height + 2 * flick.cacheBuffer) / (grid.itemHeight + 8)) + 2
        verify(made > 0 && made <= most, "rows made: " + made)
        // Seventy rows further, a few more rows made while the pool fills, not one per row.
        for (var y = 0; y <= 8000; y += 57) grid.jumpTo(y)
        verify(grid.rowsMade <= most + 5, "rows made: " + made + " then " + grid.rowsMade + " of at most " + most)
        var faces = o.win.findAll(flick.contentItem, "cardFace").filter(function(f) { return f.visible })
        verify(faces.length > 0)
        var top = flick.contentY - flick.cacheBuffer - 200
        var bottom = flick.contentY + flick.height + flick.cacheBuffer + 200
        for (var i = 0; i < faces.length; ++i)
            verify(faces[i].y >= top && faces[i].y <= bottom, "a face at " + faces[i].y + " outside " + top + ".." + bottom)
        // The rows in view show the members at their offset.
        var names = o.win.findAll(flick.contentItem, "proxyName").filter(function(t) {
            return t.visible && t.mapToItem(flick, 0, 0).y > 0 && t.mapToItem(flick, 0, 0).y < flick.height
        })
        verify(names.length > 0)
        var columns = grid.columnCount
        for (var j = 0; j < names.length; ++j) {
            var card = names[j].mapToItem(flick.contentItem, 0, 0)
            var index = Math.floor(card.y / (grid.itemHeight + 8)) * columns
                      + Math.floor((card.x - 16) / ((flick.width - 24) / columns))
            compare(names[j].text, "Node 0-" + index)
        }
    }

    // Both sizes light and dark, and dark in Russian and simplified Chinese at 400 and 1200 px.
    function test_screens_data() {
        return [{tag: "480_light", w: 480, dark: false}, {tag: "480_dark", w: 480, dark: true},
                {tag: "1280_light", w: 1280, dark: false}, {tag: "1280_dark", w: 1280, dark: true},
                {tag: "ru_400_dark", w: 400, dark: true, locale: "ru"}, {tag: "ru_1200_dark", w: 1200, dark: true, locale: "ru"},
                {tag: "zh_CN_400_dark", w: 400, dark: true, locale: "zh_CN"},
                {tag: "zh_CN_1200_dark", w: 1200, dark: true, locale: "zh_CN"}]
    }
    function cleanup() { Texts.locale = "en" }
    function test_screens(data) {
        if (data.locale) Texts.locale = data.locale
        host.setGroups(JSON.stringify(sampleGroups()))
        host.setDelay("Hong Kong 02", "", 599)
        host.setDelay("Singapore 03", "", 600)
        host.setDelay("Los Angeles 04 with a very long name that wraps", "", -1)
        host.setDelay("Frankfurt 05", "", 0)
        host.setDelay("Hong Kong 02", "http://auto.test/204", 88)
        host.select("Auto", "Singapore 03")
        var cards = ["expand", "shrink", "min"]
        for (var i = 0; i < cards.length; ++i) {
            host.setStyle("cardType", cards[i])
            var o = open(data.w, data.dark)
            o.page.model.contentWidth = data.w
            tryVerify(function() { return o.page.bodyItem && o.page.bodyItem.currentGrid && o.page.bodyItem.currentGrid.count > 0 })
            shoot(o.win, "tabs_" + cards[i] + "_" + data.tag)
            if (i === 0) {
                o.page.bodyItem._select(1)
                tryVerify(function() { return o.page.bodyItem.currentGrid.groupName === "Auto" })
                shoot(o.win, "tabs_urltest_" + data.tag)
            }
            o.win.destroy()
        }
    }
}
