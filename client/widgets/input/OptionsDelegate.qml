// A row that opens an OptionsDialog; `changed` gets the chosen option, or undefined after a
// dismissal or a tap on the selected radio.
import QtQuick

Delegate {
    _kind: "options"
    property var options: []
    property string title
    property var value
    property var textBuilder: function(option) { return String(option) }
    signal changed(var value)
}
