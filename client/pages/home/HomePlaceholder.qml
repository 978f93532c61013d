// The page of a navigation item whose screen is not there yet: its icon and caption.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Rectangle {
    property string label: ""
    property string icon: ""
    objectName: "placeholder_" + label
    color: Theme.colors.surface
    Column {
        anchors.centerIn: parent
        spacing: 12
        Icon { anchors.horizontalCenter: parent.horizontalCenter; name: parent.parent.icon; size: 48; color: Theme.colors.onSurfaceVariant }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Texts.get(parent.parent.label)
            font: Theme.fonts.titleLarge
            color: Theme.colors.onSurface
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: Texts.get("comingLater")
            font: Theme.fonts.bodyMedium
            color: Theme.colors.onSurfaceVariant
        }
    }
}
