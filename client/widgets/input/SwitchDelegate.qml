// A row with a trailing switch: a tap on the row reports the negated value, a tap on the
// switch its new value, never both.
import QtQuick

Delegate {
    _kind: "switch"
    property bool value: false
    signal changed(bool value)
}
