// The loading pill of the mobile layout: "Loading..." and the spinning star on a raised
// surface, slid in from the right while the global loading flag is set.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets

Item {
    id: indicator
    // The global loading flag and the mobile view; from the shell's state when it has them.
    property bool loading: Ui.appState && Ui.appState.loading !== undefined ? Ui.appState.loading : false
    property bool isMobile: Ui.appState && Ui.appState.viewWidth !== undefined ? Ui.viewModeOf(Ui.appState.viewWidth) === "mobile" : true
    readonly property bool shown: loading && isMobile
    readonly property alias pill: pill
    implicitHeight: shown ? 54 + 8 : 0
    implicitWidth: pill.implicitWidth + 28

    Pane {
        id: pill
        y: 8
        height: 54
        x: 14 + (indicator.shown ? 0 : indicator.width)
        width: Math.min(implicitWidth, indicator.width - 28)
        visible: x < indicator.width
        padding: 0
        leftPadding: 16; rightPadding: 16
        Material.elevation: 3
        background: Rectangle {
            radius: 14
            color: indicator.Theme.colors.surfaceContainer
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        contentItem: Row {
            spacing: 12
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: Texts.get("loading")
                font: indicator.Theme.fonts.labelLarge
                color: indicator.Theme.colors.onSurfaceVariant
            }
            CommonCircleLoading {
                anchors.verticalCenter: parent.verticalCenter
                width: 32; height: 32
                running: indicator.shown
            }
        }
        Behavior on x {
            NumberAnimation { duration: 200; easing.type: indicator.shown ? Easing.InQuad : Easing.OutQuad }
        }
    }
}
