// The settings hub of the home page ("tools"): an optional More section of navigation
// pages, the settings section (language, theme, loopback tool, basic and advanced
// configuration, application) and the Other section (about). The language row writes the
// locale; a dismissed language dialog keeps it.
import QtQuick
import Zup.Settings
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Input

CommonScaffold {
    id: page
    title: Texts.get("tools")
    // [{label, icon, builder}] of the navigation items shown under More (none in this client).
    property var moreItems: []
    property var _appWatch: SettingsStore.watch("appSettingProvider")
    readonly property var appSetting: _appWatch ? _appWatch.value : null
    readonly property var locale: appSetting ? appSetting.locale : null
    readonly property alias listView: list
    // What the loopback row did last ("notWindows" here), for tests and the log.
    property string lastLoopbackResult: ""

    function chooseLocale(answer) {
        var r = SettingsLogic.localeForChoice(answer)
        if (r.keep) return
        var current = SettingsStore.read("appSettingProvider")
        SettingsStore.set("appSettingProvider", SettingsLogic.withLocale(current, r.locale))
    }
    function startLoopback() { lastLoopbackResult = SettingsLogic.launchLoopbackTool() }

    SettingsListView {
        id: list
        objectName: "toolsList"
        anchors.fill: parent
        bottomMargin: 20
        items: page._moreEntries()
               .concat(Sections.generateSection([localeRow, themeRow, loopbackRow, configRow, advancedRow, settingRow],
                                                Texts.get("settings"), page.moreItems.length === 0))
               .concat(Sections.generateSection([infoRow], Texts.get("other")))
        // The scroll position outlives the page, under the key "tools".
        onContentYChanged: if (_restored) SettingsStore.pageOffsets["tools"] = contentY
        property bool _restored: false
        Component.onCompleted: {
            var y = SettingsStore.pageOffsets["tools"]
            if (y !== undefined) Qt.callLater(function() { list.contentY = y; list._restored = true })
            else _restored = true
        }
    }

    // The More section as one entry: its header and a row per navigation item.
    function _moreEntries() { return moreItems.length === 0 ? [] : [moreSection] }

    Component {
        id: moreSection
        Column {
            width: parent ? parent.width : 0
            ListHeader { width: parent.width; title: Texts.get("more"); isFirst: true }
            Repeater {
                model: page.moreItems
                Column {
                    id: moreEntry
                    required property var modelData
                    required property int index
                    width: parent.width
                    ListDivider { visible: moreEntry.index > 0; width: parent.width }
                    ListItem {
                        width: parent.width
                        title: Texts.get(moreEntry.modelData.label)
                        leading: Component { Icon { name: moreEntry.modelData.icon } }
                        delegate: OpenDelegate { page: moreEntry.modelData.builder }
                    }
                }
            }
        }
    }
    Component {
        id: localeRow
        ListItem {
            objectName: "localeRow"
            title: Texts.get("language")
            subtitle: Texts.get(SettingsLogic.localeNameKey(page.locale))
            leading: Component { Icon { name: "language" } }
            delegate: OptionsDelegate {
                title: Texts.get("language")
                options: SettingsLogic.localeChoices
                value: SettingsLogic.localeChoiceOf(page.locale)
                textBuilder: function(option) { return Texts.get(SettingsLogic.localeNameKey(option === "" ? null : option)) }
                onChanged: function(v) { page.chooseLocale(v) }
            }
        }
    }
    Component {
        id: themeRow
        ListItem {
            objectName: "themeRow"
            title: Texts.get("theme")
            subtitle: Texts.get("themeDesc")
            leading: Component { Icon { name: "style" } }
            delegate: OpenDelegate { page: Component { ThemePage {} } }
        }
    }
    Component {
        id: loopbackRow
        ListItem {
            objectName: "loopbackRow"
            title: Texts.get("loopback")
            subtitle: Texts.get("loopbackDesc")
            leading: Component { Icon { name: "lock" } }
            onTapped: page.startLoopback()
        }
    }
    Component {
        id: configRow
        ListItem {
            objectName: "configRow"
            title: Texts.get("basicConfig")
            subtitle: Texts.get("basicConfigDesc")
            leading: Component { Icon { name: "edit" } }
            delegate: OpenDelegate {
                page: Component {
                    LinkedPage { title: Texts.get("basicConfig"); source: "qrc:/qt/qml/Zup/Config/GeneralListView.qml" }
                }
            }
        }
    }
    Component {
        id: advancedRow
        ListItem {
            objectName: "advancedRow"
            title: Texts.get("advancedConfig")
            subtitle: Texts.get("advancedConfigDesc")
            leading: Component { Icon { name: "build" } }
            delegate: OpenDelegate { page: Component { AdvancedConfigPage {} } }
        }
    }
    Component {
        id: settingRow
        ListItem {
            objectName: "settingRow"
            title: Texts.get("application")
            subtitle: Texts.get("applicationDesc")
            leading: Component { Icon { name: "settings" } }
            delegate: OpenDelegate { page: Component { ApplicationSettingsPage {} } }
        }
    }
    Component {
        id: infoRow
        ListItem {
            objectName: "infoRow"
            title: Texts.get("about")
            leading: Component { Icon { name: "info" } }
            delegate: OpenDelegate { page: Component { AboutPage {} } }
        }
    }
}
