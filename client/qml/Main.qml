// The main window of the client. The screens come later; for now it opens empty with the
// client's header bar in the Material style.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ApplicationWindow {
    id: window
    // The size used when no size is stored.
    width: 680
    height: 580
    minimumWidth: 380
    minimumHeight: 400
    visible: true
    title: "Zup"

    Material.theme: Material.Light
    Material.primary: "#3F51B5"
    Material.accent: "#3F51B5"

    header: ToolBar {
        objectName: "header"
        // Matches the custom window header's height.
        height: 40
        background: Rectangle {
            color: window.Material.primary
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 16
            text: window.title
            font.pixelSize: 16
            font.weight: Font.Medium
            color: "white"
        }
    }

    Page {
        objectName: "home"
        anchors.fill: parent
    }
}
