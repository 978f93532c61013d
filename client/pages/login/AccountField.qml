// A text field of the account forms: a leading icon of the Material icon font, the label
// as the field's placeholder, an optional eye button that shows or hides a password, and
// the field's message below it (set only when the form is submitted).
import QtQuick
import QtQuick.Controls
import Zup.Theme

Column {
    id: root
    property alias text: input.text
    property alias input: input
    property string label
    property string icon
    property string error
    property bool password: false
    property bool revealed: false
    signal accepted()
    spacing: 4

    TextField {
        id: input
        width: parent.width
        placeholderText: root.label
        leftPadding: 44
        rightPadding: root.password ? 48 : 12
        echoMode: root.password && !root.revealed ? TextInput.Password : TextInput.Normal
        onAccepted: root.accepted()
        Accessible.name: root.label

        Text {
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            text: root.icon
            font.family: "Material Icons"
            font.pixelSize: 22
            color: root.error.length > 0 ? Theme.colors.error : Theme.colors.onSurfaceVariant
            Accessible.ignored: true
        }
        ToolButton {
            objectName: "eyeButton"
            visible: root.password
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 44
            height: 44
            contentItem: Text {
                // The crossed eye while the text is hidden.
                text: root.revealed ? "visibility" : "visibility_off"
                font.family: "Material Icons"
                font.pixelSize: 22
                color: Theme.colors.onSurfaceVariant
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            onClicked: root.revealed = !root.revealed
            Accessible.name: Texts.get("togglePasswordVisibility")
        }
    }
    Label {
        objectName: "fieldError"
        width: parent.width
        visible: root.error.length > 0
        text: root.error
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        leftPadding: 12
        font: Theme.fonts.bodySmall
        color: Theme.colors.error
    }
}
