// The body of a reminder: an icon in a rounded tile beside the lines (above them, centred,
// on a narrow window).
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Item {
    id: body
    property bool narrow: false
    property string icon: "warning"
    property color tileColor: Theme.colors.secondaryContainer
    property color iconColor: Theme.colors.onSecondaryContainer
    default property alias lines: column.data
    width: parent ? parent.width : 0
    // The font of a type-scale style at weight 600.
    function semibold(f) {
        var o = {family: f.family, weight: Font.DemiBold}
        if (f.pixelSize > 0) o.pixelSize = f.pixelSize
        else o.pointSize = f.pointSize
        return Qt.font(o)
    }
    implicitHeight: narrow ? tile.height + 12 + column.implicitHeight : Math.max(tile.height, column.implicitHeight)

    Rectangle {
        id: tile
        readonly property real iconSize: body.narrow ? 32 : 40
        readonly property real margin: body.narrow ? 10 : 14
        width: iconSize + 2 * margin
        height: width
        radius: 12
        x: body.narrow ? (body.width - width) / 2 : 0
        color: body.tileColor
        Icon { anchors.centerIn: parent; name: body.icon; size: tile.iconSize; color: body.iconColor }
    }
    Column {
        id: column
        x: body.narrow ? 0 : tile.width + 16
        y: body.narrow ? tile.height + 12 : 0
        width: body.narrow ? body.width : body.width - tile.width - 16
        spacing: 4
    }
}
