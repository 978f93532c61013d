// The core's status in the dashboard's bar: a green check when connected, a spinner while
// connecting, a red restart button when disconnected. A tap asks before restarting the
// core (forced while connected); it does nothing while connecting.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display

Item {
    id: chip
    objectName: "coreStatusChip"
    property string status: "disconnected"
    // ask(message) -> promise of true to go on; restart()
    property var ask: null
    property var restart: null
    implicitWidth: box.current ? box.current.width : 32
    implicitHeight: 40
    ToolTip.text: Texts.get("coreStatus")
    ToolTip.visible: hover.hovered
    ToolTip.delay: 600
    HoverHandler { id: hover }

    function tap() {
        if (status === "connecting") return
        var message = Texts.get(status === "connected" ? "forceRestartCoreTip" : "restartCoreTip")
        var answer = ask ? ask(message) : Promise.resolve(false)
        Promise.resolve(answer).then(function(ok) { if (ok === true && chip.restart) chip.restart() })
    }

    FadeScaleBox {
        id: box
        anchors.fill: parent
        key: chip.status
        sourceComponent: chip.status === "connected" ? connectedFace : chip.status === "connecting" ? connectingFace : disconnectedFace
    }
    Component {
        id: connectedFace
        AbstractButton {
            objectName: "coreConnected"
            implicitWidth: 32; implicitHeight: 32
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: Texts.get("coreStatus") + ": " + Texts.get("connected")
            readonly property bool darkScheme: Theme.colors.surface.hslLightness < 0.5
            background: Rectangle { radius: 16; color: "#69F0AE"; border.width: parent.visualFocus ? 2 : 0; border.color: Theme.colors.onSurface }
            contentItem: Icon { name: "check"; size: 20; font.weight: Font.Black; color: parent.darkScheme ? Theme.colors.onPrimaryFixedVariant || Theme.colors.onPrimary : Theme.colors.onSurfaceVariant }
            onClicked: chip.tap()
        }
    }
    Component {
        id: connectingFace
        AbstractButton {
            objectName: "coreConnecting"
            implicitWidth: row.implicitWidth + 24; implicitHeight: 32
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: Texts.get("connecting")
            background: Rectangle { radius: 16; color: Theme.colors.primary; border.width: parent.visualFocus ? 2 : 0; border.color: Theme.colors.onSurface }
            contentItem: Row {
                id: row
                x: 12
                spacing: 6
                BusyIndicator { width: Theme.measure.bodyMediumHeight; height: width; padding: 2; anchors.verticalCenter: parent.verticalCenter }
                Label { text: Texts.get("connecting"); color: Theme.colors.onPrimary; font: Theme.fonts.labelLarge; anchors.verticalCenter: parent.verticalCenter }
            }
            onClicked: chip.tap()
        }
    }
    Component {
        id: disconnectedFace
        AbstractButton {
            objectName: "coreDisconnected"
            implicitWidth: row2.implicitWidth + 24; implicitHeight: 32
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: Texts.get("disconnected")
            background: Rectangle { radius: 16; color: Theme.colors.error; border.width: parent.visualFocus ? 2 : 0; border.color: Theme.colors.onSurface }
            contentItem: Row {
                id: row2
                x: 12
                spacing: 6
                Icon { name: "restart_alt"; size: 18; color: Theme.colors.onError; anchors.verticalCenter: parent.verticalCenter }
                Label { text: Texts.get("disconnected"); color: Theme.colors.onError; font: Theme.fonts.labelLarge; anchors.verticalCenter: parent.verticalCenter }
            }
            onClicked: chip.tap()
        }
    }
}
