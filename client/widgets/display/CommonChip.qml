// A keyword chip with a delete button ("delete") or a chip that acts when pressed
// ("action"). Focusable; Enter and Space act.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

AbstractButton {
    id: chip
    property string label: ""
    // The tap action (`onPressed`; the name is taken by the button's pressed signal).
    property var pressAction: null
    // "delete" or "action"
    property string type: "action"
    // An icon name, or "" for none.
    property string avatar: ""
    readonly property alias deleteButton: deleteButton

    text: label
    Accessible.name: label
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    leftPadding: avatar !== "" ? 4 : 8
    rightPadding: type === "delete" ? 2 : 8
    implicitHeight: 32
    implicitWidth: row.implicitWidth + leftPadding + rightPadding
    function act() { if (pressAction) pressAction() }
    onClicked: if (type === "action") act()
    Keys.onReturnPressed: act()
    Keys.onEnterPressed: act()
    Keys.onSpacePressed: act()
    Keys.onDeletePressed: if (type === "delete") act()

    background: Rectangle {
        radius: 8
        antialiasing: true
        color: chip.down ? chip.Theme.withAlpha(chip.Theme.colors.onSurfaceVariant, 30)
               : (chip.hovered || chip.visualFocus) ? chip.Theme.withAlpha(chip.Theme.colors.onSurfaceVariant, 20)
               : "transparent"
        border.width: 1
        border.color: chip.visualFocus ? chip.Theme.colors.primary : chip.Theme.colors.outlineVariant
    }
    contentItem: Item {
        Row {
            id: row
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0
            Icon {
                visible: chip.avatar !== ""
                name: chip.avatar; size: 18
                color: chip.Theme.colors.primary
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                leftPadding: 4; rightPadding: 4
                text: chip.label
                font: chip.Theme.fonts.labelLarge
                color: chip.Theme.colors.onSurfaceVariant
                anchors.verticalCenter: parent.verticalCenter
            }
            ToolButton {
                id: deleteButton
                visible: chip.type === "delete"
                implicitWidth: 24; implicitHeight: 24
                padding: 0
                focusPolicy: Qt.NoFocus
                contentItem: Icon { name: "close"; size: 16; color: chip.Theme.colors.onSurfaceVariant }
                onClicked: chip.act()
                Accessible.name: Texts.get("delete") + " " + chip.label
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
