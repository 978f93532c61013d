// One navigation destination: the icon in a pill that is filled while selected, the caption below.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Item {
    id: button
    property string label
    property string icon
    property bool selected: false
    signal tapped()
    objectName: "nav_" + label
    implicitWidth: 88
    implicitHeight: 56
    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 4
        width: 56
        height: 32
        radius: 16
        color: button.selected ? Theme.colors.secondaryContainer : "transparent"
        Icon {
            anchors.centerIn: parent
            name: button.icon
            color: button.selected ? Theme.colors.onSecondaryContainer : Theme.colors.onSurfaceVariant
        }
    }
    Label {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 38
        text: Texts.get(button.label)
        font: Theme.fonts.labelMedium
        color: button.selected ? Theme.colors.onSurface : Theme.colors.onSurfaceVariant
    }
    TapHandler { onTapped: button.tapped() }
}
