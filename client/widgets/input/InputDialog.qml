// One validated text field. Reset shows when `resetValue` differs from the text as the
// dialog opens (decided once) and closes with `resetValue` without validating; Submit and
// Enter validate and close with the text exactly as typed.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

CommonDialog {
    id: dialog
    property string value
    property var suffixText: null
    property var labelText: null
    property var resetValue: null
    property var hintText: null
    property var validator: null
    readonly property alias field: textField
    readonly property bool showsReset: _showsReset
    property bool _showsReset: false

    function handleUpdate() {
        if (!textField.validate()) return
        close(textField.text)
    }
    function handleReset() { close(resetValue) }

    Component.onCompleted: {
        _showsReset = resetValue !== null && resetValue !== undefined && String(resetValue) !== textField.text
        textField.input.forceActiveFocus()
        textField.input.cursorPosition = textField.text.length
    }

    OutlinedField {
        id: textField
        width: dialog.bodyWidth
        text: dialog.value
        labelText: dialog.labelText || ""
        hintText: dialog.hintText || ""
        suffixText: dialog.suffixText || ""
        validator: dialog.validator
        onSubmitted: dialog.handleUpdate()
    }
    actions: [
        TextAction { objectName: "reset"; text: Texts.get("reset"); visible: dialog._showsReset; onClicked: dialog.handleReset() },
        TextAction { objectName: "submit"; text: Texts.get("submit"); onClicked: dialog.handleUpdate() }
    ]
}
