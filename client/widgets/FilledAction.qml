// A filled button of a dialog's or a sheet's actions: the label in the on-primary colour on
// the primary colour, and a ring outside the button while it has keyboard focus.
import QtQuick
import QtQuick.Controls
import Zup.Theme

AbstractButton {
    id: button
    property real minimumWidth: 64
    implicitHeight: 40
    implicitWidth: Math.max(minimumWidth, label.implicitWidth + 48)
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    contentItem: Label {
        id: label
        text: button.text
        font: Theme.fonts.labelLarge
        color: button.enabled ? Theme.colors.onPrimary : Theme.withAlpha(Theme.colors.onSurface, 97)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: height / 2
        color: !button.enabled ? Theme.withAlpha(Theme.colors.onSurface, 31)
             : button.pressed ? Qt.tint(Theme.colors.primary, Theme.withAlpha(Theme.colors.onPrimary, 31))
             : button.hovered ? Qt.tint(Theme.colors.primary, Theme.withAlpha(Theme.colors.onPrimary, 20))
             : Theme.colors.primary
        Rectangle {
            objectName: "focusRing"
            anchors.fill: parent
            anchors.margins: -4
            radius: height / 2
            color: "transparent"
            border.width: 2
            border.color: Theme.colors.secondary
            visible: button.visualFocus
        }
    }
}
