// The client's own behaviour switches, each bound to one member of the application
// settings; a change writes that member alone.
import QtQuick
import Zup.Settings
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Input

BaseScaffold {
    id: page
    title: Texts.get("application")
    property var sheetType
    property var sheet
    property var _appWatch: SettingsStore.watch("appSettingProvider")
    readonly property var appSetting: _appWatch ? _appWatch.value : null
    readonly property alias listView: list

    // Row order, member and texts.
    readonly property var rows: [
        {member: "minimizeOnExit", title: "minimizeOnExit", desc: "minimizeOnExitDesc"},
        {member: "autoLaunch", title: "autoLaunch", desc: "autoLaunchDesc"},
        {member: "silentLaunch", title: "silentLaunch", desc: "silentLaunchDesc"},
        {member: "autoRun", title: "autoRun", desc: "autoRunDesc"},
        {member: "isAnimateToPage", title: "tabAnimation", desc: "tabAnimationDesc"},
        {member: "openLogs", title: "logcat", desc: "logcatDesc"},
        {member: "closeConnections", title: "autoCloseConnections", desc: "autoCloseConnectionsDesc"},
        {member: "onlyStatisticsProxy", title: "onlyStatisticsProxy", desc: "onlyStatisticsProxyDesc"},
        {member: "autoCheckUpdate", title: "autoCheckUpdate", desc: "autoCheckUpdateDesc"}
    ]

    function setMember(member, value) {
        var current = SettingsStore.read("appSettingProvider")
        var next = {}
        for (var k in current) next[k] = current[k]
        next[member] = value
        SettingsStore.set("appSettingProvider", next)
    }

    ListView {
        id: list
        anchors.fill: parent
        clip: true
        bottomMargin: 16
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: CommonScrollBar {}
        model: page.rows.length
        delegate: Item {
            id: entry
            required property int index
            readonly property var spec: page.rows[index]
            // Only this member: the row does not follow the others.
            readonly property bool value: page.appSetting ? page.appSetting[spec.member] === true : false
            width: ListView.view.width
            height: row.implicitHeight
            ListDivider { visible: entry.index > 0; width: parent.width; z: 1 }
            ListItem {
                id: row
                objectName: "row_" + entry.spec.member
                width: parent.width
                title: Texts.get(entry.spec.title)
                subtitle: Texts.get(entry.spec.desc)
                contentPadding: ({left: 16, right: 8, top: 0, bottom: 0})
                delegate: SwitchDelegate {
                    value: entry.value
                    onChanged: function(v) { page.setMember(entry.spec.member, v) }
                }
            }
        }
    }
}
