import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Proxies

// The settings sheet (each choice stored at once; the icon-style section only with the
// list layout) and the providers sheet (sections by type, sync only for HTTP, no age for a
// provider never updated, no count for 0 entries); screenshots of both, also in Russian and
// simplified Chinese at 400 and 1200 px.
TestCase {
    id: test
    name: "ProxiesSheets"
    when: windowShown

    Component { id: windowComponent; ProxiesWindow {} }
    Component { id: pageComponent; ProxiesPage {} }

    function init() { host.reset() }
    function cleanup() { Texts.locale = "en" }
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
    // Waits until the item stops moving (a sheet's entrance has ended).
    function settled(item) {
        var last = null
        tryVerify(function() {
            var p = item.mapToItem(null, 0, 0)
            var same = last !== null && p.x === last.x && p.y === last.y
            last = p
            return same
        }, 3000)
    }
    function providers() {
        return [
            {name: "Airport", type: "Proxy", "vehicle-type": "HTTP", count: 42, "update-at": "2024-05-01T10:00:00Z",
             "subscription-info": {Upload: 1073741824, Download: 3221225472, Total: 10737418240, Expire: 1893456000}},
            {name: "Local file", type: "Proxy", "vehicle-type": "File", count: 0, "update-at": "2024-05-01T10:00:00Z"},
            {name: "Never", type: "Proxy", "vehicle-type": "HTTP", count: 3, "update-at": "1970-01-01T00:00:00Z"},
            {name: "reject-list", type: "Rule", "vehicle-type": "HTTP", count: 1200, "update-at": "2024-04-01T10:00:00Z"},
        ]
    }

    function test_settings_sheet() {
        var o = open()
        o.page.openSettings()
        var sheet = null
        tryVerify(function() { sheet = o.win.findAny("section_type"); return sheet !== null })
        var iconSection = o.win.findAny("section_iconStyle")
        verify(!iconSection.parent.visible)
        var tight = o.win.findAny("choice_layout_tight")
        settled(tight)
        mouseClick(tight)
        compare(o.page.model.density, "tight")
        mouseClick(tight)
        compare(o.page.model.density, "tight")
        verify(tight.isSelected)
        shoot(o.win, "settings_sheet_480_light")
        mouseClick(o.win.findAny("choice_type_list"))
        compare(o.page.model.layoutType, "list")
        tryVerify(function() { return iconSection.parent.visible })
        tryVerify(function() { return o.win.find(o.page, "proxiesList") !== null })
        shoot(o.win, "settings_sheet_list_480_light")
        // Tab reaches the sheet's choices.
        o.win.findAny("choice_type_tab").forceActiveFocus()
        var seen = {}
        for (var i = 0; i < 12; ++i) {
            keyClick(Qt.Key_Tab)
            var f = o.win.activeFocusItem
            if (f) seen[f.Accessible.name] = true
        }
        verify(seen["List"] && seen["Name"], JSON.stringify(seen))
    }

    function test_providers_sheet_data() {
        return [{tag: "480_light", w: 480, dark: false}, {tag: "1280_dark", w: 1280, dark: true},
                {tag: "480_dark", w: 480, dark: true}, {tag: "1280_light", w: 1280, dark: false}]
    }
    function test_providers_sheet(data) {
        host.setProviders(JSON.stringify(providers()))
        var o = open(data.w, data.dark)
        o.page.openProviders()
        var names = []
        tryVerify(function() { names = o.win.findAllAny("providerName"); return names.length === 4 })
        var descs = o.win.findAllAny("providerDesc").map(function(d) { return d.visible ? d.text : "" })
        verify(descs[0].indexOf("  ·  42 entries") > 0, descs[0])
        verify(descs[1].indexOf("entries") < 0 && descs[1] !== "", descs[1])
        compare(descs[2], "")
        var syncs = o.win.findAllAny("syncChip").map(function(c) { return c.visible })
        compare(syncs, [true, false, true, true])
        compare(o.win.findAllAny("uploadChip").length, 4)
        // The sheet has slid in wholly, then stopped.
        tryVerify(function() { return names[0].mapToItem(null, 0, 0).x + names[0].width <= o.win.width }, 3000)
        settled(names[0])
        // A narrow window pushes it as a page, which fades in after it has moved.
        tryCompare(o.win.root.navigator, "busy", false)
        shoot(o.win, "providers_sheet_" + data.tag)
    }

    // Both sheets in the languages with the longest texts: the settings sheet with the tab
    // layout and with the list layout's icon styles, and the providers sheet.
    function test_screens_data() {
        var out = []
        var locales = ["ru", "zh_CN"]
        for (var l = 0; l < locales.length; ++l) {
            out.push({tag: locales[l] + "_400", locale: locales[l], w: 400})
            out.push({tag: locales[l] + "_1200", locale: locales[l], w: 1200})
        }
        return out
    }
    function test_screens(data) {
        Texts.locale = data.locale
        host.setProviders(JSON.stringify(providers()))
        var o = open(data.w, false)
        o.page.openSettings()
        var tight = null
        tryVerify(function() { tight = o.win.findAny("choice_layout_tight"); return tight !== null })
        // The sheet has risen until its choices show, then stopped.
        tryVerify(function() { return tight.mapToItem(null, 0, 0).y + tight.height <= o.win.height }, 5000)
        settled(tight)
        shoot(o.win, "settings_sheet_" + data.tag)
        mouseClick(o.win.findAny("choice_type_list"))
        var iconSection = o.win.findAny("section_iconStyle")
        tryVerify(function() { return iconSection.parent.visible })
        tryVerify(function() { return o.win.find(o.page, "proxiesList") !== null })
        shoot(o.win, "settings_sheet_list_" + data.tag)
        o.win.destroy()

        o = open(data.w, false)
        o.page.openProviders()
        var names = []
        tryVerify(function() { names = o.win.findAllAny("providerName"); return names.length === 4 })
        tryVerify(function() { return names[0].mapToItem(null, 0, 0).x + names[0].width <= o.win.width }, 3000)
        settled(names[0])
        tryCompare(o.win.root.navigator, "busy", false)
        shoot(o.win, "providers_sheet_" + data.tag)
    }
}
