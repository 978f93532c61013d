// The add and edit dialog of the input pages: a value field, after a key field when
// `keyField` is given. Each field's own validator runs before the empty check. Confirm
// closes with the text, or {key, value}, exactly as typed.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

CommonDialog {
    id: dialog
    // {label, value, validator}
    property var keyField: null
    property var valueField: ({label: Texts.get("value"), value: ""})
    readonly property Item keyInput: keyLoader.item
    readonly property alias valueInput: valueInputField

    function keyValidator(v) {
        if (keyField && keyField.validator) {
            var e = keyField.validator(v)
            if (e) return e
        }
        return v.length > 0 ? "" : Texts.get("emptyTip", [Texts.get("key")])
    }
    function valueValidator(v) {
        if (valueField && valueField.validator) {
            var e = valueField.validator(v)
            if (e) return e
        }
        return v.length > 0 ? "" : Texts.get("emptyTip", [Texts.get("value")])
    }
    function submit() {
        var ok = true
        if (keyInput && !keyInput.validate()) ok = false
        if (!valueInputField.validate()) ok = false
        if (!ok) return
        if (keyInput) close({key: keyInput.text, value: valueInputField.text})
        else close(valueInputField.text)
    }

    Column {
        width: dialog.bodyWidth
        spacing: 16
        Loader {
            id: keyLoader
            width: parent.width
            active: dialog.keyField !== null && dialog.keyField !== undefined
            visible: active
            sourceComponent: OutlinedField {
                width: parent ? parent.width : 0
                text: dialog.keyField.value || ""
                labelText: dialog.keyField.label || ""
                maxLines: 3
                validator: dialog.keyValidator
                onSubmitted: valueInputField.input.forceActiveFocus()
            }
        }
        OutlinedField {
            id: valueInputField
            width: parent.width
            text: dialog.valueField.value || ""
            labelText: dialog.valueField.label || ""
            maxLines: 3
            validator: dialog.valueValidator
            onSubmitted: dialog.submit()
        }
    }
    actions: [
        TextAction { objectName: "confirm"; text: Texts.get("confirm"); onClicked: dialog.submit() }
    ]
    Component.onCompleted: (keyInput ? keyInput.input : valueInputField.input).forceActiveFocus()
}
