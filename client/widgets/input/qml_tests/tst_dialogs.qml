import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Input

// The input, options and add dialogs: what they close with, validation, Reset, keys.
TestCase {
    id: test
    name: "InputDialogs"
    when: windowShown

    Component { id: windowComponent; InputWindow {} }
    Component { id: inputDialog; InputDialog {} }
    Component { id: optionsDialog; OptionsDialog {} }
    Component { id: addDialog; AddDialog {} }

    property var result: "pending"
    property var windows: []
    // Dialogs left open close before their window goes, so no pop-up outlives it.
    function cleanup() {
        for (var i = 0; i < windows.length; ++i) {
            var host = windows[i].root.dialogs
            while (host.openCount > 0) {
                var top = host.topDialog()
                top.close(undefined)
                tryCompare(host, "openCount", 0)
            }
        }
        windows = []
    }
    function numberTip(v) { return /^[0-9]+$/.test(v) ? "" : Texts.get("numberTip", ["Delay"]) }

    function open(component, properties) {
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        windows = windows.concat([win])
        result = "pending"
        win.root.showCommonDialog(component, {properties: properties}).then(function(v) { test.result = v })
        tryCompare(win.root.dialogs, "openCount", 1)
        var dialog = win.root.dialogs.topDialog()
        tryCompare(dialog.parent.parent, "opacity", 1)
        return {win: win, dialog: dialog}
    }
    function typeInto(field, text) {
        field.input.forceActiveFocus()
        field.input.selectAll()
        if (text.length === 0) { keyClick(Qt.Key_Delete); return }
        for (var i = 0; i < text.length; ++i) keyClick(text[i])
    }

    function test_reset_decided_at_open_data() {
        return [
            {tag: "value equal to the reset value: Submit only", value: "30", reset: true, shown: false},
            {tag: "another value: Reset and Submit", value: "45", reset: true, shown: true},
            {tag: "no reset value: Submit only", value: "45", reset: false, shown: false},
        ]
    }
    function test_reset_decided_at_open(data) {
        var s = open(inputDialog, {title: "Delay", value: data.value, resetValue: data.reset ? "30" : null, validator: numberTip})
        var reset = s.win.find(s.dialog, "reset")
        compare(reset.visible, data.shown)
        verify(s.win.find(s.dialog, "submit").visible)
        if (!data.shown) return
        // Typing the reset value does not hide Reset: it is decided once.
        typeInto(s.dialog.field, "30")
        verify(reset.visible)
        // Reset closes with the reset value over text the validator rejects.
        typeInto(s.dialog.field, "x1")
        compare(s.dialog.field.errorText, "Delay must be a number")
        mouseClick(reset)
        tryCompare(test, "result", "30")
        tryCompare(s.win.root.dialogs, "openCount", 0)
    }

    function test_submit_and_enter_validate_data() {
        return [{tag: "Submit", how: "submit"}, {tag: "Enter", how: "enter"}, {tag: "keypad Enter", how: "keypad"}]
    }
    function test_submit_and_enter_validate(data) {
        var s = open(inputDialog, {title: "Delay", value: "", validator: numberTip})
        var press = function() {
            if (data.how === "submit") mouseClick(s.win.find(s.dialog, "submit"))
            else if (data.how === "enter") { s.dialog.field.input.forceActiveFocus(); keyClick(Qt.Key_Return) }
            else { s.dialog.field.input.forceActiveFocus(); keyClick(Qt.Key_Enter) }
        }
        typeInto(s.dialog.field, "12a")
        press()
        wait(0)
        compare(result, "pending", "an invalid text keeps the dialog open")
        compare(s.win.root.dialogs.openCount, 1)
        var error = s.win.find(s.dialog, "error")
        verify(error.visible)
        compare(error.text, "Delay must be a number")
        compare(s.dialog.field.text, "12a", "Enter does not break the line")
        typeInto(s.dialog.field, "120")
        verify(!error.visible, "the message goes once the text is valid")
        press()
        tryCompare(test, "result", "120")
    }

    function test_text_is_not_trimmed() {
        var s = open(inputDialog, {title: "Name", value: "  spaced  "})
        mouseClick(s.win.find(s.dialog, "submit"))
        tryCompare(test, "result", "  spaced  ")
    }

    function test_dialog_focus_order() {
        var s = open(inputDialog, {title: "Delay", value: "45", resetValue: "30"})
        verify(s.dialog.field.input.activeFocus, "the field has focus when the dialog opens")
        keyClick(Qt.Key_Tab)
        compare(s.win.activeFocusItem.objectName, "reset")
        keyClick(Qt.Key_Tab)
        compare(s.win.activeFocusItem.objectName, "submit")
        keyClick(Qt.Key_Space)
        tryCompare(test, "result", "45")
    }

    function test_options_dialog_scrolls_to_the_current_row() {
        var options = []
        for (var i = 0; i < 40; ++i) options.push("option " + i)
        var s = open(optionsDialog, {title: "Long", options: options, value: "option 25"})
        var box = s.dialog.bodyBox
        verify(box.contentHeight > box.height)
        tryVerify(function() { return box.contentY > 0 })
        var rows = s.win.findAll(s.dialog, "listItemRow")
        compare(rows.length, 40)
        var y = rows[25].mapToItem(box, 0, 0).y
        verify(y >= -0.5 && y + rows[25].height <= box.height + 0.5, "row 25 is in view: " + y)
        // With the current value near the end the body scrolls as far as it can.
        var t = open(optionsDialog, {title: "Long", options: options, value: "option 39"})
        var box2 = t.dialog.bodyBox
        tryCompare(box2, "contentY", box2.contentHeight - box2.height)
    }

    function test_add_dialog_messages_and_results_data() {
        return [
            {tag: "empty key and value", key: true, keyText: "", valueText: "",
             keyError: "Key cannot be empty", valueError: "Value cannot be empty", want: "pending"},
            {tag: "empty value only", key: true, keyText: "k", valueText: "", keyError: "",
             valueError: "Value cannot be empty", want: "pending"},
            {tag: "key and value as typed", key: true, keyText: " k ", valueText: "v ", keyError: "",
             valueError: "", want: {key: " k ", value: "v "}},
            {tag: "the own validator before the empty check", key: true, keyText: "taken", valueText: "v",
             keyError: "Current Key already exists", valueError: "", want: "pending"},
            {tag: "value only: a plain text", key: false, valueText: "a", valueError: "", want: "a"},
            {tag: "value only, empty", key: false, valueText: "", valueError: "Value cannot be empty", want: "pending"},
        ]
    }
    function test_add_dialog_messages_and_results(data) {
        var taken = function(v) { return v === "taken" ? Texts.get("existsTip", [Texts.get("key")]) : "" }
        var props = {title: "Add", valueField: {label: Texts.get("value"), value: ""}}
        if (data.key) props.keyField = {label: Texts.get("key"), value: "", validator: taken}
        var s = open(addDialog, props)
        if (data.key) typeInto(s.dialog.keyInput, data.keyText)
        typeInto(s.dialog.valueInput, data.valueText)
        mouseClick(s.win.find(s.dialog, "confirm"))
        wait(0)
        if (data.key) compare(s.dialog.keyInput.errorText, data.keyError)
        if (data.want === "pending") {
            compare(s.dialog.valueInput.errorText, data.valueError)
            compare(result, "pending", "Confirm does nothing")
            compare(s.win.root.dialogs.openCount, 1)
        } else {
            tryVerify(function() { return test.result !== "pending" })
            compare(result, data.want)
        }
    }

    function test_add_dialog_focus_order() {
        var s = open(addDialog, {title: "Add", keyField: {label: "Key", value: ""}, valueField: {label: "Value", value: ""}})
        verify(s.dialog.keyInput.input.activeFocus)
        keyClick(Qt.Key_Tab)
        verify(s.dialog.valueInput.input.activeFocus)
        keyClick(Qt.Key_Tab)
        compare(s.win.activeFocusItem.objectName, "confirm")
    }
}
