// Memory of the client and the core together, refreshed every 2 s; a press asks the core
// to collect its garbage.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Display
import Zup.Dashboard

TileFrame {
    id: card
    objectName: "memoryInfoCard"
    label: Texts.get("memoryInfo")
    iconName: "memory"
    readonly property alias source: memory
    readonly property var figure: DashboardLogic.traffic(memory.value)
    pressAction: function() { DashboardLogic.requestGc() }
    MemoryInfoSource { id: memory; active: true }
    Item {
        anchors.fill: parent
        anchors.leftMargin: Theme.ap(16)
        anchors.rightMargin: Theme.ap(16)
        anchors.bottomMargin: Theme.ap(16)
        Row {
            anchors.bottom: parent.bottom
            height: Theme.measure.bodyMediumHeight + 2
            spacing: 8
            Label {
                objectName: "memoryValue"
                text: card.figure.value
                font.pixelSize: Theme.fonts.bodyMedium.pixelSize + 1
                color: Theme.withAlpha(Theme.colors.onSurface, 204)
            }
            Label {
                objectName: "memoryUnit"
                text: card.figure.unit
                font.pixelSize: Theme.fonts.bodyMedium.pixelSize + 1
                color: Theme.withAlpha(Theme.colors.onSurface, 204)
            }
        }
    }
}
