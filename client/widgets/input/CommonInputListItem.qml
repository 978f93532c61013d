// One row of a grouped input list: a run of rows reads as one rounded group. The shape
// rounds the top corners (24) only on the first row and the bottom corners only on the
// last (Qt Quick's Rectangle has one radius for all four, so it is a Shape path); a
// divider indented 14 separates it from the next. The dragged copy (`isDecorator`) has
// no rounding, no divider and takes no taps.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import Zup.Theme
import Zup.Display

AbstractButton {
    id: row
    property bool isDecorator: false
    property bool isFirst: false
    property bool isLast: false
    property string title
    property string subtitle
    property Component trailing: null
    property bool isSelected: false
    property var pressAction: null
    readonly property real topRadius: !isDecorator && isFirst ? 24 : 0
    readonly property real bottomRadius: !isDecorator && isLast ? 24 : 0
    readonly property bool hasDivider: !isDecorator && !isLast
    readonly property color fillColor: CardStyle.background(Theme.colors, "filled", isSelected)

    enabled: !isDecorator
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    padding: 0
    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: subtitle
    Accessible.selectable: true
    Accessible.selected: isSelected
    onClicked: if (pressAction) pressAction()
    Keys.onReturnPressed: if (pressAction) pressAction()
    Keys.onEnterPressed: if (pressAction) pressAction()
    implicitWidth: 320
    implicitHeight: Math.max(content.implicitHeight + 28, 56)

    background: Shape {
        id: outline
        objectName: "outline"
        antialiasing: true
        ShapePath {
            id: path
            strokeWidth: -1
            fillColor: row.fillColor
            readonly property real w: row.width
            readonly property real h: row.height
            readonly property real t: row.topRadius
            readonly property real b: row.bottomRadius
            startX: t; startY: 0
            PathLine { x: path.w - path.t; y: 0 }
            PathArc { x: path.w; y: path.t; radiusX: path.t; radiusY: path.t }
            PathLine { x: path.w; y: path.h - path.b }
            PathArc { x: path.w - path.b; y: path.h; radiusX: path.b; radiusY: path.b }
            PathLine { x: path.b; y: path.h }
            PathArc { x: 0; y: path.h - path.b; radiusX: path.b; radiusY: path.b }
            PathLine { x: 0; y: path.t }
            PathArc { x: path.t; y: 0; radiusX: path.t; radiusY: path.t }
        }
        ShapePath {
            strokeWidth: row.visualFocus ? 2 : -1
            strokeColor: row.Theme.colors.secondary
            fillColor: row.pressed ? Qt.rgba(0, 0, 0, 0.08) : row.hovered ? Qt.rgba(0, 0, 0, 0.04) : "transparent"
            startX: path.t; startY: 0
            PathLine { x: path.w - path.t; y: 0 }
            PathArc { x: path.w; y: path.t; radiusX: path.t; radiusY: path.t }
            PathLine { x: path.w; y: path.h - path.b }
            PathArc { x: path.w - path.b; y: path.h; radiusX: path.b; radiusY: path.b }
            PathLine { x: path.b; y: path.h }
            PathArc { x: 0; y: path.h - path.b; radiusX: path.b; radiusY: path.b }
            PathLine { x: 0; y: path.t }
            PathArc { x: path.t; y: 0; radiusX: path.t; radiusY: path.t }
        }
    }
    contentItem: Item {
        RowLayout {
            id: content
            x: 16
            width: parent.width - 32
            anchors.verticalCenter: parent.verticalCenter
            spacing: 16
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: row.title
                    elide: Text.ElideRight
                    font: row.Theme.fonts.bodyLarge
                    color: CardStyle.foreground(row.Theme.colors, "filled", row.isSelected)
                }
                Label {
                    Layout.fillWidth: true
                    visible: row.subtitle.length > 0
                    text: row.subtitle
                    elide: Text.ElideRight
                    font: row.Theme.fonts.bodyMedium
                    color: row.Theme.colors.onSurfaceVariant
                }
            }
            Loader { sourceComponent: row.trailing; Layout.alignment: Qt.AlignVCenter }
        }
        ListDivider {
            objectName: "divider"
            visible: row.hasDivider
            width: parent.width
            // Inside the row's own area: the next row's background would cover it below.
            y: parent.height - 0.5
            indent: 14
            endIndent: 14
        }
    }
}
