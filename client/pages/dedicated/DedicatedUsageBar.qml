// A machine's traffic: a bar of the used share in its tone's colour (error at danger,
// tertiary at warning, primary otherwise) and, with the label, the amounts at its right
// (bold unless normal). Without the label the amounts are the bar's accessible name.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Dedicated

RowLayout {
    id: usage
    // {ratio, tone, text}
    property var value: ({ ratio: 0, tone: "normal", text: "" })
    property bool compact: false
    property bool showLabel: true
    readonly property string tone: value ? value.tone : "normal"
    readonly property color barColor: DedicatedTones.usageColor(Theme.colors, tone)
    readonly property alias label: amounts
    spacing: 12

    Rectangle {
        id: track
        objectName: "dedicated-usage-track"
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        implicitHeight: usage.compact ? 6 : 8
        radius: height / 2
        color: Theme.colors.surfaceContainerHighest
        Accessible.role: Accessible.ProgressBar
        Accessible.name: usage.showLabel ? "" : amounts.text
        Accessible.ignored: usage.showLabel
        Rectangle {
            objectName: "dedicated-usage-fill"
            width: parent.width * Math.max(0, Math.min(1, usage.value ? usage.value.ratio : 0))
            height: parent.height
            radius: height / 2
            color: usage.barColor
        }
    }
    Label {
        id: amounts
        objectName: "dedicated-usage-text"
        visible: usage.showLabel
        text: usage.value ? usage.value.text : ""
        font: DedicatedTones.weighted(Theme.fonts.bodySmall, usage.tone === "normal" ? Font.Medium : Font.Bold)
        color: usage.tone === "normal" ? Theme.colors.onSurfaceVariant : usage.barColor
    }
}
