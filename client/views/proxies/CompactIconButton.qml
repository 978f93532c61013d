// A compact icon button of the proxies screens: padding 2, a tap area no larger than the
// button; tonal for the fold button. Children are drawn in place of the icon.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

AbstractButton {
    id: b
    required property string label
    property string iconName
    property real iconSize: 20
    property bool tonal: false
    default property alias extra: holder.data
    implicitWidth: iconSize + 4 + (tonal ? 8 : 0)
    implicitHeight: implicitWidth
    padding: 2
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: label
    ToolTip.text: label
    ToolTip.visible: hovered
    ToolTip.delay: 600
    background: Rectangle {
        radius: width / 2
        color: b.tonal ? b.Theme.colors.secondaryContainer
             : b.pressed ? b.Theme.withAlpha(b.Theme.colors.onSurfaceVariant, 31)
             : b.hovered ? b.Theme.withAlpha(b.Theme.colors.onSurfaceVariant, 20) : "transparent"
        border.width: b.visualFocus ? 2 : 0
        border.color: b.Theme.colors.secondary
    }
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            visible: b.iconName !== ""
            name: b.iconName
            size: b.iconSize
            color: b.enabled ? b.Theme.colors.onSurfaceVariant : b.Theme.withAlpha(b.Theme.colors.onSurfaceVariant, 97)
        }
        Item { id: holder; anchors.fill: parent }
    }
}
