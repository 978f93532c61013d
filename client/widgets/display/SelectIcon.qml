// The round check mark of a selected item.
import QtQuick
import Zup.Theme
import Zup.Widgets

Rectangle {
    implicitWidth: 24
    implicitHeight: 24
    radius: width / 2
    color: Theme.colors.inversePrimary
    Behavior on color { ColorAnimation { duration: 200 } }
    Icon { anchors.centerIn: parent; name: "check"; size: 16; color: Theme.colors.onSurface }
}
