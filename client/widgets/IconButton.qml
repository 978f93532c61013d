// A round icon button; `label` is what assistive technology reads, so every icon-only
// control says what it does.
import QtQuick
import QtQuick.Controls
import Zup.Theme

AbstractButton {
    id: button
    required property string label
    property string iconName
    property color iconColor: Theme.colors.onSurfaceVariant
    implicitWidth: 48
    implicitHeight: 48
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: label
    // What assistive technology reads, for tests and checks over a page.
    readonly property string accessibleName: Accessible.name
    // Above the button when the window has room there, else below it: a tip pushed back
    // into the window from above would lie over the button's neighbours (a title bar's).
    Loader {
        active: button.hovered && button.label.length > 0
        sourceComponent: ToolTip {
            parent: button
            text: button.label
            delay: 600
            visible: true
            x: (button.width - width) / 2
            onAboutToShow: {
                var top = button.mapToItem(null, 0, 0).y
                y = top >= implicitHeight + 8 ? -implicitHeight - 4 : button.height + 4
            }
        }
    }

    contentItem: Icon {
        name: button.iconName
        color: button.enabled ? button.iconColor : Theme.withAlpha(button.iconColor, 97)
    }
    background: Rectangle {
        implicitWidth: 40
        implicitHeight: 40
        width: 40
        height: 40
        anchors.centerIn: parent
        radius: 20
        color: button.pressed ? Theme.withAlpha(button.iconColor, 31)
             : button.hovered ? Theme.withAlpha(button.iconColor, 20) : "transparent"
        border.width: button.visualFocus ? 2 : 0
        border.color: Theme.colors.secondary
    }
}
