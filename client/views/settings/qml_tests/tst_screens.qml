import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Input
import Zup.Settings

// Screenshots for a person to look at (<build>/screenshots/zup_settings_quick/): the tools
// page, the advanced page, the added rules with the rule dialog, the scripts list, the
// editor with JavaScript and the find panel, about, application settings, the theme page
// with a marked colour and the palette dialog; 480 x 800 and 1280 x 800, light and dark, and
// in Russian and simplified Chinese at 400 and 1200 px (light), where the longest texts must
// still show whole.
TestCase {
    id: test
    name: "SettingsScreens"
    when: windowShown

    Component { id: windowComponent; SettingsWindow {} }
    Component { id: basePage; Item {} }
    Component { id: toolsPage; ToolsPage {} }
    Component { id: advancedPage; AdvancedConfigPage {} }
    Component { id: rulesPage; AddedRulesPage {} }
    Component { id: scriptsPage; ScriptsPage {} }
    Component { id: aboutPage; AboutPage { version: "1.4.2+20261216" } }
    Component { id: appPage; ApplicationSettingsPage {} }
    Component { id: themePage; ThemePage {} }

    function shoot(win, name) {
        waitForRendering(win.contentItem)
        grabImage(win.contentItem.parent).save(screens.path(name))
    }
    function open(win, component) {
        if (win.root.navigator.depth === 0) win.root.push(basePage)
        win.root.push(component)
        tryCompare(win.root.navigator, "busy", false)
        return win.root.navigator.currentItem
    }
    function back(win) {
        win.root.navigator.pop()
        tryCompare(win.root.navigator, "busy", false)
    }
    function topDialog(win, count) {
        tryCompare(win.root.dialogs, "openCount", count || 1)
        var d = win.root.dialogs.topDialog()
        tryCompare(d.parent.parent, "opacity", 1)
        return d
    }
    function closeDialogs(win) {
        while (win.root.dialogs.openCount > 0) {
            var n = win.root.dialogs.openCount
            win.root.dialogs.topDialog().close(undefined)
            tryCompare(win.root.dialogs, "openCount", n - 1)
        }
    }

    function test_screens_data() {
        var out = []
        var sizes = [480, 1280]
        for (var i = 0; i < sizes.length; ++i) {
            out.push({tag: sizes[i] + "_light", w: sizes[i], dark: false})
            out.push({tag: sizes[i] + "_dark", w: sizes[i], dark: true})
        }
        var locales = ["ru", "zh_CN"]
        for (var l = 0; l < locales.length; ++l) {
            out.push({tag: locales[l] + "_400", w: 400, dark: false, locale: locales[l]})
            out.push({tag: locales[l] + "_1200", w: 1200, dark: false, locale: locales[l]})
        }
        return out
    }
    function cleanup() { Texts.locale = "en" }
    function test_screens(data) {
        if (data.locale) Texts.locale = data.locale
        SettingsStore.reset()
        SettingsStore.set("rulesProvider", [
            {id: "1", value: "DOMAIN-SUFFIX,example.com,DIRECT"},
            {id: "2", value: "GEOIP,CN,DIRECT,no-resolve"},
            {id: "3", value: "AND,((DOMAIN,ads.example),(NETWORK,UDP)),REJECT"},
            {id: "4", value: "PROCESS-NAME,telegram,MATCH"}])
        SettingsStore.set("scriptsProvider", [
            {id: "a", label: "Add DNS fallback", content: "const main = (config) => config"},
            {id: "b", label: "Drop IPv6 nodes", content: "const main = (config) => config"}])
        var win = createTemporaryObject(windowComponent, test, {width: data.w, height: 800, darkTheme: data.dark})
        tryVerify(function() { return win.active })

        var tools = open(win, toolsPage)
        tryVerify(function() { return win.find(tools, "infoRow") !== null })
        shoot(win, "tools_" + data.tag)

        open(win, advancedPage)
        shoot(win, "advanced_" + data.tag)
        back(win)

        var rules = open(win, rulesPage)
        rules.handleSelected("2")
        shoot(win, "rules_" + data.tag)
        rules.handleSelected("2")
        rules.handleAddOrUpdate(rules.rules[1])
        var d = topDialog(win)
        d.targetField.text = "DIRECT,x"
        d.handleSubmit()
        shoot(win, "rule_dialog_" + data.tag)
        closeDialogs(win)
        back(win)

        var scripts = open(win, scriptsPage)
        scripts.handleSelected("b")
        shoot(win, "scripts_" + data.tag)
        scripts.handleSelected("b")
        scripts.handleToEditor("a")
        tryCompare(win.root.navigator, "busy", false)
        var editor = scripts.editor
        editor.area.text = "// Rewrites the engine configuration before it is applied.\n" +
            "const main = (config) => {\n" +
            "  const groups = config[\"proxy-groups\"] || [];\n" +
            "  for (const g of groups) {\n" +
            "    if (g.type === 'url-test') g.interval = 300;\n" +
            "  }\n" +
            "  /* keep the DNS as it is */\n" +
            "  config.dns = { ...config.dns, enable: true, ipv6: false };\n" +
            "  return config;\n" +
            "}\n"
        editor.handleSearch()
        editor.controller.query = "config"
        editor.controller.nextMatch()
        editor.controller.nextMatch()
        shoot(win, "editor_" + data.tag)
        editor.controller.toggleFold(3)
        shoot(win, "editor_folded_" + data.tag)
        win.root.navigator.pop()
        tryCompare(win.root.navigator, "busy", false)
        back(win)

        open(win, aboutPage)
        shoot(win, "about_" + data.tag)
        back(win)

        open(win, appPage)
        shoot(win, "application_" + data.tag)
        back(win)

        var theme = open(win, themePage)
        theme.marked = 0xFF03A9F4
        shoot(win, "theme_marked_" + data.tag)
        theme.marked = null
        theme.flickable.contentY = Math.max(0, theme.flickable.contentHeight - theme.flickable.height)
        shoot(win, "theme_bottom_" + data.tag)
        theme.handleAdd()
        topDialog(win)
        shoot(win, "palette_" + data.tag)
        closeDialogs(win)
    }
}
