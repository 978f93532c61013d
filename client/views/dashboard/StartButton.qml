// The dashboard's start/stop button, with a face for each first-connect situation: sign in,
// subscription expired (leads to the store), an error with retry, progress while syncing,
// and once ready start/stop with the play/pause morph. Faces cross-fade and scale (250 ms).
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Dashboard

Item {
    id: button
    objectName: "startButton"
    // {stage, phase, errorKind, hasError, failureCount}
    property var firstConnect: ({stage: "ready"})
    property bool running: false
    // updateStatus(bool), toPage(label), retry() -> promise, openPurchase()
    property var onUpdateStatus: null
    property var onToPage: null
    property var onRetry: null
    property var onOpenPurchase: null
    readonly property var face: DashboardLogic.startButtonFace(firstConnect || {}, running)
    readonly property string faceKey: face.key
    readonly property Item current: switcher.current ? switcher.current.content : null
    // 1 while running; starts there without animation when the proxy already runs.
    property real playPause: running ? 1 : 0
    property bool _ready: false
    Behavior on playPause { enabled: button._ready; NumberAnimation { duration: 200 } }
    Component.onCompleted: _ready = true

    // The room the page leaves beside its edges: a wider face's text shrinks a little, and is
    // cut only where that is not enough.
    property real availableWidth: Infinity
    implicitWidth: current ? Math.min(current.implicitWidth, availableWidth) : 56
    implicitHeight: current ? current.implicitHeight : 56

    SwitcherBox {
        id: switcher
        anchors.fill: parent
        key: button.faceKey
        kind: "fadeScale"
        alignment: Qt.AlignCenter
        duration: 250
        // Ease-out-cubic in, ease-in-cubic out.
        enterCurve: [0.33, 1, 0.68, 1]
        exitCurve: [0.32, 0, 0.67, 0]
        sourceComponent: button.face.kind === "startStop" ? startStopFace
                       : button.face.kind === "error" ? errorFace
                       : button.face.kind === "progress" ? progressFace : loginFace
    }

    Component {
        id: startStopFace
        AbstractButton {
            id: fab
            objectName: "startStopFace"
            readonly property string label: Texts.get(button.face.text)
            readonly property bool builtRunning: button.running
            implicitWidth: Theme.measure.computeTextSize(label, "titleMedium").width + 16 + 56
            implicitHeight: 56
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: label
            background: Rectangle {
                radius: 16
                color: fab.pressed ? Qt.darker(Theme.colors.primaryContainer, 1.08) : Theme.colors.primaryContainer
                border.width: fab.visualFocus ? 2 : 0
                border.color: Theme.colors.onPrimaryContainer
                Rectangle { anchors.fill: parent; anchors.topMargin: 3; z: -1; radius: 16; color: Theme.withAlpha(Theme.colors.shadow, 40) }
            }
            contentItem: Row {
                Item {
                    width: 56; height: 56
                    PlayPauseIcon {
                        objectName: "playPause"
                        anchors.centerIn: parent
                        progress: button.playPause
                        color: Theme.colors.onPrimaryContainer
                    }
                }
                Label {
                    objectName: "startStopLabel"
                    height: 56
                    width: fab.width - 56
                    verticalAlignment: Text.AlignVCenter
                    text: fab.label
                    font.pixelSize: Theme.fonts.titleMedium.pixelSize
                    font.weight: Font.Medium
                    color: Theme.colors.onPrimaryContainer
                }
            }
            onClicked: if (button.onUpdateStatus) button.onUpdateStatus(!builtRunning)
        }
    }
    Component {
        id: loginFace
        Button {
            objectName: "loginFace"
            readonly property bool expired: button.face.kind === "subscriptionInvalid"
            implicitHeight: 48
            text: Texts.get(button.face.text)
            font.pixelSize: 16
            font.weight: Font.Medium
            font.capitalization: Font.MixedCase
            highlighted: true
            icon.name: ""
            Accessible.name: text
            contentItem: Row {
                spacing: 8
                Icon { name: parent.parent.expired ? "shopping_cart" : "login"; size: 20; color: Theme.colors.onPrimary; anchors.verticalCenter: parent.verticalCenter }
                Label {
                    width: Math.min(implicitWidth, button.availableWidth - 48 - 28)
                    text: parent.parent.text; font: parent.parent.font; color: Theme.colors.onPrimary; anchors.verticalCenter: parent.verticalCenter
                    fontSizeMode: Text.HorizontalFit; minimumPixelSize: 12; elide: Text.ElideRight
                }
            }
            background: Rectangle { radius: 24; color: Theme.colors.primary; border.width: parent.visualFocus ? 2 : 0; border.color: Theme.colors.onPrimary }
            leftPadding: 24; rightPadding: 24
            onClicked: {
                if (expired) { if (button.onOpenPurchase) button.onOpenPurchase() }
                else if (button.onToPage) button.onToPage("userInfo")
            }
        }
    }
    Component {
        id: progressFace
        Button {
            objectName: "progressFace"
            enabled: false
            implicitHeight: 48
            text: Texts.get(button.face.text)
            font.pixelSize: 16
            font.weight: Font.Medium
            font.capitalization: Font.MixedCase
            leftPadding: 24; rightPadding: 24
            contentItem: Row {
                spacing: 12
                BusyIndicator { width: 16; height: 16; padding: 0; anchors.verticalCenter: parent.verticalCenter }
                Label {
                    width: Math.min(implicitWidth, button.availableWidth - 48 - 28)
                    text: parent.parent.text; font: parent.parent.font; color: Theme.colors.onPrimaryContainer; anchors.verticalCenter: parent.verticalCenter
                    fontSizeMode: Text.HorizontalFit; minimumPixelSize: 12; elide: Text.ElideRight
                }
            }
            background: Rectangle { radius: 24; color: Theme.colors.primaryContainer }
        }
    }
    Component {
        id: errorFace
        Button {
            id: err
            objectName: "errorFace"
            property bool busy: false
            implicitHeight: 48
            readonly property string label: Texts.get(button.face.text)
            text: label
            font.pixelSize: 16
            font.weight: Font.Medium
            font.capitalization: Font.MixedCase
            leftPadding: 16; rightPadding: 16
            Accessible.role: Accessible.Button
            Accessible.name: label
            Accessible.description: Texts.get(button.face.semantics, [label])
            contentItem: Row {
                spacing: 8
                Icon { name: "error_outline"; size: 20; color: Theme.colors.onErrorContainer; anchors.verticalCenter: parent.verticalCenter }
                Label {
                    width: Math.min(implicitWidth, button.availableWidth - 32 - 56)
                    text: err.label; font: err.font; color: Theme.colors.onErrorContainer; anchors.verticalCenter: parent.verticalCenter
                    fontSizeMode: Text.HorizontalFit; minimumPixelSize: 12; elide: Text.ElideRight
                }
                Item {
                    width: 20; height: 20
                    anchors.verticalCenter: parent.verticalCenter
                    Icon { objectName: "retryIcon"; visible: !err.busy; anchors.centerIn: parent; name: "refresh"; size: 20; color: Theme.colors.onErrorContainer }
                    BusyIndicator { objectName: "retryBusy"; visible: err.busy; anchors.fill: parent; padding: 0 }
                }
            }
            background: Rectangle {
                radius: 24
                color: Theme.colors.errorContainer
                border.width: err.visualFocus ? 2 : 1
                border.color: Theme.withAlpha(Theme.colors.error, 102)
            }
            onClicked: {
                if (busy || !button.onRetry) return
                busy = true
                var self = err
                var done = function() { if (self) self.busy = false }
                Promise.resolve(button.onRetry()).then(done, done)
            }
        }
    }
}
