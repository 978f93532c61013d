// A row whose leading part is a radio for `value` in the enclosing RadioGroup; a tap on the
// row calls `tapped`, a tap on the radio goes to the group.
import QtQuick

Delegate {
    _kind: "radio"
    property var value
    signal tapped()
}
