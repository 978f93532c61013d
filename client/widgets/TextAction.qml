// A text button of a dialog's or a sheet's actions.
import QtQuick
import QtQuick.Controls
import Zup.Theme

AbstractButton {
    id: button
    implicitHeight: 40
    implicitWidth: Math.max(64, label.implicitWidth + 24)
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    contentItem: Label {
        id: label
        text: button.text
        font: Theme.fonts.labelLarge
        color: Theme.colors.primary
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 20
        color: button.pressed ? Theme.withAlpha(Theme.colors.primary, 31)
             : button.hovered ? Theme.withAlpha(Theme.colors.primary, 20) : "transparent"
        border.width: button.visualFocus ? 2 : 0
        border.color: Theme.colors.secondary
    }
}
