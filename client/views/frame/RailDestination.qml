// One destination of the side rail: the icon in a pill that is filled while selected, the
// caption below it when labels are shown. The user-information destination's icon carries the
// support chat's unread dot.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Support

AbstractButton {
    id: button
    property string label
    property string iconName
    property bool selected: false
    property bool showLabel: false
    signal tapped()
    objectName: "nav_" + label
    implicitWidth: 80
    implicitHeight: showLabel ? 60 : 48
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: Texts.get(label)
    // Beside the rail, level with the destination: above or below it would cover the
    // neighbouring destination's icon.
    Loader {
        active: button.hovered && !button.showLabel
        sourceComponent: ToolTip {
            parent: button
            text: Texts.get(button.label)
            delay: 600
            visible: true
            x: button.width + 4
            y: (button.height - height) / 2
        }
    }
    background: Item {}
    contentItem: Item {
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 4
            width: 56
            height: 32
            radius: 16
            color: button.selected ? Theme.colors.secondaryContainer
                 : button.hovered ? Theme.withAlpha(Theme.colors.onSurface, 20) : "transparent"
            border.width: button.visualFocus ? 2 : 0
            border.color: Theme.colors.secondary
            SupportUnreadBadge {
                anchors.centerIn: parent
                unread: button.label === "userInfo" && SupportUnread.unread
                Icon {
                    name: button.iconName
                    color: button.selected ? Theme.colors.onSecondaryContainer : Theme.colors.onSurfaceVariant
                }
            }
        }
        Label {
            visible: button.showLabel
            anchors.horizontalCenter: parent.horizontalCenter
            y: 40
            width: parent.width - 4
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            text: Texts.get(button.label)
            font: Theme.fonts.labelLarge
            // The rail is 80 wide: a longer caption ("Dashboard", "User centre") shrinks
            // before it is cut.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 10
            color: Theme.colors.onSurface
        }
    }
    onClicked: tapped()
}
