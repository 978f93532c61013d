// The page of a navigation item whose screen comes later: its caption and icon.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Item {
    id: page
    property string label: ""
    property string icon: ""
    property string title: Texts.get(label)
    Column {
        anchors.centerIn: parent
        spacing: 12
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: page.icon
            size: 48
            color: Theme.colors.onSurfaceVariant
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: page.title
            font: Theme.fonts.titleLarge
            color: Theme.colors.onSurface
        }
    }
}
