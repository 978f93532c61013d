// The interactive scroll bar of the client's lists: 6 thick with fully rounded ends; the
// thumb can be dragged. `alwaysShown` keeps thumb and track visible.
import QtQuick
import QtQuick.Controls
import Zup.Theme

ScrollBar {
    id: bar
    property bool alwaysShown: false
    interactive: true
    policy: alwaysShown ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    padding: 2
    contentItem: Rectangle {
        implicitWidth: 6
        implicitHeight: 6
        radius: 6
        color: Theme.withAlpha(Theme.colors.onSurfaceVariant, bar.pressed ? 204 : 128)
        opacity: bar.policy === ScrollBar.AlwaysOn || bar.active ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 150 } }
    }
    background: Rectangle {
        implicitWidth: 10
        implicitHeight: 10
        radius: 6
        visible: bar.alwaysShown
        color: Theme.withAlpha(Theme.colors.onSurfaceVariant, 26)
    }
}
