// A group of toggleable radios (Qt's are not): rows of RadioDelegates inside it show as
// selected when their value equals `value`; a tap on a radio reports its value through
// `changed`, or undefined when the selected radio is tapped again.
import QtQuick

Column {
    id: group
    readonly property bool isRadioGroup: true
    property var value
    signal changed(var value)
    function select(v) { changed(v === value ? undefined : v) }
}
