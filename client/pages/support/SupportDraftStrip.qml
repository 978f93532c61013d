// The drafts of the message being written, one 64 px tile each: the picture, a movie icon
// or a file icon with the extension; while uploading a scrim with the progress (running
// while nothing has arrived), after a failed upload an overlay that retries on a tap, and
// always the remove button.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

ListView {
    id: strip
    property QtObject chat
    orientation: ListView.Horizontal
    spacing: 8
    clip: true
    model: chat ? chat.drafts : null
    delegate: Rectangle {
        id: tile
        required property string draftId
        required property string name
        required property url source
        required property bool isImage
        required property bool isVideo
        required property string extension
        required property real progress
        required property string uploadState
        objectName: "support-draft-" + draftId
        width: 64
        height: 64
        y: 4
        radius: 12
        clip: true
        color: Theme.colors.surfaceContainerHighest || Theme.colors.surface

        Image {
            id: picture
            anchors.fill: parent
            visible: tile.isImage && status === Image.Ready
            source: tile.isImage ? tile.source : ""
            asynchronous: true
            sourceSize: Qt.size(128, 128)
            fillMode: Image.PreserveAspectCrop
        }
        Icon {
            anchors.centerIn: parent
            visible: tile.isImage && picture.status === Image.Error
            name: "broken_image"
        }
        Icon {
            anchors.centerIn: parent
            visible: tile.isVideo
            name: "movie"
        }
        Column {
            anchors.centerIn: parent
            visible: !tile.isImage && !tile.isVideo
            width: parent.width - 8
            Icon { anchors.horizontalCenter: parent.horizontalCenter; name: "insert_drive_file" }
            Label {
                objectName: "support-draft-extension"
                width: parent.width
                visible: tile.extension.length > 0
                horizontalAlignment: Text.AlignHCenter
                elide: Text.ElideRight
                text: tile.extension
                font: Theme.fonts.labelSmall
                color: Theme.colors.onSurfaceVariant
            }
        }
        Rectangle {
            objectName: "support-draft-uploading"
            anchors.fill: parent
            visible: tile.uploadState === "uploading"
            color: Theme.withAlpha(Theme.colors.scrim || "black", 64)
            ProgressRing {
                anchors.centerIn: parent
                size: 24
                value: tile.progress
                indeterminate: tile.progress <= 0
                color: "white"
            }
        }
        Rectangle {
            objectName: "support-draft-failed"
            anchors.fill: parent
            visible: tile.uploadState === "failed"
            color: Theme.withAlpha(Theme.colors.errorContainer || Theme.colors.error, 200)
            Icon { anchors.centerIn: parent; name: "refresh"; color: Theme.colors.onErrorContainer }
            MouseArea { anchors.fill: parent; onClicked: strip.chat.retryDraft(tile.draftId) }
        }
        AbstractButton {
            objectName: "support-draft-remove-" + tile.draftId
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 2
            width: 20
            height: 20
            Accessible.name: Texts.get("supportDelete")
            background: Rectangle { radius: 10; color: Theme.withAlpha(Theme.colors.inverseSurface, 180) }
            contentItem: Icon { name: "close"; size: 14; color: Theme.colors.inverseOnSurface }
            onClicked: strip.chat.removeDraft(tile.draftId)
        }
    }
}
