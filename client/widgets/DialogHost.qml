// Shows dialogs modal over the root: a barrier of black at 38 % labelled "Dismiss", a fade
// and scale of 150 ms in and 75 ms out, the common blur behind when `filter` is set.
// `showCommonDialog` resolves to the value the dialog closes with, or undefined when it is
// dismissed (a tap on the barrier, Escape).
import QtQuick
import QtQuick.Controls
import Zup.Theme

Item {
    id: host
    anchors.fill: parent
    property Item blurSource: null
    readonly property int openCount: _open.length
    property var _open: []

    function showCommonDialog(component, options) {
        var opts = options || {}
        var dismissible = opts.dismissible === undefined ? true : opts.dismissible
        var filter = opts.filter === undefined ? true : opts.filter
        return new Promise(function(resolve) {
            var popup = popupComponent.createObject(host, {dismissible: dismissible, filter: filter})
            var dialog = component.createObject(popup.contentItem, opts.properties || {})
            // The body follows the view size, so the dialog reflows when the window is resized.
            dialog.viewWidth = Qt.binding(function() { return host.width })
            dialog.viewHeight = Qt.binding(function() { return host.height })
            popup.dialog = dialog
            dialog.done.connect(function(value) { popup.result = value; popup.close() })
            popup.closed.connect(function() {
                var value = popup.result
                // When the host goes with its window, its pop-ups go with it.
                if (host) {
                    host._open = host._open.filter(function(p) { return p !== popup })
                    popup.destroy()
                }
                resolve(value)
            })
            host._open = host._open.concat([popup])
            popup.open()
        })
    }

    // The message as selectable text; cancel gives false, confirm true.
    function showMessage(message, options) {
        var opts = options || {}
        var cancelable = opts.cancelable === undefined ? true : opts.cancelable
        return showCommonDialog(messageComponent, {
            dismissible: opts.dismissible,
            properties: {
                title: opts.title || Texts.get("tip"),
                message: message,
                confirmText: opts.confirmText || Texts.get("confirm"),
                cancelText: opts.cancelText || Texts.get("cancel"),
                showCancel: cancelable || !!opts.cancelText
            }
        })
    }

    function topDialog() { return _open.length ? _open[_open.length - 1].dialog : null }

    Component {
        id: popupComponent
        Popup {
            id: popup
            property bool dismissible: true
            property bool filter: true
            property var result: undefined
            property Item dialog: null
            parent: Overlay.overlay
            anchors.centerIn: parent
            modal: true
            dim: true
            focus: true
            padding: 0
            background: null
            closePolicy: dismissible ? (Popup.CloseOnEscape | Popup.CloseOnPressOutside) : Popup.NoAutoClose
            contentWidth: dialog ? dialog.implicitWidth : 0
            contentHeight: dialog ? dialog.implicitHeight : 0
            enter: Transition {
                NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150; easing.type: Easing.OutCubic }
                NumberAnimation { property: "scale"; from: 0.9; to: 1; duration: 150; easing.type: Easing.OutCubic }
            }
            exit: Transition {
                NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 75 }
                NumberAnimation { property: "scale"; from: 1; to: 0.9; duration: 75 }
            }
            Overlay.modal: Item {
                objectName: "dialogBarrier"
                Accessible.role: Accessible.Button
                Accessible.name: Texts.get("dismiss")
                Backdrop {
                    anchors.fill: parent
                    source: popup.filter ? host.blurSource : null
                }
                Rectangle { anchors.fill: parent; color: Qt.rgba(0, 0, 0, 0.38) }
            }
        }
    }

    Component {
        id: messageComponent
        CommonDialog {
            id: message
            property string message
            property string confirmText
            property string cancelText
            property bool showCancel: true
            TextEdit {
                width: parent.width
                text: message.message
                textFormat: TextEdit.AutoText
                readOnly: true
                selectByMouse: true
                wrapMode: Text.Wrap
                font: Theme.fonts.labelLarge
                color: Theme.colors.onSurfaceVariant
            }
            bodyMaxHeight: Math.min(200, Math.max(0, Math.min(viewHeight - 40, 500)))
            actions: [
                TextAction { objectName: "cancel"; text: message.cancelText; visible: message.showCancel; onClicked: message.close(false) },
                TextAction { objectName: "confirm"; text: message.confirmText; onClicked: message.close(true) }
            ]
        }
    }
}
