// The empty state: a picture and a bold label under it, centred a little above the middle.
// A long label wraps, centred.
import QtQuick
import Zup.Theme

Item {
    id: status
    property string label: ""
    property Component illustration: null
    readonly property alias labelItem: labelText
    readonly property Item illustrationItem: pic.item

    Column {
        id: column
        width: parent.width
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: -0.25 * Math.max(0, status.height - height) / 2
        spacing: 16
        Loader { id: pic; anchors.horizontalCenter: parent.horizontalCenter; sourceComponent: status.illustration }
        Text {
            id: labelText
            width: Math.min(implicitWidth, parent.width - 32)
            anchors.horizontalCenter: parent.horizontalCenter
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: status.label
            font.family: status.Theme.fonts.titleMedium.family
            font.pixelSize: status.Theme.fonts.titleMedium.pixelSize
            font.weight: 700
            color: status.Theme.colors.onSurface
            opacity: 0.8
        }
    }
}
