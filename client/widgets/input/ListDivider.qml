// A hairline between two rows that takes no height of its own.
import QtQuick
import Zup.Theme

Item {
    id: divider
    property real indent: 0
    property real endIndent: 0
    implicitHeight: 0
    Rectangle {
        x: divider.indent
        width: divider.width - divider.indent - divider.endIndent
        height: 1
        y: -0.5
        color: divider.Theme.colors.outlineVariant
    }
}
