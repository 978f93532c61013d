// A theme scope holding the scheme generated from `primaryColor` (the system's colour when
// none) for the brightness and variant of the scope above; the content is themed by it.
import QtQuick
import Zup.Theme

Item {
    id: box
    property var primaryColor: null
    // Leave the theme settings' own primary colour out of the seed choice.
    property bool ignoreConfig: true
    default property alias content: holder.data
    readonly property color systemColor: palette.highlight
    readonly property color seed: primaryColor ? primaryColor : systemColor
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item {
        id: holder
        anchors.fill: parent
        Theme.seedColor: box.seed
    }
}
