// A row that opens `page`: grown out of the row in the mobile view, otherwise pushed as a
// full page. `changed(value)` gets the value the page closes with (undefined without one).
import QtQuick

Delegate {
    _kind: "open"
    property Component page: null
    property var maxWidth: null
    property bool blur: true
    signal changed(var value)
}
