// A chat bubble: the text (when there is any) over the attachments, on the side's colours,
// with 18 px corners but a 4 px one at the bottom on the sender's side (a second small
// rectangle under the bubble; one radius per rectangle), at most three quarters of the row
// and 520 px wide. A pending bubble shows the attachments' local previews and, while it is
// on its way, a small spinner at the bottom right.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Item {
    id: bubble
    objectName: "support-bubble"
    property bool mine: false
    property bool pending: false
    property bool busy: false
    property string text
    property var attachments: []
    property real rowWidth: 320
    property QtObject chat
    property Item page
    readonly property real maxWidth: Math.min(rowWidth * 0.75, 520)
    readonly property color fill: mine ? (Theme.colors.primaryContainer || Theme.colors.primary)
                                       : (Theme.colors.surfaceContainerHigh || Theme.colors.surface)
    readonly property color textColor: mine ? (Theme.colors.onPrimaryContainer || Theme.colors.onPrimary)
                                            : Theme.colors.onSurface
    width: Math.min(maxWidth, Math.max(column.implicitWidth, 8) + 24)
    height: column.implicitHeight + 16

    Rectangle {
        width: 18
        height: 18
        radius: 4
        color: bubble.fill
        anchors.bottom: parent.bottom
        x: bubble.mine ? parent.width - width : 0
    }
    Rectangle {
        anchors.fill: parent
        radius: 18
        color: bubble.fill
    }
    Column {
        id: column
        x: 12
        y: 8
        spacing: 8
        SupportText {
            objectName: "support-bubble-text"
            visible: bubble.text.length > 0
            maxWidth: bubble.maxWidth - 24
            text: bubble.text
            font: Theme.fonts.bodyMedium
            color: bubble.textColor
            selectionColor: Theme.colors.primary
            selectedTextColor: Theme.colors.onPrimary
        }
        Flow {
            objectName: "support-bubble-attachments"
            visible: bubble.attachments.length > 0
            // Wide enough for the attachments in one run where the bubble allows (a file card is
            // at most 280 px, a pending preview 48 px).
            width: {
                var w = 0
                for (var i = 0; i < bubble.attachments.length; ++i) {
                    var a = bubble.attachments[i]
                    w += (bubble.pending ? 48 : a.isImage ? a.thumbWidth : 280) + 8
                }
                return Math.min(bubble.maxWidth - 24, Math.max(0, w - 8))
            }
            spacing: 8
            Repeater {
                model: bubble.pending ? [] : bubble.attachments
                SupportAttachmentView {
                    required property var modelData
                    maxWidth: bubble.maxWidth - 24
                    attachment: modelData
                    chat: bubble.chat
                    page: bubble.page
                }
            }
            Repeater {
                model: bubble.pending ? bubble.attachments : []
                Rectangle {
                    required property var modelData
                    objectName: "support-pending-preview"
                    width: 48
                    height: 48
                    radius: 12
                    clip: true
                    color: Theme.colors.surfaceContainerHighest || Theme.colors.surface
                    Image {
                        id: preview
                        anchors.fill: parent
                        visible: modelData.isImage && status === Image.Ready
                        source: modelData.isImage ? modelData.source : ""
                        asynchronous: true
                        sourceSize: Qt.size(96, 96)
                        fillMode: Image.PreserveAspectCrop
                    }
                    Icon {
                        anchors.centerIn: parent
                        visible: !modelData.isImage || preview.status === Image.Error
                        name: modelData.isImage ? "broken_image" : modelData.isVideo ? "movie" : "insert_drive_file"
                    }
                }
            }
        }
        ProgressRing {
            objectName: "support-pending-spinner"
            visible: bubble.busy
            x: Math.max(0, bubble.width - 24 - width)
            size: 12
            color: Theme.colors.onPrimaryContainer
        }
    }
}
