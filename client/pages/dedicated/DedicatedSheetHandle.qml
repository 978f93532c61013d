// The 48-high band at the top of a dedicated sheet with its centred 32 × 4 handle; a vertical
// drag on it moves the sheet (nothing while the sheet is busy).
import QtQuick
import Zup.Theme
import Zup.Dedicated

Item {
    id: band
    objectName: "dedicated-sheet-handle"
    property var sheet: null
    property bool busy: false
    width: parent ? parent.width : 0
    height: 48
    Rectangle {
        anchors.centerIn: parent
        width: 32
        height: 4
        radius: 2
        color: DedicatedTones.alpha(Theme.colors.onSurfaceVariant, band.busy ? 0.38 : 0.4)
    }
    MouseArea {
        anchors.fill: parent
        preventStealing: true
        property real lastY: 0
        onPressed: function(m) { lastY = mapToItem(null, m.x, m.y).y }
        onPositionChanged: function(m) {
            var y = mapToItem(null, m.x, m.y).y
            if (band.sheet && !band.busy) band.sheet.dragBy(y - lastY)
            lastY = y
        }
        onReleased: if (band.sheet) band.sheet.dragEnded()
        onCanceled: if (band.sheet) band.sheet.dragEnded()
    }
}
