import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Input

// Screenshots for a person to look at (<build>/screenshots/zup_input_quick/): a settings
// list with every kind of row, an input dialog showing an error, an options dialog, a list
// input page with a selection, the tab bar, both charts mid-data and the palette; at
// 480 x 800 and 1280 x 800, light and dark.
TestCase {
    id: test
    name: "InputScreens"
    when: windowShown

    Component { id: windowComponent; InputWindow {} }

    Component {
        id: settingsPage
        CommonScaffold {
            title: "Basic configuration"
            SettingsListView {
                anchors.fill: parent
                items: Sections.generateSection([plainRow, switchRow, inputRow], "General", true)
                       .concat(Sections.generateSection([optionsRow, openRow], "Network"))
                       .concat(Sections.generateSection([radioRows], "Outbound mode"))
                Component { id: plainRow; ListItem { title: "About"; subtitle: "Version 1.0.0"; leading: Component { Icon { name: "info" } } } }
                Component { id: switchRow; ListItem { title: "Allow LAN"; subtitle: "Allow access to the proxy from the local network"; delegate: SwitchDelegate { value: true } } }
                Component { id: inputRow; ListItem { title: "Mixed port"; subtitle: "7890"; delegate: InputDelegate { title: "Mixed port"; value: "7890" } } }
                Component { id: optionsRow; ListItem { title: "Log level"; subtitle: "info"; delegate: OptionsDelegate { title: "Log level"; options: ["debug", "info", "warning"]; value: "info" } } }
                Component { id: openRow; ListItem { title: "Bypass domain"; subtitle: "These domains do not use the system proxy"; delegate: OpenDelegate { page: Component { Item {} } } } }
                Component {
                    id: radioRows
                    RadioGroup {
                        value: "rule"
                        ListItem { width: parent.width; title: "Rule"; delegate: RadioDelegate { value: "rule" } }
                        ListItem { width: parent.width; title: "Global"; delegate: RadioDelegate { value: "global" } }
                    }
                }
            }
        }
    }
    Component { id: inputDialog; InputDialog {} }
    Component { id: optionsDialog; OptionsDialog {} }
    Component { id: listPage; ListInputPage {} }

    Component {
        id: widgetsPage
        Rectangle {
            color: Theme.colors.surface
            property alias line: lineChart
            property alias donut: donutChart
            Column {
                x: 16; y: 16
                spacing: 20
                Rectangle {
                    width: tabBar.width; height: tabBar.height + 16
                    radius: 12
                    color: Theme.colors.surfaceContainerHighest
                    CommonTabBar {
                        id: tabBar
                        y: 8
                        width: 260
                        entries: [{value: "rule", text: "Rule"}, {value: "global", text: "Global"}, {value: "direct", text: "Direct"}]
                        disabledValues: ["direct"]
                        groupValue: "global"
                        thumbColor: Theme.colors.surface
                    }
                }
                Row {
                    spacing: 16
                    Rectangle {
                        width: 280; height: 140; radius: 12
                        color: Theme.colors.surfaceContainerLow
                        LineChart { id: lineChart; anchors.fill: parent; anchors.margins: 12; color: Theme.colors.primary; duration: 4000 }
                    }
                    Rectangle {
                        width: 140; height: 140; radius: 12
                        color: Theme.colors.surfaceContainerLow
                        DonutChart { id: donutChart; anchors.fill: parent; anchors.margins: 16; duration: 4000 }
                    }
                }
                Palette {
                    width: 250; height: 250
                    color: QtObject { property color value: "#806750A4" }
                }
            }
        }
    }

    function shoot(win, name) {
        waitForRendering(win.contentItem)
        grabImage(win.contentItem.parent).save(screens.path(name))
    }
    function openDialog(win, component, props) {
        win.root.showCommonDialog(component, {properties: props})
        tryCompare(win.root.dialogs, "openCount", 1)
        var d = win.root.dialogs.topDialog()
        tryCompare(d.parent.parent, "opacity", 1)
        return d
    }
    function closeDialog(win) {
        win.root.dialogs.topDialog().close(undefined)
        tryCompare(win.root.dialogs, "openCount", 0)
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
        var win = createTemporaryObject(windowComponent, test, {width: data.w, height: 800, darkTheme: data.dark})
        tryVerify(function() { return win.active })
        win.root.push(settingsPage)
        tryCompare(win.root.navigator, "busy", false)
        shoot(win, "settings_" + data.tag)

        var d = openDialog(win, inputDialog, {title: "Delay", value: "45", resetValue: "30", suffixText: "ms",
                                              labelText: "Delay", validator: function(v) { return /^[0-9]+$/.test(v) ? "" : Texts.get("numberTip", ["Delay"]) }})
        d.field.text = "45x"
        d.field.validate()
        shoot(win, "input_dialog_error_" + data.tag)
        closeDialog(win)
        openDialog(win, optionsDialog, {title: "Log level", options: ["debug", "info", "warning", "error", "silent"], value: "warning"})
        shoot(win, "options_dialog_" + data.tag)
        closeDialog(win)

        win.root.push(listPage, {title: "Bypass domain", items: ["localhost", "*.local", "127.*", "10.*", "192.168.*"]})
        tryCompare(win.root.navigator, "busy", false)
        var page = win.root.navigator.currentItem
        tryVerify(function() { return page.listView.itemAtIndex(4) !== null })
        page.handleSelected("*.local")
        page.handleSelected("10.*")
        shoot(win, "list_page_selection_" + data.tag)

        var widgets = widgetsPage.createObject(win.contentItem, {width: win.width, height: win.height, z: 100})
        var pts = [], pts2 = []
        for (var i = 0; i < 20; ++i) { pts.push({x: i, y: Math.sin(i / 3) * 40 + 50}); pts2.push({x: i, y: Math.cos(i / 4) * 30 + 40 + i}) }
        widgets.line.points = pts
        widgets.donut.segments = [{value: 512, color: widgets.Theme.colors.primary}, {value: 40960, color: widgets.Theme.colors.tertiary}]
        // The transitions are held half-way, however late the frames come on a loaded machine.
        widgets.line.duration = 3600000
        widgets.donut.duration = 3600000
        widgets.line.points = pts2
        widgets.donut.segments = [{value: 40960, color: widgets.Theme.colors.primary}, {value: 512, color: widgets.Theme.colors.tertiary}]
        widgets.line.progress = 0.5
        widgets.donut.progress = 0.5
        var painted = widgets.line.paintCount
        tryVerify(function() { return widgets.line.paintCount > painted })
        verify(widgets.line.running && widgets.line.progress < 0.51, "the line is half-way: " + widgets.line.progress)
        shoot(win, "tabbar_charts_palette_" + data.tag)
        widgets.destroy()
    }
}
