// The modal bottom sheet of the mobile view: at the bottom of the window, at most 640 wide,
// at most 9/16 of the available height unless scroll-controlled (then up to all of it).
import QtQuick
import QtQuick.Controls
import Zup.Theme

Popup {
    id: sheet
    property bool scrollControlled: false
    property Item content: null
    property var result: undefined
    signal finished(var value)
    function closeWith(value) { result = value; close() }

    parent: Overlay.overlay
    readonly property real available: parent ? parent.height : 0
    readonly property real maxHeight: scrollControlled ? available : available * 9 / 16
    width: parent ? Math.min(parent.width, 640) : 0
    x: parent ? (parent.width - width) / 2 : 0
    height: Math.min(content ? content.implicitHeight : 0, maxHeight)
    y: available - height
    modal: true
    dim: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle {
        color: Theme.colors.surfaceContainerLow
        radius: 28
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 28; color: parent.color }
    }
    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.54)
        Accessible.role: Accessible.Button
        Accessible.name: Texts.get("dismiss")
    }
    enter: Transition { NumberAnimation { property: "y"; from: sheet.available; to: sheet.available - sheet.height; duration: 250; easing.type: Easing.OutCubic } }
    exit: Transition { NumberAnimation { property: "y"; to: sheet.available; duration: 200; easing.type: Easing.InCubic } }
    onContentChanged: if (content) { content.parent = sheet.contentItem; content.anchors.fill = sheet.contentItem }
    onClosed: finished(result)
}
