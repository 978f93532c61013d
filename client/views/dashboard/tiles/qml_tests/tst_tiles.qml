import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Input
import Zup.Config
import Zup.DashboardTiles

// The dashboard's mode, capture and proxy-browser tiles over a memory store and a scripted
// browser. Screenshots (<build>/screenshots/zup_dashboard_tiles_quick/): both mode cards, a
// capture card and its open sheet, a title bar with the browser button and its tooltip; at
// 480 and 1280 wide, light and dark.
TestCase {
    id: test
    name: "DashboardTiles"
    when: windowShown

    Component { id: windowComponent; TilesWindow {} }
    Component { id: storeComponent; MemorySettingsStore {} }
    Component { id: modelComponent; SettingsModel {} }
    Component { id: browserComponent; ScriptedProxyBrowser {} }
    Component { id: modeTile; OutboundModeTile {} }
    Component { id: modeV2Tile; OutboundModeV2Tile {} }
    Component { id: tunTile; TunButtonTile {} }
    Component { id: systemProxyTile; SystemProxyButtonTile {} }
    Component { id: vpnTile; VpnButtonTile {} }
    Component { id: browserButton; ProxyBrowserButton {} }

    // A dashboard-like surface: the grid's tiles and a title bar with the browser action.
    Component {
        id: board
        Rectangle {
            id: surface
            property SettingsModel settings: null
            property ProxyBrowserSource browser: null
            property alias mode: modeCard
            property alias modeV2: modeV2Card
            property alias tun: tunCard
            property alias systemProxy: proxyCard
            property alias browserAction: browserItem
            color: Theme.colors.surface
            Rectangle {
                id: titleBar
                width: parent.width
                height: 56
                color: Theme.colors.surfaceContainer
                Label {
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    text: Texts.get("dashboard")
                    font: Theme.fonts.titleLarge
                    color: Theme.colors.onSurface
                }
                ProxyBrowserButton {
                    id: browserItem
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    source: surface.browser
                    connected: true
                    portFunction: function() { return 7890 }
                }
            }
            Flow {
                y: titleBar.height + 16
                x: 16
                width: parent.width - 32
                spacing: 16
                readonly property real tileWidth: width >= 600 ? (width - 16) / 2 : width
                OutboundModeV2Tile { id: modeV2Card; width: parent.tileWidth; settings: surface.settings }
                OutboundModeTile { id: modeCard; width: parent.tileWidth; settings: surface.settings }
                TunButtonTile { id: tunCard; width: parent.tileWidth; settings: surface.settings }
                SystemProxyButtonTile { id: proxyCard; width: parent.tileWidth; settings: surface.settings }
            }
        }
    }

    function makeWindow(w, dark) {
        var win = createTemporaryObject(windowComponent, test, {width: w || 480, height: 800, darkTheme: !!dark})
        tryVerify(function() { return win.active })
        return win
    }
    function makeSettings() {
        var store = createTemporaryObject(storeComponent, test)
        var settings = createTemporaryObject(modelComponent, test, {store: store})
        return {store: store, settings: settings}
    }
    function place(win, component, props) {
        var item = createTemporaryObject(component, win.root.content, props)
        verify(item !== null)
        waitForItemPolished(item)
        return item
    }
    // grabImage renders the window itself. (waitForRendering is not used: Qt 6.4's test
    // result records the frame from the render thread while the test thread reads it.)
    function shoot(win, name) {
        waitForItemPolished(win.contentItem)
        grabImage(win.contentItem.parent).save(screens.path(name))
    }
    function lastUpdate(store) { return store.updates[store.updates.length - 1] }
    function radios(tile) {
        var out = []
        for (var i = 0; i < tile.group.children.length; ++i) {
            var c = tile.group.children[i]
            if (c.objectName.indexOf("mode_") === 0) out.push(c)
        }
        return out
    }
    function sheetList(win) { return win.find(win.contentItem.parent, "sheetList") }

    function test_radio_card_padding_follows_the_text_scale_data() {
        // The theme holds scales from 0.8 to 1.4; the padding grows by half the scale's excess.
        return [{tag: "scale 1", scale: 1, left: 12, right: 16}, {tag: "scale 1.4", scale: 1.4, left: 14.4, right: 19.2}]
    }
    function test_radio_card_padding_follows_the_text_scale(data) {
        var win = makeWindow()
        win.Theme.textScale = data.scale
        var s = makeSettings()
        var tile = place(win, modeTile, {settings: s.settings, width: 300})
        var rows = radios(tile)
        tryVerify(function() { return Math.abs(rows[0].row.leftPadding - data.left) < 0.001 }, 1000, "left " + rows[0].row.leftPadding)
        verify(Math.abs(rows[0].row.rightPadding - data.right) < 0.001, "right " + rows[0].row.rightPadding)
    }

    function test_radio_card() {
        var win = makeWindow()
        var s = makeSettings()
        s.store.preset("orvex", {"mode": "direct"})
        var tile = place(win, modeTile, {settings: s.settings, width: 300})
        compare(tile.height, 176, "two grid rows")
        var rows = radios(tile)
        compare(rows.length, 2)
        compare(rows[0].title, Texts.get("rule"))
        compare(rows[1].title, Texts.get("global"))
        verify(!rows[0].radioItem.checked && !rows[1].radioItem.checked, "direct selects no row")
        compare(rows[0].row.leftPadding, 12)
        compare(rows[0].row.rightPadding, 16)

        mouseClick(rows[1].radioItem)
        compare(lastUpdate(s.store).source, "mode")
        compare(lastUpdate(s.store).value, "global")
        tryVerify(function() { return rows[1].radioItem.checked })
        // A tap on the selected radio changes nothing; a tap elsewhere on its row asks again.
        mouseClick(rows[1].radioItem)
        compare(s.store.updateCount, 1)
        mouseClick(rows[1].row, rows[1].row.width - 20, rows[1].row.height / 2)
        compare(s.store.updateCount, 2)
        compare(lastUpdate(s.store).value, "global")
    }

    function test_segmented_card() {
        var win = makeWindow()
        var s = makeSettings()
        s.store.preset("orvex", {"mode": "direct"})
        var tile = place(win, modeV2Tile, {settings: s.settings, width: 300})
        compare(tile.height, 80, "one grid row")
        compare(tile.bar.groupValue, "direct")
        compare(tile.thumbColor, tile.Theme.colors.tertiaryContainer)
        compare(tile.bar.entries.map(function(e) { return e.value }), ["rule", "global"])
        mouseClick(tile.bar, tile.bar.width * 0.25, tile.bar.height / 2)
        tryCompare(s.store, "updateCount", 1)
        compare(lastUpdate(s.store).value, "rule")
        tryCompare(tile.bar, "groupValue", "rule")
        compare(tile.thumbColor, tile.Theme.colors.secondaryContainer)
    }

    SignalSpy { id: modeSpy; signalName: "modeChanged" }
    SignalSpy { id: modeV2Spy; signalName: "modeChanged" }
    function test_mode_cards_ignore_other_settings() {
        var win = makeWindow()
        var s = makeSettings()
        var a = place(win, modeTile, {settings: s.settings, width: 300})
        var b = place(win, modeV2Tile, {settings: s.settings, width: 300, y: 200})
        modeSpy.target = a
        modeV2Spy.target = b
        modeSpy.clear()
        modeV2Spy.clear()
        verify(s.settings.submitPorts(["7891", "0", "0", "0", "0"], false))
        verify(s.settings.write("logLevel", "debug"))
        compare(modeSpy.count, 0)
        compare(modeV2Spy.count, 0)
        verify(s.settings.changeMode("global"))
        compare(modeSpy.count, 1)
        compare(modeV2Spy.count, 1)
    }

    function test_tun_card_writes_while_the_sheet_item_refuses() {
        var win = makeWindow()
        var s = makeSettings()
        var tile = place(win, tunTile, {settings: s.settings, width: 300})
        compare(s.store.stage, "unauthenticated")
        mouseClick(tile.switchControl)
        compare(s.store.updateCount, 1)
        compare(lastUpdate(s.store).value.tun.enable, true)
        tryCompare(tile.switchControl, "checked", true)
        verify(sheetList(win) === null, "turning the switch opens no sheet")

        mouseClick(tile.card, 30, tile.card.height - 20)
        tryVerify(function() { return sheetList(win) !== null })
        var list = sheetList(win)
        tryVerify(function() { return list.itemAtIndex(2) !== null && list.itemAtIndex(2).item !== null })
        var item = list.itemAtIndex(0).item
        compare(item.key, "tun.enable")
        compare(list.itemAtIndex(2).item.key, "tun.stack")
        mouseClick(item.switchItem)
        compare(s.store.updateCount, 1, "the sheet's TUN item is held back before the first connection")
        verify(win.find(win.contentItem.parent, "configSnackBar") !== null)
        compare(tile.switchControl.checked, true, "opening the sheet did not change the switch")
    }

    function test_vpn_sheet_items() {
        var win = makeWindow()
        var s = makeSettings()
        var tile = place(win, vpnTile, {settings: s.settings, width: 300})
        compare(tile.sheetItems.length, 3)
        verify(tile.sheetItems[2] === tile.itemSet.tunStackItem, "the stack is the VPN sheet's third row")
        mouseClick(tile.switchControl)
        compare(lastUpdate(s.store).source, "vpn")
        compare(lastUpdate(s.store).value.enable, false)
    }

    function test_browser_button_data() {
        return [
            {tag: "cancelled restart is silent", results: ["needsRestart"], answer: false, messages: 0, launches: 1},
            {tag: "confirmed restart", results: ["needsRestart", "launched"], answer: true, messages: 0, launches: 2},
            {tag: "third launch", results: ["needsRestart", "needsRestart", "launched"], answer: true, messages: 0, launches: 3},
            {tag: "proxy unavailable", results: ["proxyUnavailable"], answer: null, messages: 1, launches: 1},
        ]
    }
    function test_browser_button(data) {
        var win = makeWindow()
        var browser = createTemporaryObject(browserComponent, test, {kind: "chrome", launchResults: data.results})
        var button = place(win, browserButton, {source: browser, connected: false, portFunction: function() { return 7890 }})
        tryCompare(button, "width", 48)
        compare(button.height, 48)
        compare(button.action.Accessible.name, Texts.get("proxyBrowserDisconnectedTooltip", ["Google Chrome"]))
        verify(win.find(button, "proxy-browser-chrome-icon") !== null)
        mouseClick(button.action)
        if (data.answer !== null) {
            tryCompare(win.root.dialogs, "openCount", 1)
            mouseClick(button.action)  // a second tap finds it busy
            compare(browser.calls.filter(function(c) { return c.indexOf("launch") === 0 }).length, 1)
            verify(win.find(button, "proxy-browser-chrome-icon").visible, "the logo shows while the dialog is open")
            verify(!win.find(button, "proxy-browser-progress").visible)
            verify(!button.action.enabled)
            win.root.dialogs.topDialog().close(data.answer)
        }
        tryCompare(button.model, "busy", false)
        compare(browser.calls.filter(function(c) { return c.indexOf("launch") === 0 }).length, data.launches)
        var bar = win.find(win.contentItem.parent, "configSnackBar")
        compare(bar !== null, data.messages === 1)
        if (bar) compare(bar.text, Texts.get("proxyBrowserProxyUnavailable"))
        verify(button.action.enabled)
    }

    function test_browser_button_hides_without_a_browser() {
        var win = makeWindow()
        var browser = createTemporaryObject(browserComponent, test, {kind: "", launchResults: []})
        var button = place(win, browserButton, {source: browser})
        tryVerify(function() { return browser.calls.length === 1 })
        compare(button.width, 0)
        compare(button.height, 0)
        verify(!button.visible)
        browser.kind = "edge"
        button.model.discover()
        tryCompare(button, "width", 48)
        verify(win.find(button, "proxy-browser-edge-icon") !== null)
        // Unavailable at launch: told once, then gone after the next discovery.
        browser.kind = ""
        browser.launchResults = ["unavailable"]
        mouseClick(button.action)
        tryCompare(button, "width", 0)
        compare(win.find(win.contentItem.parent, "configSnackBar").text, Texts.get("proxyBrowserUnavailable", ["Microsoft Edge"]))
    }

    function test_tab_reaches_every_tile() {
        var win = makeWindow(1280)
        var s = makeSettings()
        var browser = createTemporaryObject(browserComponent, test, {kind: "chrome"})
        var b = place(win, board, {settings: s.settings, browser: browser, width: 1280, height: 800})
        tryCompare(b.browserAction, "width", 48)
        b.browserAction.action.forceActiveFocus()
        var seen = []
        for (var i = 0; i < 12; ++i) {
            keyClick(Qt.Key_Tab)
            var f = win.activeFocusItem
            seen.push(f ? f.objectName + "|" + f.Accessible.name : "")
        }
        var want = ["modeBar|", "listItemRow|" + Texts.get("rule"), "listItemRow|" + Texts.get("global"),
                    "tileSwitch|" + Texts.get("tun"), "tileSwitch|" + Texts.get("systemProxy"),
                    "|" + Texts.get("outboundMode"), "|" + Texts.get("tun"), "|" + Texts.get("systemProxy"),
                    "proxy-browser-action|" + Texts.get("proxyBrowserTooltip", ["Google Chrome"])]
        for (var w = 0; w < want.length; ++w) verify(seen.indexOf(want[w]) >= 0, want[w] + " in " + seen)
    }

    function test_screens_data() {
        var out = []
        var sizes = [480, 1280]
        for (var i = 0; i < sizes.length; ++i) {
            out.push({tag: sizes[i] + "_light", w: sizes[i], dark: false})
            out.push({tag: sizes[i] + "_dark", w: sizes[i], dark: true})
        }
        return out
    }
    function test_screens(data) {
        var win = makeWindow(data.w, data.dark)
        var s = makeSettings()
        var browser = createTemporaryObject(browserComponent, test, {kind: "chrome"})
        var b = place(win, board, {settings: s.settings, browser: browser, width: data.w, height: 800})
        tryCompare(b.browserAction, "width", 48)
        b.browserAction.forceTooltip = true
        tryVerify(function() { return b.browserAction.action.ToolTip.toolTip.opened && b.browserAction.action.ToolTip.toolTip.opacity === 1 })
        shoot(win, "tiles_rule_" + data.tag)
        b.browserAction.forceTooltip = false
        verify(s.settings.changeMode("global"))
        tryCompare(b.modeV2.bar, "groupValue", "global")
        tryCompare(b.modeV2.bar.control, "animating", false)
        shoot(win, "tiles_global_" + data.tag)
        mouseClick(b.tun.card, 30, b.tun.card.height - 20)
        tryVerify(function() { return sheetList(win) !== null })
        var list = sheetList(win)
        tryVerify(function() { return list.itemAtIndex(2) !== null && list.itemAtIndex(2).item !== null })
        // The sheet has come in when its list stays where it is between two looks.
        var last = null
        tryVerify(function() {
            var p = list.mapToItem(null, 0, 0)
            var still = last !== null && p.x === last.x && p.y === last.y && p.x + list.width <= win.width + 1 && p.y + 40 < win.height
            last = p
            return still
        })
        shoot(win, "tun_sheet_" + data.tag)
    }
}
