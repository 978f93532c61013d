// The wide button of the account forms, 48 high: its label (and an optional trailing
// icon), or a small progress indicator while `busy`, when it cannot be pressed.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme

Button {
    id: button
    property string label
    property string trailingIcon
    property bool busy: false
    height: 48
    highlighted: true
    // Flat, in the filled-button manner of Material 3 (no drop shadow).
    Material.elevation: 0
    enabled: !busy
    Accessible.name: label
    contentItem: Item {
        implicitHeight: 24
        BusyIndicator {
            anchors.centerIn: parent
            width: 28
            height: 28
            running: button.busy
            visible: button.busy
        }
        Row {
            anchors.centerIn: parent
            spacing: 8
            visible: !button.busy
            Label {
                text: button.label
                textFormat: Text.PlainText
                font: Theme.fonts.labelLarge
                color: Theme.colors.onPrimary
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                visible: button.trailingIcon.length > 0
                text: button.trailingIcon
                font.family: "Material Icons"
                font.pixelSize: 20
                color: Theme.colors.onPrimary
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
