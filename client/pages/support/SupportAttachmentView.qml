// One attachment of a delivered message: an image as a thumbnail (the longer side 240 px,
// 200 × 200 without a size) that opens the viewer, a video or another file as a card that
// downloads it with a progress bar; a file's card offers Open and Save. The image and the
// download live in the model by attachment id, so a view made again finds them.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Item {
    id: view
    property var attachment
    property QtObject chat
    property Item page
    // The room the bubble leaves; a file card never grows past it.
    property real maxWidth: 280
    readonly property var att: chat && attachment ? chat.attachment(attachment.id, attachment.isImage, attachment.fileSize) : null
    readonly property bool downloading: att ? att.downloading : false
    objectName: "support-att-" + (attachment ? attachment.id : "")
    width: attachment && attachment.isImage ? attachment.thumbWidth : card.width
    height: attachment && attachment.isImage ? attachment.thumbHeight : card.height

    function openImage() {
        if (!att) return
        if (att.imageFailed || thumb.status === Image.Error) {
            chat.snack(Texts.get("supportDownloadFailed"))
            return
        }
        if (att.imageLoading || !page) return
        SupportMediaViewer.image(page.host(), att.imageSource, attachment.name, chat)
    }

    Rectangle {
        id: thumbBox
        objectName: "support-thumbnail"
        visible: view.attachment && view.attachment.isImage
        anchors.fill: parent
        radius: 12
        clip: true
        color: Theme.colors.surfaceContainerHighest || Theme.colors.surface
        Image {
            id: thumb
            objectName: "support-thumbnail-image"
            anchors.fill: parent
            visible: status === Image.Ready
            source: thumbBox.visible && view.att ? view.att.imageSource : ""
            asynchronous: true
            sourceSize: Qt.size(thumbBox.width, thumbBox.height)
            fillMode: Image.PreserveAspectCrop
        }
        Icon {
            objectName: "support-image-error"
            anchors.centerIn: parent
            visible: view.att && (view.att.imageFailed || thumb.status === Image.Error)
            name: "broken_image"
        }
        MouseArea { anchors.fill: parent; onClicked: view.openImage() }
    }

    Rectangle {
        id: card
        objectName: "support-file-card"
        visible: view.attachment && !view.attachment.isImage
        width: Math.min(view.maxWidth, Math.max(200, Math.min(280, cardRow.implicitWidth + 24)))
        height: cardRow.height + 24
        radius: 12
        clip: true
        color: Theme.colors.surfaceContainerHighest || Theme.colors.surface
        Row {
            id: cardRow
            x: 12
            y: 12
            spacing: 8
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                name: view.attachment && view.attachment.isVideo ? "play_circle" : "insert_drive_file"
                size: 32
                color: Theme.colors.primary
            }
            Column {
                id: cardTexts
                // What the icon and the margins leave of the card.
                readonly property real room: Math.min(view.maxWidth, 280) - 24 - 40
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, room)
                Label {
                    objectName: "support-file-title"
                    width: Math.min(implicitWidth, cardTexts.room)
                    text: view.attachment ? view.attachment.title : ""
                    textFormat: Text.PlainText
                    font: Theme.fonts.bodyMedium
                    color: Theme.colors.onSurface
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Label {
                    objectName: "support-file-subtitle"
                    width: Math.min(implicitWidth, cardTexts.room)
                    elide: Text.ElideRight
                    text: view.attachment ? view.attachment.subtitle : ""
                    textFormat: Text.PlainText
                    font: Theme.fonts.bodySmall
                    color: Theme.colors.onSurfaceVariant
                }
            }
        }
        ProgressBar {
            objectName: "support-file-progress"
            visible: view.downloading
            anchors.bottom: parent.bottom
            width: parent.width
            height: 2
            from: 0
            to: 1
            value: view.att && view.att.progress >= 0 ? view.att.progress : 0
            indeterminate: !view.att || view.att.progress < 0
        }
        MouseArea {
            objectName: "support-file-tap"
            anchors.fill: parent
            enabled: !view.downloading
            onClicked: {
                if (view.attachment.isVideo) view.chat.openFile(view.attachment.id)
                else fileMenu.popup()
            }
        }
        CommonMenu {
            id: fileMenu
            objectName: "support-file-menu"
            enabled: !view.downloading
            MenuItem {
                objectName: "support-file-open"
                height: 48
                text: Texts.get("supportOpen")
                onTriggered: view.chat.openFile(view.attachment.id)
            }
            MenuItem {
                objectName: "support-file-save"
                height: 48
                text: Texts.get("supportSave")
                onTriggered: view.chat.saveFile(view.attachment.id)
            }
        }
    }
}
