import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Input
import Zup.Config

// The settings lists and the ports dialog over a memory store that records every write.
// Screenshots (<build>/screenshots/zup_config_quick/): each list, the ports dialog
// collapsed and expanded with an error, the network page with the hint shown; at 480 and
// 1280 wide, light and dark.
TestCase {
    id: test
    name: "EngineSettingsScreens"
    when: windowShown

    Component { id: windowComponent; ConfigWindow {} }
    Component { id: storeComponent; MemorySettingsStore {} }
    Component { id: modelComponent; SettingsModel {} }

    // A page frame around one of the lists, as the hosts give it.
    Component {
        id: framed
        CommonScaffold {
            id: frame
            property Component listComponent: null
            property SettingsModel settings: null
            readonly property Item list: loader.item
            Loader {
                id: loader
                anchors.fill: parent
                sourceComponent: frame.listComponent
                onLoaded: item.settings = frame.settings
            }
        }
    }
    Component { id: generalList; GeneralListView {} }
    Component { id: dnsList; DnsListView {} }
    Component { id: networkList; NetworkListView {} }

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
    function openList(win, component, settings, title) {
        win.root.push(framed, {listComponent: component, settings: settings, title: title || ""})
        tryCompare(win.root.navigator, "busy", false)
        var page = win.root.navigator.currentItem
        tryVerify(function() { return page.list !== null && page.list.count > 0 })
        return page.list
    }
    function rowOf(list, key) {
        var found = null
        tryVerify(function() {
            for (var i = 0; i < list.count; ++i) {
                list.positionViewAtIndex(i, ListView.Contain)
                var entry = list.itemAtIndex(i)
                if (entry && entry.item && entry.item.objectName === "setting_" + key) { found = entry.item; return true }
            }
            return false
        })
        return found
    }
    // grabImage renders the window itself. (waitForRendering is not used: Qt 6.4's test
    // result records the frame from the render thread while the test thread reads it.)
    function shoot(win, name) {
        waitForItemPolished(win.contentItem)
        grabImage(win.contentItem.parent).save(screens.path(name))
    }
    function lastUpdate(store) { return store.updates[store.updates.length - 1] }
    // The form has grown to its last field (the column lays the shown fields out first).
    function formSettled(d) {
        var last = d.fields[4]
        return last.y > 0 && Math.abs(d.formBox.height - (last.y + last.height + 8)) < 0.5
    }

    function test_basic_configuration_rows() {
        var win = makeWindow()
        var s = makeSettings()
        var list = openList(win, generalList, s.settings)
        compare(list.generalItems.length, 13 * 2 - 1, "thirteen items with a divider between neighbours")
        var items = list.generalItems
        // Built once: the same list after a write.
        s.settings.write("allowLan", true)
        verify(list.generalItems === items)

        var find = rowOf(list, "findProcess")
        verify(find.switchItem.checked)
        mouseClick(find.switchItem)
        compare(lastUpdate(s.store).value["find-process-mode"], "off")
        tryCompare(find.switchItem, "checked", false)
        mouseClick(find.row)  // a tap on the row flips it too
        compare(lastUpdate(s.store).value["find-process-mode"], "always")
        compare(s.store.updateCount, 3)

        var geo = rowOf(list, "geodataLoader")
        verify(geo.switchItem.checked, "the low-memory loader is the default")
        var port = rowOf(list, "ports")
        compare(port.subtitle, "7890")
        var level = rowOf(list, "logLevel")
        compare(level.subtitle, "error")
        var keep = rowOf(list, "keepAliveInterval")
        compare(keep.subtitle, "30 " + Texts.get("seconds"))
    }

    function test_keep_alive_input_refuses_negative() {
        var win = makeWindow()
        var s = makeSettings()
        var list = openList(win, generalList, s.settings)
        var keep = rowOf(list, "keepAliveInterval")
        mouseClick(keep.row)
        tryCompare(win.root.dialogs, "openCount", 1)
        var d = win.root.dialogs.topDialog()
        d.field.text = "-5"
        d.handleUpdate()
        compare(d.field.errorText, Texts.get("numberTip", [Texts.get("interval")]))
        compare(win.root.dialogs.openCount, 1, "the dialog stays open")
        d.field.text = "0"
        d.handleUpdate()
        tryCompare(win.root.dialogs, "openCount", 0)
        // The dialog's text reaches the row when its promise settles, after the close.
        tryCompare(s.store, "updateCount", 1)
        compare(lastUpdate(s.store).value["keep-alive-interval"], 0)
        tryCompare(keep, "subtitle", "0 " + Texts.get("seconds"))
    }

    function test_ports_dialog() {
        var win = makeWindow()
        var s = makeSettings()
        s.store.preset("orvex", {"socks-port": 7891})
        var list = openList(win, generalList, s.settings)
        mouseClick(rowOf(list, "ports").row)
        tryCompare(win.root.dialogs, "openCount", 1)
        var d = win.root.dialogs.topDialog()
        tryCompare(d.parent.parent, "opacity", 1)
        verify(d.fields[0].visible)
        for (var i = 1; i < 5; ++i) verify(!d.fields[i].visible, "only the mixed port shows at first")
        var toggle = win.find(d, "expandToggle")
        compare(toggle.Accessible.name, Texts.get("more"))

        // A conflict with the hidden SOCKS port blocks the submit.
        d.fields[0].text = "7891"
        verify(!d.handleUpdate())
        compare(d.fields[0].errorText, Texts.get("portConflictTip"))
        compare(s.store.updateCount, 0)

        // The height animates as the extra fields show.
        var collapsed = d.formBox.height
        mouseClick(toggle)
        verify(d.expanded)
        compare(d.formBox.height, collapsed, "the new height is reached by an animation, not at once")
        tryVerify(function() { return formSettled(d) }, 3000)
        compare(d.fields[2].text, "7891", "the hidden field kept its text")
        d.fields[0].text = "1023"
        d.fields[0].validate()
        compare(d.fields[0].errorText, Texts.get("portTip", [Texts.get("mixedPort")]))

        // Enter submits all five in one write.
        d.fields[0].text = "7890"
        d.fields[1].text = "0"
        d.fields[3].text = "0"
        d.fields[0].input.forceActiveFocus()
        keyClick(Qt.Key_Return)
        tryCompare(win.root.dialogs, "openCount", 0)
        compare(s.store.updateCount, 1)
        var v = lastUpdate(s.store).value
        compare([v["mixed-port"], v["port"], v["socks-port"], v["redir-port"], v["tproxy-port"]], [7890, 0, 7891, 0, 0])
    }

    function test_ports_reset_data() {
        return [{tag: "cancelled", confirm: false}, {tag: "confirmed", confirm: true}]
    }
    function test_ports_reset(data) {
        var win = makeWindow()
        var s = makeSettings()
        s.store.preset("orvex", {"mixed-port": 7000, "port": 8080, "log-level": "debug"})
        var list = openList(win, generalList, s.settings)
        var promise = list.showPortDialog()
        tryCompare(win.root.dialogs, "openCount", 1)
        var d = win.root.dialogs.topDialog()
        d.handleReset()
        tryCompare(win.root.dialogs, "openCount", 2)
        var message = win.root.dialogs.topDialog()
        message.close(data.confirm)
        tryCompare(win.root.dialogs, "openCount", data.confirm ? 0 : 1)
        compare(s.store.updateCount, data.confirm ? 1 : 0)
        var r = s.store.record("orvex")
        compare([r["mixed-port"], r["port"]], data.confirm ? [7890, 0] : [7000, 8080])
        compare(r["log-level"], "debug")
        if (!data.confirm) { d.close(undefined); tryCompare(win.root.dialogs, "openCount", 0) }
    }

    function test_dns_list() {
        var win = makeWindow()
        var s = makeSettings()
        var list = openList(win, dnsList, s.settings)
        compare(rowOf(list, "dns.enhancedMode").subtitle, "fakeIp")
        compare(rowOf(list, "dns.listen").subtitle, "0.0.0.0:1053")
        var override = rowOf(list, "overrideDns")
        mouseClick(override.switchItem)
        compare(lastUpdate(s.store).source, "overrideDns")
        compare(lastUpdate(s.store).value, true)
        // Editing is open whatever the override says.
        var status = rowOf(list, "dns.enable")
        mouseClick(status.switchItem)
        compare(lastUpdate(s.store).value.dns.enable, false)
    }

    function test_network_gate_data() {
        return [{tag: "signed out", stage: "unauthenticated", written: false},
                {tag: "ready with the proxy stopped", stage: "ready", written: true}]
    }
    function test_network_gate(data) {
        var win = makeWindow()
        var s = makeSettings()
        s.store.stage = data.stage
        var list = openList(win, networkList, s.settings)
        var proxy = rowOf(list, "systemProxy")
        var before = proxy.switchItem.checked
        mouseClick(proxy.switchItem)
        compare(s.store.updateCount, data.written ? 1 : 0)
        tryCompare(proxy.switchItem, "checked", data.written ? !before : before)
        var bar = win.find(win.contentItem.parent, "configSnackBar")
        if (data.written) {
            verify(bar === null)
            compare(proxy.tooltipText, "")
        } else {
            verify(bar !== null)
            compare(bar.text, "请先登录并点击\"启动\"后启用")
            compare(bar.duration, 4000)
            compare(proxy.tooltipText, bar.text)
        }
        // The bypass list and the stack are never held back.
        var stack = rowOf(list, "tun.stack")
        compare(stack.subtitle, "mixed")
        verify(s.settings.write("tun.stack", "system"))
        tryCompare(stack, "subtitle", "system")
    }

    function test_tab_reaches_rows_and_switches() {
        var win = makeWindow(480)
        win.height = 2400
        var s = makeSettings()
        var list = openList(win, networkList, s.settings)
        var rows = []
        var keys = ["systemProxy", "bypassDomain", "tun.enable", "tun.stack"]
        for (var k = 0; k < keys.length; ++k) {
            var r = rowOf(list, keys[k])
            rows.push(r.kind === "open" ? r.row : win.find(r, "listItemRow"))
        }
        compare(rows.length, 4)
        verify(rows[0] !== null && rows[1] !== null)
        rows[0].forceActiveFocus()
        var seen = [rows[0].Accessible.name]
        for (var i = 0; i < 5; ++i) {
            keyClick(Qt.Key_Tab)
            seen.push(win.activeFocusItem.Accessible.name)
        }
        // Every row and switch is reached (the list's delegates keep their creation order).
        compare(seen.slice().sort(), [Texts.get("systemProxy"), Texts.get("systemProxy"), Texts.get("bypassDomain"),
                                      Texts.get("tun"), Texts.get("tun"), Texts.get("stackMode")].sort())
    }

    function test_tab_reaches_dialog_fields() {
        var win = makeWindow()
        var s = makeSettings()
        var list = openList(win, generalList, s.settings)
        list.showPortDialog()
        tryCompare(win.root.dialogs, "openCount", 1)
        var d = win.root.dialogs.topDialog()
        d.handleMore()
        tryVerify(function() { return d.fields[0].input.activeFocus })
        for (var i = 1; i < 5; ++i) {
            keyClick(Qt.Key_Tab)
            verify(d.fields[i].input.activeFocus, "field " + i)
        }
    }

    function cleanup() { Texts.locale = "en" }
    function test_screens_data() {
        var out = []
        var sizes = [480, 1280]
        for (var i = 0; i < sizes.length; ++i) {
            out.push({tag: sizes[i] + "_light", w: sizes[i], dark: false})
            out.push({tag: sizes[i] + "_dark", w: sizes[i], dark: true})
        }
        // The languages with the longest texts, light.
        var locales = ["ru", "zh_CN"]
        for (var l = 0; l < locales.length; ++l) {
            out.push({tag: locales[l] + "_400", w: 400, dark: false, locale: locales[l]})
            out.push({tag: locales[l] + "_1200", w: 1200, dark: false, locale: locales[l]})
        }
        return out
    }
    function test_screens(data) {
        if (data.locale) Texts.locale = data.locale
        var win = makeWindow(data.w, data.dark)
        var s = makeSettings()
        openList(win, generalList, s.settings, Texts.get("basicConfig"))
        shoot(win, "basic_configuration_" + data.tag)
        var list = win.root.navigator.currentItem.list

        list.showPortDialog()
        tryCompare(win.root.dialogs, "openCount", 1)
        var d = win.root.dialogs.topDialog()
        tryCompare(d.parent.parent, "opacity", 1)
        shoot(win, "ports_collapsed_" + data.tag)
        d.handleMore()
        d.fields[2].text = "7890"
        d.fields[2].validate()
        d.fields[1].text = "80"
        d.fields[1].validate()
        tryVerify(function() { return formSettled(d) }, 3000)
        shoot(win, "ports_expanded_error_" + data.tag)
        d.close(undefined)
        tryCompare(win.root.dialogs, "openCount", 0)

        win.root.navigator.pop()
        tryCompare(win.root.navigator, "busy", false)
        openList(win, dnsList, s.settings, Texts.get("dnsDesc"))
        shoot(win, "dns_" + data.tag)
        win.root.navigator.pop()
        tryCompare(win.root.navigator, "busy", false)

        var nl = openList(win, networkList, s.settings, Texts.get("network"))
        var proxy = rowOf(nl, "systemProxy")
        mouseClick(proxy.switchItem)
        proxy.forceTooltip = true
        tryVerify(function() { return win.find(win.contentItem.parent, "configSnackBar") !== null })
        tryVerify(function() { return proxy.hintTip.opened && proxy.hintTip.opacity === 1 })
        compare(proxy.hintTip.text, s.settings.preReadyHint)
        shoot(win, "network_hint_" + data.tag)
        proxy.forceTooltip = false
    }
}
