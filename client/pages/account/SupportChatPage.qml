// The support chat's stand-in until the chat is built: a page with a back button and a
// note where to reach the service meanwhile.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Rectangle {
    id: page
    objectName: "supportChatPage"
    color: Theme.colors.surface
    signal closeRequested()

    function close() {
        var nav = page.StackView.view
        if (nav && nav.depth > 1) nav.pop()
        else page.closeRequested()
    }

    Row {
        id: bar
        x: 8
        y: 8
        height: 56
        spacing: 8
        IconButton {
            objectName: "backButton"
            anchors.verticalCenter: parent.verticalCenter
            label: Texts.get("back")
            iconName: "arrow_back"
            onClicked: page.close()
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            text: Texts.get("supportChatTitle")
            font: Theme.fonts.titleLarge
            color: Theme.colors.onSurface
        }
    }
    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 16
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "support_agent"
            size: 56
            color: Theme.colors.primary
        }
        Label {
            objectName: "supportChatNote"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Texts.get("supportChatComingLater")
            font: Theme.fonts.bodyLarge
            color: Theme.colors.onSurfaceVariant
        }
    }
}
