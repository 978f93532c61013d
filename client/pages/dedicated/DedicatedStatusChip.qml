// A machine's status as a pill: the status view's icon and text in its tone's colours; the
// compact chip is smaller. One accessibility node named by the status text.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

Rectangle {
    id: chip
    // {tone, icon, text}
    property var view: ({ tone: "normal", icon: "", text: "" })
    property bool compact: false
    readonly property string tone: view ? view.tone : "normal"
    readonly property var pair: DedicatedTones.colors(Theme.colors, tone)
    readonly property string text: view ? view.text : ""
    implicitWidth: row.implicitWidth + (compact ? 12 : 16)
    implicitHeight: row.implicitHeight + (compact ? 4 : 8)
    radius: height / 2
    color: pair.background
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: chip.view ? chip.view.icon : ""
            size: chip.compact ? 13 : 14
            color: chip.pair.foreground
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: chip.text
            textFormat: Text.PlainText
            font: DedicatedTones.weighted(Theme.fonts.labelSmall, Font.Bold)
            color: chip.pair.foreground
            Accessible.ignored: true
        }
    }
}
