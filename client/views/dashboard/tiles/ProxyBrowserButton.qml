// The title bar's proxy-browser action: without a browser it takes no room (0 x 0); with one
// it is a 48 x 48 icon button whose tooltip (also its accessible name) depends on the
// connected flag. A tap runs the launch sequence of the view model, showing a spinner while
// busy (the logo while the restart dialog is open) and a snack bar per outcome. The browser
// is discovered again whenever the application returns to the foreground.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Input
import Zup.Config

Item {
    id: button
    property bool connected: false
    // A function without arguments giving the local proxy port, read at each launch.
    property var portFunction: function() { return 0 }
    // Where the browser is found; the program's when null.
    property ProxyBrowserSource source: null
    // Shows the tooltip without hovering (for screenshots).
    property bool forceTooltip: false
    readonly property ProxyBrowserModel model: ProxyBrowserModel {
        connected: button.connected
        portFunction: button.portFunction
        source: button.source
    }
    readonly property alias action: action
    implicitWidth: model.available ? 48 : 0
    implicitHeight: model.available ? 48 : 0
    width: implicitWidth
    height: implicitHeight
    visible: model.available

    Component.onCompleted: model.discover()
    Connections {
        target: Qt.application
        function onStateChanged() { if (Qt.application.state === Qt.ApplicationActive) button.model.discover() }
    }
    Connections {
        target: button.model
        function onMessage(text) { ConfigUi.showSnackBar(button, text, 4000) }
        function onConfirmRequested(title, description, confirmText, cancelText) {
            var root = Sections.findRoot(button)
            if (!root) { button.model.answerConfirm(false); return }
            root.showCommonDialog(confirmDialog, {properties: {title: title, description: description,
                                                               confirmText: confirmText, cancelText: cancelText}})
                .then(function(value) { button.model.answerConfirm(value === true) },
                      function() { button.model.answerConfirm(false) })
        }
    }

    AbstractButton {
        id: action
        objectName: "proxy-browser-action"
        anchors.fill: parent
        enabled: !button.model.busy
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: button.model.tooltip
        onClicked: button.model.open()
        ToolTip.text: button.model.tooltip
        ToolTip.visible: button.model.available && (action.hovered || button.forceTooltip)
        ToolTip.delay: button.forceTooltip ? 0 : 600
        ToolTip.toolTip.width: Math.min(320, ToolTip.toolTip.implicitWidth)
        hoverEnabled: true
        contentItem: Item {
            ProxyBrowserIcon {
                objectName: "proxy-browser-" + button.model.kind + "-icon"
                anchors.centerIn: parent
                visible: !button.model.busy || button.model.confirming
                kind: button.model.kind
            }
            BusyIndicator {
                objectName: "proxy-browser-progress"
                anchors.centerIn: parent
                width: 20
                height: 20
                padding: 0
                visible: button.model.busy && !button.model.confirming
                running: visible
            }
        }
        background: Rectangle {
            width: 40
            height: 40
            anchors.centerIn: parent
            radius: 20
            color: action.pressed ? button.Theme.withAlpha(button.Theme.colors.onSurfaceVariant, 31)
                 : action.hovered ? button.Theme.withAlpha(button.Theme.colors.onSurfaceVariant, 20) : "transparent"
            border.width: action.visualFocus ? 2 : 0
            border.color: button.Theme.colors.secondary
        }
    }

    Component {
        id: confirmDialog
        CommonDialog {
            id: dialog
            property string description
            property string confirmText
            property string cancelText
            Label {
                width: dialog.bodyWidth
                text: dialog.description
                wrapMode: Text.Wrap
                font: dialog.Theme.fonts.bodyMedium
                color: dialog.Theme.colors.onSurfaceVariant
            }
            actions: [
                TextAction { objectName: "cancel"; text: dialog.cancelText; onClicked: dialog.close(false) },
                TextAction { objectName: "confirm"; text: dialog.confirmText; onClicked: dialog.close(true) }
            ]
        }
    }
}
