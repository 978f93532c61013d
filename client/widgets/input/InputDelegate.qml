// A row that opens an InputDialog; `changed` gets the text, or undefined after a dismissal.
import QtQuick

Delegate {
    _kind: "input"
    property string title
    property string value
    property var suffixText: null
    property var validator: null
    property var resetValue: null
    signal changed(var value)
}
