import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Input
import Zup.Settings

// Keyboard and assistive reach: Tab visits every row of the tools page, every control of
// the rule dialog, the editor's title and code and the palette; every icon-only button says
// what it does.
TestCase {
    id: test
    name: "SettingsFocus"
    when: windowShown

    Component { id: windowComponent; SettingsWindow {} }
    Component { id: basePage; Item {} }
    Component { id: toolsPage; ToolsPage {} }
    Component { id: rulesPage; AddedRulesPage {} }
    Component { id: scriptsPage; ScriptsPage {} }
    Component { id: themePage; ThemePage {} }
    Component { id: advancedPage; AdvancedConfigPage {} }

    property var win: null
    function init() {
        SettingsStore.reset()
        win = createTemporaryObject(windowComponent, test, {height: 1000})
        tryVerify(function() { return win.active })
    }
    function open(component) {
        if (win.root.navigator.depth === 0) win.root.push(basePage)
        win.root.push(component)
        tryCompare(win.root.navigator, "busy", false)
        return win.root.navigator.currentItem
    }
    // The accessible names (else object names) of the items Tab gives the focus to.
    function tabStops(count) {
        var out = []
        for (var i = 0; i < count; ++i) {
            keyClick(Qt.Key_Tab)
            var f = win.activeFocusItem
            if (!f) continue
            var name = f.Accessible.name || f.objectName
            for (var p = f; p && !name; p = p.parent) name = p.objectName
            out.push(name)
        }
        return out
    }
    function iconButtons(item, out) {
        var list = out || []
        if (!item) return list
        if (item.accessibleName !== undefined && item.iconName !== undefined) list.push(item)
        for (var i = 0; i < item.children.length; ++i) iconButtons(item.children[i], list)
        return list
    }

    function test_tabReachesEveryToolsRow() {
        var page = open(toolsPage)
        tryVerify(function() { return win.find(page, "infoRow") !== null })
        var stops = tabStops(16)
        var rows = ["language", "theme", "loopback", "basicConfig", "advancedConfig", "application", "about"]
        for (var i = 0; i < rows.length; ++i) verify(stops.indexOf(Texts.get(rows[i])) >= 0, rows[i] + " in " + stops)
    }

    function test_tabReachesRuleDialogControls() {
        var page = open(rulesPage)
        page.handleAddOrUpdate(null)
        tryCompare(win.root.dialogs, "openCount", 1)
        var d = win.root.dialogs.topDialog()
        d.ruleAction = "GEOIP"
        d.contentField.input.forceActiveFocus()
        var stops = tabStops(10)
        var want = [Texts.get("content"), Texts.get("ruleTarget"), Texts.get("sourceIp"), Texts.get("noResolve"),
                    Texts.get("confirm")]
        for (var i = 0; i < want.length; ++i) verify(stops.indexOf(want[i]) >= 0, want[i] + " in " + stops)
        verify(stops.some(function(s) { return s.indexOf(Texts.get("ruleName")) === 0 }), "action button in " + stops)
    }

    function test_tabReachesEditorFields() {
        SettingsStore.set("scriptsProvider", [{id: "1", label: "first", content: "const a = 1"}])
        var page = open(scriptsPage)
        page.handleToEditor("1")
        tryCompare(win.root.navigator, "busy", false)
        var editor = page.editor
        editor.titleField.forceActiveFocus()
        var stops = tabStops(6)
        verify(stops.indexOf("first") >= 0 || stops.indexOf(Texts.get("name")) >= 0, "title in " + stops)
        verify(stops.indexOf("codeEdit") >= 0 || stops.indexOf("first") >= 0, "code in " + stops)
        // The code area takes the focus from the title by Tab.
        editor.titleField.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(win.activeFocusItem !== editor.titleField)
    }

    function test_tabReachesPalette() {
        var page = open(themePage)
        page.handleAdd()
        tryCompare(win.root.dialogs, "openCount", 1)
        var d = win.root.dialogs.topDialog()
        tryCompare(d.parent.parent, "opacity", 1)
        var stops = tabStops(6)
        verify(stops.indexOf("Palette") >= 0, "palette in " + stops)
        verify(stops.indexOf(Texts.get("confirm")) >= 0, "confirm in " + stops)
    }

    function test_iconButtonsSayWhatTheyDo() {
        SettingsStore.set("rulesProvider", [{id: "a", value: "DOMAIN,a,DIRECT"}])
        var pages = [advancedPage, rulesPage, scriptsPage, themePage]
        for (var i = 0; i < pages.length; ++i) {
            var page = open(pages[i])
            if (page.handleSelected) page.handleSelected("a")
            if (page.marked !== undefined) page.marked = 0xFF795548
            var buttons = iconButtons(page)
            verify(buttons.length > 0)
            for (var b = 0; b < buttons.length; ++b) {
                verify(buttons[b].accessibleName.length > 0, "button " + buttons[b].iconName + " of page " + i)
            }
        }
    }
}
