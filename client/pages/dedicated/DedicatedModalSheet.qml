// The modal bottom sheet of the dedicated screens: at the bottom of the window, at most 640
// wide, corners of 24 at the top, as high as its content (up to the whole height) or, when
// `resizable`, a share of the height that a drag of the handle changes between 40 % and all
// of it (85 % at first). While its content is busy, taps outside, Escape, back and drags do
// not close it; `closeWith` (the content's own answer) always does.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Popup {
    id: sheet
    objectName: "dedicatedModalSheet"
    property Item content: null
    readonly property bool busy: !!content && content.busy === true
    property bool resizable: false
    property real fraction: 0.85
    // How far a drag pulled the sheet below its place.
    property real dragOffset: 0
    property var result: undefined
    signal finished(var value)

    function closeWith(value) { result = value; close() }
    function dismiss() { if (!busy) close() }
    // The handle moved by dy pixels (down is positive).
    function dragBy(dy) {
        if (busy) return
        if (resizable) {
            fraction = Math.min(1, fraction - dy / Math.max(1, available))
            dragOffset = fraction < 0.4 ? (0.4 - fraction) * available : 0
        } else {
            dragOffset = Math.max(0, dragOffset + dy)
        }
    }
    // Let go: pulled far enough down, the sheet closes; otherwise it settles.
    function dragEnded() {
        if (!busy && dragOffset > Math.min(height, available * 0.4) / 3) { dismiss(); return }
        if (resizable) fraction = Math.max(0.4, fraction)
        dragOffset = 0
    }

    // The window's root the sheet lies over (its AppRoot); the overlay when none.
    property Item host: null
    parent: host ? host : Overlay.overlay
    readonly property real available: parent ? parent.height : 0
    width: parent ? Math.min(parent.width, 640) : 0
    x: parent ? (parent.width - width) / 2 : 0
    height: resizable ? Math.max(0.4, fraction) * available : Math.min(content ? content.implicitHeight : 0, available)
    y: available - height + dragOffset
    modal: true
    dim: true
    focus: true
    padding: 0
    closePolicy: busy ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    background: Rectangle {
        color: Theme.colors.surfaceContainerLow
        radius: 24
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 24; color: parent.color }
    }
    Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.54)
        Accessible.role: Accessible.Button
        Accessible.name: Texts.get("dismiss")
    }
    onContentChanged: if (content) { content.parent = sheet.contentItem; content.anchors.fill = sheet.contentItem }
    onClosed: finished(result)

    // The back action closes the sheet unless it is busy; it never pops the page under it.
    CommonPopScope {
        active: sheet.opened
        onPop: function() { sheet.dismiss(); return false }
    }
}
