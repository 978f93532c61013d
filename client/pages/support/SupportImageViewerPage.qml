// A picture full screen on black: pan and zoom (wheel, pinch, double click back to fit),
// the title over it with Save and Share. The picture is decoded at the window's size.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Rectangle {
    id: page
    objectName: "supportImageViewer"
    color: "black"
    property url source
    property string name
    property QtObject chat
    property bool _shown: true
    Component.onDestruction: _shown = false

    function close() {
        var nav = page.StackView.view
        if (nav) nav.pop()
    }
    function host() {
        for (var p = page.parent; p; p = p.parent) {
            if (typeof p.push === "function" && typeof p.showCommonDialog === "function") return p
        }
        return null
    }
    function localPath() {
        var s = source.toString()
        return s.indexOf("file://") === 0 ? decodeURIComponent(s.substring(7)) : s
    }
    function save() {
        if (!chat) return
        dialogs.saveFile(name, function(target) { if (page._shown) chat.saveCopy(localPath(), name, target) })
    }
    function share() {
        if (chat) chat.share(localPath())
    }

    SupportFileDialogs { id: dialogs }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: Math.max(width, picture.width * picture.scale)
        contentHeight: Math.max(height, picture.height * picture.scale)
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        PinchArea {
            width: flick.contentWidth
            height: flick.contentHeight
            pinch.target: picture
            pinch.minimumScale: 1
            pinch.maximumScale: 5
            Image {
                id: picture
                objectName: "supportViewerImage"
                width: flick.width
                height: flick.height
                x: (flick.contentWidth - width) / 2
                y: (flick.contentHeight - height) / 2
                transformOrigin: Item.Center
                source: page.source
                asynchronous: true
                fillMode: Image.PreserveAspectFit
                sourceSize: Qt.size(Screen.width, Screen.height)
            }
            MouseArea {
                anchors.fill: parent
                onDoubleClicked: picture.scale = 1
                onWheel: function(wheel) {
                    picture.scale = Math.max(1, Math.min(5, picture.scale * (wheel.angleDelta.y > 0 ? 1.2 : 1 / 1.2)))
                }
            }
        }
    }
    Icon {
        objectName: "supportViewerError"
        anchors.centerIn: parent
        visible: picture.status === Image.Error
        name: "broken_image"
        size: 48
        color: "white"
    }

    Item {
        id: bar
        width: parent.width
        height: 64
        IconButton {
            id: back
            objectName: "backButton"
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            label: Texts.get("back")
            iconName: "arrow_back"
            iconColor: "white"
            onClicked: page.close()
        }
        Label {
            anchors.left: back.right
            anchors.leftMargin: 8
            anchors.right: actions.left
            anchors.verticalCenter: parent.verticalCenter
            text: page.name
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: "white"
            font: Theme.fonts.titleMedium
        }
        Row {
            id: actions
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            IconButton {
                objectName: "supportViewerSave"
                label: Texts.get("supportSave")
                iconName: "download"
                iconColor: "white"
                onClicked: page.save()
            }
            IconButton {
                objectName: "supportViewerShare"
                label: Texts.get("supportShare")
                iconName: "share"
                iconColor: "white"
                onClicked: page.share()
            }
        }
    }
}
