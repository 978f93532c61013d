import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Input
import Zup.Settings

// The settings pages over the module's own store: DNS reset, added rules and their dialog,
// scripts with the editor, the language row, the application switches and the theme page.
TestCase {
    id: test
    name: "SettingsPages"
    when: windowShown

    Component { id: windowComponent; SettingsWindow {} }
    Component { id: toolsPage; ToolsPage {} }
    Component { id: advancedPage; AdvancedConfigPage {} }
    Component { id: rulesPage; AddedRulesPage {} }
    Component { id: scriptsPage; ScriptsPage {} }
    Component { id: appPage; ApplicationSettingsPage {} }
    Component { id: themePage; ThemePage {} }

    property var win: null
    function init() {
        SettingsStore.reset()
        win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
    }
    Component { id: basePage; Item {} }
    function open(component, props) {
        // A page under it, so the page itself can be popped.
        if (win.root.navigator.depth === 0) win.root.push(basePage)
        win.root.push(component, props || {})
        tryCompare(win.root.navigator, "busy", false)
        return win.root.navigator.currentItem
    }
    function topDialog(count) {
        tryCompare(win.root.dialogs, "openCount", count === undefined ? 1 : count)
        var d = win.root.dialogs.topDialog()
        tryCompare(d.parent.parent, "opacity", 1)
        return d
    }
    function press(dialog, name) {
        var b = win.find(dialog, name)
        verify(b !== null, name)
        b.clicked()
    }
    function dismiss() {
        var n = win.root.dialogs.openCount
        win.root.dialogs.topDialog().close(undefined)
        tryCompare(win.root.dialogs, "openCount", n - 1)
    }
    function settle(count) { tryCompare(win.root.dialogs, "openCount", count === undefined ? 0 : count) }

    // ---- Advanced configuration ----

    function test_dnsReset_data() {
        return [{tag: "confirmed", button: "confirm", reset: true}, {tag: "cancelled", button: "cancel", reset: false},
                {tag: "dismissed", button: "", reset: false}]
    }
    function test_dnsReset(data) {
        var patch = SettingsStore.read("patchOrvexConfigProvider")
        var defaultDns = JSON.stringify(patch.dns)
        patch["mixed-port"] = 7899
        patch.dns.enable = false
        patch.dns.listen = "127.0.0.1:53"
        SettingsStore.set("patchOrvexConfigProvider", patch)
        var before = JSON.stringify(SettingsStore.read("patchOrvexConfigProvider"))
        var page = open(advancedPage)
        var done = false
        page.resetDns(win.root).then(function() { done = true })
        var d = topDialog()
        if (data.button) press(d, data.button)
        else dismiss()
        settle()
        tryVerify(function() { return done })
        var after = SettingsStore.read("patchOrvexConfigProvider")
        if (data.reset) {
            compare(JSON.stringify(after.dns), defaultDns)
            compare(after["mixed-port"], 7899)
            var rest = JSON.parse(before); delete rest.dns
            var restAfter = JSON.parse(JSON.stringify(after)); delete restAfter.dns
            compare(JSON.stringify(restAfter), JSON.stringify(rest))
        } else {
            compare(JSON.stringify(after), before)
        }
    }

    function test_advancedRowsTitles() {
        var page = open(advancedPage)
        var dns = win.find(page, "dnsRow")
        tryVerify(function() { return win.find(page, "dnsRow") !== null })
        compare(win.find(page, "dnsRow").title, "DNS")
        compare(win.find(page, "rulesRow").title, Texts.get("addedRules"))
    }

    // ---- Added rules ----

    function openRuleDialog(page, rule) {
        page.handleAddOrUpdate(rule || null)
        return topDialog()
    }

    function test_addRuleGoesToTheFront() {
        SettingsStore.set("rulesProvider", [{id: "r1", value: "DOMAIN,a.com,DIRECT"}])
        var page = open(rulesPage)
        var d = openRuleDialog(page)
        compare(d.title, Texts.get("addRule"))
        compare(d.ruleAction, "DOMAIN")
        compare(d.targetField.text, "DIRECT")
        d.ruleAction = "DOMAIN-SUFFIX"
        d.contentField.text = "example.com"
        press(d, "confirm")
        settle()
        tryVerify(function() { return SettingsStore.read("rulesProvider").length === 2 })
        var rules = SettingsStore.read("rulesProvider")
        compare(rules[0].value, "DOMAIN-SUFFIX,example.com,DIRECT")
        verify(rules[0].id.length > 0 && rules[0].id !== "r1")
    }

    function test_editKeepsIdAndPlace() {
        SettingsStore.set("rulesProvider", [{id: "r1", value: "DOMAIN,a.com,DIRECT"}, {id: "r2", value: "DOMAIN,b.com,DIRECT"},
                                            {id: "r3", value: "AND,((DOMAIN,x.com),(NETWORK,UDP)),REJECT"}])
        var page = open(rulesPage)
        var d = openRuleDialog(page, page.rules[1])
        compare(d.title, Texts.get("editRule"))
        compare(d.contentField.text, "b.com")
        d.targetField.text = "REJECT"
        press(d, "confirm")
        settle()
        tryVerify(function() { return SettingsStore.read("rulesProvider")[1].value === "DOMAIN,b.com,REJECT" })
        var rules = SettingsStore.read("rulesProvider")
        compare(rules[1].id, "r2")
        compare(rules[1].value, "DOMAIN,b.com,REJECT")
        // A content holding commas comes back whole.
        d = openRuleDialog(page, rules[2])
        compare(d.ruleAction, "AND")
        compare(d.contentField.text, "((DOMAIN,x.com),(NETWORK,UDP))")
        press(d, "confirm")
        settle()
        wait(50)
        compare(SettingsStore.read("rulesProvider")[2].value, "AND,((DOMAIN,x.com),(NETWORK,UDP)),REJECT")
    }

    function test_paramCardsAndFlags() {
        var page = open(rulesPage)
        var d = openRuleDialog(page)
        var cards = win.find(d, "paramCards")
        verify(!cards.visible)  // DOMAIN takes no parameters
        d.ruleAction = "GEOIP"
        verify(cards.visible)
        win.find(d, "card_src").pressAction()
        win.find(d, "card_noResolve").pressAction()
        d.contentField.text = "CN"
        press(d, "confirm")
        settle()
        tryVerify(function() { var r = SettingsStore.read("rulesProvider"); return r.length === 1 && r[0].value === "GEOIP,CN,DIRECT,src,no-resolve" })
        // Back to a kind without parameters: the cards go and the words are left out.
        d = openRuleDialog(page)
        d.ruleAction = "GEOIP"
        d.src = true
        d.noResolve = true
        d.ruleAction = "DOMAIN"
        verify(!win.find(d, "paramCards").visible)
        d.contentField.text = "b.com"
        press(d, "confirm")
        settle()
        tryVerify(function() { return SettingsStore.read("rulesProvider").length === 2 })
        compare(SettingsStore.read("rulesProvider")[0].value, "DOMAIN,b.com,DIRECT")
    }

    function test_unknownKindOpensOnDomain() {
        SettingsStore.set("rulesProvider", [{id: "r1", value: "FOO,bar.com,Proxy"}])
        var page = open(rulesPage)
        var d = openRuleDialog(page, page.rules[0])
        compare(d.ruleAction, "DOMAIN")
        compare(d.contentField.text, "bar.com")
        compare(d.targetField.text, "Proxy")
        dismiss()
    }

    function test_refusedFields_data() {
        return [
            {tag: "empty content", content: "", target: "DIRECT", field: "contentField", error: Texts.get("emptyTip", [Texts.get("content")])},
            {tag: "empty target", content: "a.com", target: "", field: "targetField", error: Texts.get("emptyTip", [Texts.get("ruleTarget")])},
            {tag: "line break in content", content: "a.com\nMATCH", target: "DIRECT", field: "contentField",
             error: Texts.get("content") + " is invalid"},
            {tag: "line break in target", content: "a.com", target: "DIRECT\nx", field: "targetField",
             error: Texts.get("ruleTarget") + " is invalid"},
            {tag: "comma in target", content: "a.com", target: "DIRECT,no-resolve", field: "targetField",
             error: Texts.get("ruleTarget") + " is invalid"},
        ]
    }
    function test_refusedFields(data) {
        var page = open(rulesPage)
        var d = openRuleDialog(page)
        d.contentField.text = data.content
        d.targetField.text = data.target
        // Nothing is checked before the submit.
        compare(d[data.field].errorText, "")
        press(d, "confirm")
        wait(0)
        compare(win.root.dialogs.openCount, 1)
        compare(d[data.field].errorText, data.error)
        compare(SettingsStore.read("rulesProvider").length, 0)
        dismiss()
    }

    function test_actionPickerKeepsOnDismiss() {
        var page = open(rulesPage)
        var d = openRuleDialog(page)
        d.pickAction()
        var picker = topDialog(2)
        compare(picker.options.length, 30)
        dismiss()
        compare(d.ruleAction, "DOMAIN")
        d.pickAction()
        picker = topDialog(2)
        picker.close("IP-CIDR")
        settle(1)
        // The choice arrives when the picker's answer is delivered, after it has closed.
        tryCompare(d, "ruleAction", "IP-CIDR")
        verify(win.find(d, "paramCards").visible)
        dismiss()
    }

    function test_selectionResetAndBack() {
        SettingsStore.set("rulesProvider", [{id: "a", value: "DOMAIN,a,DIRECT"}, {id: "b", value: "DOMAIN,b,DIRECT"}, {id: "c", value: "DOMAIN,c,DIRECT"}])
        var page = open(rulesPage)
        verify(!win.find(page.scaffold, "resetButton").visible)
        page.moveRule(0, 3)
        compare(page.rules.map(function(r) { return r.id }), ["b", "c", "a"])
        verify(win.find(page.scaffold, "resetButton").visible)
        page.handleSelected("a")
        compare(page.selection, ["a"])
        verify(!win.find(page.scaffold, "resetButton").visible)
        verify(win.find(page.scaffold, "deleteButton").visible)
        page.handleSelectAll()
        compare(page.selection.length, 3)
        page.handleSelectAll()
        compare(page.selection.length, 0)
        page.handleReset()
        press(topDialog(), "confirm")
        settle()
        tryVerify(function() { return page.rules[0].id === "a" })
        compare(page.rules.map(function(r) { return r.id }), ["a", "b", "c"])
        verify(!win.find(page.scaffold, "resetButton").visible)
        // Back with a selection clears it; the next back closes the page.
        page.handleSelected("b")
        var depth = win.root.navigator.depth
        page.handleBack()
        tryCompare(page, "pending", false)
        compare(page.selection.length, 0)
        compare(win.root.navigator.depth, depth)
        page.handleBack()
        tryCompare(win.root.navigator, "depth", depth - 1)
    }

    function test_deleteSelected() {
        SettingsStore.set("rulesProvider", [{id: "a", value: "DOMAIN,a,DIRECT"}, {id: "b", value: "DOMAIN,b,MATCH"}])
        var page = open(rulesPage)
        page.handleSelected("a")
        page.handleDelete()
        press(topDialog(), "confirm")
        settle()
        tryVerify(function() { return SettingsStore.read("rulesProvider").length === 1 })
        compare(SettingsStore.read("rulesProvider").map(function(r) { return r.value }), ["DOMAIN,b,MATCH"])
        compare(page.selection.length, 0)
        SettingsStore.set("rulesProvider", [])
        verify(win.find(page.scaffold, "emptyStatus").visible)
        verify(!win.find(page.scaffold, "deleteButton").visible)
        verify(win.find(page.scaffold, "addButton").visible)
    }

    // ---- Scripts and the editor ----

    function openEditor(page, id) {
        page.handleToEditor(id || "")
        tryCompare(win.root.navigator, "busy", false)
        tryVerify(function() { return page.editor !== null })
        return page.editor
    }

    function test_newScriptUnchangedClosesWithoutQuestion() {
        var page = open(scriptsPage)
        verify(win.find(page.scaffold, "emptyStatus").visible)
        var editor = openEditor(page)
        compare(editor.titleField.text, "")
        compare(editor.area.text, SettingsLogic.scriptTemplate)
        compare(editor.area.text, "const main = (config) => {\n  return config;\n}")
        editor.handleBack()
        tryVerify(function() { return win.root.navigator.currentItem === page })
        compare(win.root.dialogs.openCount, 0)
        compare(SettingsStore.read("scriptsProvider").length, 0)
    }

    function test_emptyNamePromptCancelled() {
        var page = open(scriptsPage)
        var editor = openEditor(page)
        editor.area.text = "const main = (c) => c"
        editor.handleSave()
        var ask = topDialog()
        compare(ask.title, Texts.get("save"))
        dismiss()
        compare(SettingsStore.read("scriptsProvider").length, 0)
        verify(win.root.navigator.currentItem === editor)
        compare(editor.area.text, "const main = (c) => c")
        // A name given: stored, the editor closed.
        editor.handleSave()
        ask = topDialog()
        ask.field.text = "mine"
        ask.handleUpdate()
        settle()
        tryVerify(function() { return win.root.navigator.currentItem === page })
        var scripts = SettingsStore.read("scriptsProvider")
        compare(scripts.length, 1)
        compare(scripts[0].label, "mine")
        compare(scripts[0].content, "const main = (c) => c")
    }

    function test_existsAndOwnName() {
        SettingsStore.set("scriptsProvider", [{id: "1", label: "first", content: "a"}, {id: "2", label: "second", content: "b"}])
        var page = open(scriptsPage)
        page.handleSelected("1")
        var editor = openEditor(page, "1")
        editor.titleField.text = "second"
        editor.area.text = "changed"
        editor.handleSave()
        var msg = topDialog()
        compare(msg.message, Texts.get("existsTip", [Texts.get("name")]))
        press(msg, "confirm")
        settle()
        compare(SettingsStore.read("scriptsProvider")[0].content, "a")
        verify(win.root.navigator.currentItem === editor)
        // Its own name is allowed; id and place kept.
        editor.titleField.text = "first"
        editor.handleSave()
        tryVerify(function() { return win.root.navigator.currentItem === page })
        var scripts = SettingsStore.read("scriptsProvider")
        compare(scripts[0].id, "1")
        compare(scripts[0].content, "changed")
        compare(scripts.length, 2)
    }

    function test_leavingWithChanges_data() {
        return [{tag: "dismissed keeps the editor", answer: undefined, closes: false, stored: false},
                {tag: "cancel drops the edits", answer: false, closes: true, stored: false},
                {tag: "confirm saves", answer: true, closes: true, stored: true}]
    }
    function test_leavingWithChanges(data) {
        SettingsStore.set("scriptsProvider", [{id: "1", label: "first", content: "a"}])
        var page = open(scriptsPage)
        var editor = openEditor(page, "1")
        editor.area.text = "edited"
        editor.handleBack()
        var q = topDialog()
        compare(q.message, Texts.get("saveChanges"))
        q.close(data.answer)
        settle()
        if (data.closes) tryVerify(function() { return win.root.navigator.currentItem === page })
        else {
            tryCompare(editor, "pending", false)
            verify(win.root.navigator.currentItem === editor)
            compare(editor.area.text, "edited")
        }
        compare(SettingsStore.read("scriptsProvider")[0].content, data.stored ? "edited" : "a")
    }

    function test_scriptSelectionAndDelete() {
        SettingsStore.set("scriptsProvider", [{id: "1", label: "first", content: "a"}, {id: "2", label: "second", content: "b"}])
        var page = open(scriptsPage)
        page.handleSelected("2")
        compare(page.selected, "2")
        page.handleSelected("2")
        compare(page.selected, "")
        page.handleSelected("2")
        verify(win.find(page.scaffold, "editButton").visible)
        page.handleDelScript("2")
        press(topDialog(), "confirm")
        settle()
        tryVerify(function() { return SettingsStore.read("scriptsProvider").length === 1 })
        compare(SettingsStore.read("scriptsProvider").map(function(s) { return s.id }), ["1"])
        compare(page.selected, "")
    }

    // ---- Language ----

    function test_languageChoices_data() {
        return [
            {tag: "ja", answer: "ja", want: "ja"},
            {tag: "zh_CN", answer: "zh_CN", want: "zh_CN"},
            {tag: "Default", answer: "", want: null},
            {tag: "dismissed", answer: undefined, want: "ru"},
        ]
    }
    function test_languageChoices(data) {
        var app = SettingsStore.read("appSettingProvider")
        app.locale = "ru"
        SettingsStore.set("appSettingProvider", app)
        var page = open(toolsPage)
        tryVerify(function() { return win.find(page, "localeRow") !== null })
        var row = win.find(page, "localeRow")
        compare(row.subtitle, Texts.get("ru"))
        row.rowTapped(row.row)
        var d = topDialog()
        compare(d.options, ["", "en", "ja", "ru", "zh_CN"])
        compare(d.value, "ru")
        d.close(data.answer)
        settle()
        tryVerify(function() { return SettingsStore.read("appSettingProvider").locale === data.want })
        compare(row.subtitle, data.want === null ? Texts.get("defaultText") : Texts.get(data.want))
    }

    function test_loopbackDoesNothingHere() {
        var page = open(toolsPage)
        tryVerify(function() { return win.find(page, "loopbackRow") !== null })
        win.find(page, "loopbackRow").tapped()
        compare(page.lastLoopbackResult, "notWindows")
    }

    // ---- Application settings ----

    function test_nineDefaultsAndOneMember() {
        var page = open(appPage)
        var members = ["minimizeOnExit", "autoLaunch", "silentLaunch", "autoRun", "isAnimateToPage", "openLogs",
                       "closeConnections", "onlyStatisticsProxy", "autoCheckUpdate"]
        var want = [true, false, false, false, true, false, true, false, true]
        for (var i = 0; i < members.length; ++i) {
            page.listView.positionViewAtIndex(i, ListView.Contain)
            tryVerify(function() { return win.find(page, "row_" + members[i]) !== null })
            var row = win.find(page, "row_" + members[i])
            compare(row.delegate.value, want[i], members[i])
        }
        var before = SettingsStore.read("appSettingProvider")
        var row2 = win.find(page, "row_autoCheckUpdate")
        row2.rowTapped(row2.row)
        var after = SettingsStore.read("appSettingProvider")
        compare(after.autoCheckUpdate, false)
        after.autoCheckUpdate = before.autoCheckUpdate
        compare(JSON.stringify(after), JSON.stringify(before))
    }

    // ---- Theme ----

    function test_boxCounts_data() { return [{tag: "300", width: 332, count: 4, side: 63}, {tag: "200", width: 232, count: 3, side: (200 - 32) / 3}] }
    function test_boxCounts(data) {
        win.width = data.width
        var page = open(themePage)
        tryCompare(page.colorFlow, "width", data.width - 32)
        compare(page.boxLayout.count, data.count)
        compare(page.boxLayout.side, data.side)
        var boxes = win.findAll(page.colorFlow, "colorBox")
        compare(boxes.length, 8)  // the system colour and the seven presets
        compare(boxes[1].width, data.side)
    }

    function test_untouchedPaletteGivesOpaqueBlack() {
        var page = open(themePage)
        verify(!win.find(page, "colorResetButton").visible)
        page.handleAdd()
        var d = topDialog()
        compare(win.find(d, "preview").text, "#000000")
        press(d, "confirm")
        settle()
        tryVerify(function() { return SettingsStore.read("themeSettingProvider").primaryColors.length === 8 })
        var colors = SettingsStore.read("themeSettingProvider").primaryColors
        compare(colors[7], 0xFF000000)
        tryVerify(function() { return win.find(page, "colorResetButton").visible })
        // The same colour again: the notice, no change.
        page.handleAdd()
        press(topDialog(), "confirm")
        settle()
        compare(SettingsStore.read("themeSettingProvider").primaryColors.length, 8)
    }

    function test_markDeleteAndBack() {
        var page = open(themePage)
        page.marked = 0xFFD8C0C3
        verify(win.find(page, "cancelMarkButton").visible)
        verify(!win.find(page, "addColorButton").visible)
        page.handleDel()
        press(topDialog(), "confirm")
        settle()
        tryVerify(function() { return page.marked === null })
        var t = SettingsStore.read("themeSettingProvider")
        compare(t.primaryColor, null)
        compare(t.primaryColors.indexOf(0xFFD8C0C3), -1)
        compare(page.marked, null)
        // Back clears a mark first.
        page.marked = 0xFF795548
        var depth = win.root.navigator.depth
        page.handleBack()
        tryCompare(page, "pending", false)
        compare(page.marked, null)
        compare(win.root.navigator.depth, depth)
    }

    function test_scalePercent() {
        var t = SettingsStore.read("themeSettingProvider")
        t.textScale = {enable: true, scale: 0.85}
        SettingsStore.set("themeSettingProvider", t)
        var page = open(themePage)
        compare(win.find(page, "scalePercent").text, "85%")
        verify(win.find(page, "sliderBox").active)
        verify(!win.find(page, "sliderMask").disabled)
        t.textScale = {enable: false, scale: 1.0}
        SettingsStore.set("themeSettingProvider", t)
        compare(win.find(page, "scalePercent").text, "100%")
        verify(!win.find(page, "sliderBox").active)
        verify(win.find(page, "sliderMask").disabled)
    }
}
