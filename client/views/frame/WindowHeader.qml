// The client's title bar, 40 high: a drag area (a press and move drags the window, a double
// click toggles maximised) and the pin, minimise, maximise and close buttons. The pin and
// maximise icons follow the window's state, whoever changed it.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Rectangle {
    id: header
    objectName: "windowHeader"
    property var control: null
    // The close button's action (handleBackOrExit).
    property var closeAction: null
    readonly property bool maximized: !!control && control.maximized
    readonly property bool pinned: !!control && control.pinned
    height: 40
    color: Theme.colors.surface
    Behavior on color { ColorAnimation { duration: 200 } }

    function toggleMaximize() {
        if (!control) return
        if (control.maximized) control.restore()
        else control.maximize()
    }
    function togglePin() {
        if (control) control.setPinned(!control.pinned)
    }

    Rectangle {
        id: dragArea
        objectName: "dragArea"
        anchors.fill: parent
        color: Theme.withAlpha(Theme.colors.secondary, 38)
        Label {
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            text: "Zup"
            font: Theme.fonts.titleSmall
            color: Theme.colors.onSurfaceVariant
        }
        MouseArea {
            anchors.fill: parent
            property point pressAt
            property bool moving: false
            onPressed: function(mouse) { pressAt = Qt.point(mouse.x, mouse.y); moving = false }
            onPositionChanged: function(mouse) {
                if (moving || !header.control) return
                if (Math.abs(mouse.x - pressAt.x) + Math.abs(mouse.y - pressAt.y) < 3) return
                moving = true
                header.control.startMove()
            }
            onDoubleClicked: header.toggleMaximize()
        }
    }
    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        IconButton {
            objectName: "pinButton"
            width: 40; height: 40
            label: Texts.get(header.pinned ? "unpinWindow" : "pinWindow")
            iconName: "push_pin"
            contentItem: Icon {
                name: "push_pin"
                size: 20
                // Upright in the primary colour while pinned, tilted otherwise.
                color: header.pinned ? Theme.colors.primary : Theme.colors.onSurfaceVariant
                rotation: header.pinned ? 0 : 45
            }
            onClicked: header.togglePin()
        }
        IconButton {
            objectName: "minimizeButton"
            width: 40; height: 40
            label: Texts.get("minimizeWindow")
            iconName: "remove"
            onClicked: if (header.control) header.control.minimize()
        }
        IconButton {
            objectName: "maximizeButton"
            width: 40; height: 40
            label: Texts.get(header.maximized ? "restoreWindow" : "maximizeWindow")
            iconName: header.maximized ? "filter_none" : "crop_square"
            contentItem: Icon { name: header.maximized ? "filter_none" : "crop_square"; size: header.maximized ? 18 : 20; color: Theme.colors.onSurfaceVariant }
            onClicked: header.toggleMaximize()
        }
        IconButton {
            objectName: "closeButton"
            width: 40; height: 40
            label: Texts.get("close")
            iconName: "close"
            onClicked: if (header.closeAction) header.closeAction()
        }
    }
}
