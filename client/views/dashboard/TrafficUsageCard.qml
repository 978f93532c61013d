// The totals since the proxy started: a two-part donut, a legend when there is room, and
// the upload and download figures.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Display
import Zup.Input
import Zup.Dashboard

TileFrame {
    id: card
    objectName: "trafficUsageCard"
    property var total: ({up: 0, down: 0})
    rows: 2
    label: Texts.get("trafficUsage")
    iconName: "data_saver_off"
    readonly property bool darkScheme: Theme.colors.surface.hslLightness < 0.5
    // The containers blended 30 % and 20 % towards black (towards white when dark).
    readonly property color upColor: Qt.tint(Theme.colors.primaryContainer, card.darkScheme ? "#4DFFFFFF" : "#4D000000")
    readonly property color downColor: Qt.tint(Theme.colors.secondaryContainer, card.darkScheme ? "#33FFFFFF" : "#33000000")
    readonly property var upText: DashboardLogic.traffic(total.up || 0)
    readonly property var downText: DashboardLogic.traffic(total.down || 0)

    Item {
        anchors.fill: parent
        anchors.leftMargin: Theme.ap(16)
        anchors.rightMargin: Theme.ap(16)
        anchors.bottomMargin: Theme.ap(16)
        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.topMargin: 12
                Layout.bottomMargin: 12
                spacing: 8
                DonutChart {
                    objectName: "trafficDonut"
                    Layout.fillHeight: true
                    Layout.preferredWidth: height
                    duration: 300
                    segments: [{value: (card.total.up || 0) + 1, color: card.upColor},
                               {value: (card.total.down || 0) + 1, color: card.downColor}]
                }
                Item {
                    id: legendBox
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    readonly property real need: Math.max(Theme.measure.computeTextSize(Texts.get("upload"), "bodySmall").width,
                                                          Theme.measure.computeTextSize(Texts.get("download"), "bodySmall").width) + 24
                    Column {
                        objectName: "trafficLegend"
                        visible: legendBox.width >= legendBox.need
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Repeater {
                            model: [{text: Texts.get("upload"), color: card.upColor}, {text: Texts.get("download"), color: card.downColor}]
                            Row {
                                spacing: 4
                                Rectangle { width: 20; height: 8; radius: 3; color: modelData.color; anchors.verticalCenter: parent.verticalCenter }
                                Label { text: modelData.text; font: Theme.fonts.bodySmall; color: Theme.colors.onSurface; elide: Text.ElideRight }
                            }
                        }
                    }
                }
            }
            Repeater {
                model: [{icon: "arrow_upward", color: card.upColor, t: card.upText, name: "upFigure"},
                        {icon: "arrow_downward", color: card.downColor, t: card.downText, name: "downFigure"}]
                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: index === 1 ? 8 : 0
                    spacing: 8
                    Icon { name: modelData.icon; size: 14; color: modelData.color }
                    Label {
                        objectName: modelData.name
                        Layout.fillWidth: true
                        text: modelData.t.value
                        font: Theme.fonts.bodySmall
                        color: Theme.colors.onSurface
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: modelData.name + "Unit"
                        text: modelData.t.unit
                        font: Theme.fonts.bodySmall
                        color: Theme.withAlpha(Theme.colors.onSurface, 153)
                    }
                }
            }
        }
    }
}
