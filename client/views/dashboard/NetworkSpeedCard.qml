// The transfer rate's recent history as a line chart, with the latest rates in the corner.
// A new sample changes the chart's points and the text, not the card.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Display
import Zup.Input
import Zup.Dashboard

TileFrame {
    id: card
    objectName: "networkSpeedCard"
    // [{up, down}], oldest first.
    property var traffics: []
    rows: 2
    label: Texts.get("networkSpeed")
    iconName: "speed"
    readonly property var points: {
        var out = [{x: 0, y: 0}, {x: 1, y: 0}]
        for (var i = 0; i < traffics.length; ++i) out.push({x: i + 2, y: (traffics[i].up || 0) + (traffics[i].down || 0)})
        return out
    }
    readonly property var last: traffics.length > 0 ? traffics[traffics.length - 1] : {up: 0, down: 0}
    readonly property string rateText: DashboardLogic.speedText(last.up || 0, last.down || 0)

    Item {
        anchors.fill: parent
        LineChart {
            objectName: "speedChart"
            anchors.fill: parent
            anchors.topMargin: 16
            color: Theme.colors.primary
            gradient: true
            duration: 0
            points: card.points
        }
        Label {
            objectName: "speedText"
            anchors.right: parent.right
            anchors.rightMargin: 16
            y: -20
            text: card.rateText
            font: Theme.fonts.bodySmall
            color: Theme.withAlpha(Theme.colors.onSurfaceVariant, 204)
        }
    }
}
