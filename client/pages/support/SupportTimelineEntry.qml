// One row of the message list, by its kind: a time label, the ended divider, a delivered
// message (a system note centred, else a bubble by side with support's avatar), a pending
// message (faded, with a spinner, or an error button opening Retry and Delete when its send
// failed), or the history spinner. Rows are reused as the list scrolls; everything shown
// comes from the row's roles and the attachments' states in the model.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Item {
    id: entry
    required property int index
    required property string key
    required property string kind
    required property string text
    required property bool isMe
    required property bool isSystem
    required property string timeText
    required property var messageId
    required property string localId
    required property string pendingState
    required property var attachments
    property QtObject chat
    property Item page
    property real rowWidth: width - 32

    objectName: kind === "message" ? "support-msg-" + messageId
              : kind === "pending" ? "support-pending-" + localId
              : kind === "ended" ? "support-session-ended"
              : kind === "spinner" ? "support-history-spinner" : "support-time-label"
    height: loader.item ? loader.item.height : 0

    Loader {
        id: loader
        x: 16
        width: entry.rowWidth
        sourceComponent: entry.kind === "label" ? labelRow
                       : entry.kind === "ended" ? endedRow
                       : entry.kind === "message" ? (entry.isSystem ? systemRow : messageRow)
                       : entry.kind === "pending" ? pendingRow : spinnerRow
    }

    Component {
        id: labelRow
        Item {
            height: label.height + 16
            Label {
                id: label
                y: 8
                anchors.horizontalCenter: parent.horizontalCenter
                text: entry.timeText
                font: Theme.fonts.bodySmall
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
    Component {
        id: endedRow
        Item {
            height: endedText.height + 32
            Rectangle {
                anchors.left: parent.left
                anchors.right: endedText.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                height: 1
                color: Theme.colors.outlineVariant
            }
            Label {
                id: endedText
                objectName: "support-session-ended-text"
                anchors.centerIn: parent
                text: Texts.get("supportSessionEnded", [entry.timeText])
                font: Theme.fonts.bodySmall
                color: Theme.colors.onSurfaceVariant
            }
            Rectangle {
                anchors.left: endedText.right
                anchors.leftMargin: 8
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                height: 1
                color: Theme.colors.outlineVariant
            }
        }
    }
    Component {
        id: systemRow
        Item {
            height: note.height + 16
            SupportText {
                id: note
                y: 8
                anchors.horizontalCenter: parent.horizontalCenter
                maxWidth: entry.rowWidth * 0.8
                text: entry.text
                horizontalAlignment: Text.AlignHCenter
                font: Theme.fonts.bodySmall
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
    Component {
        id: messageRow
        Item {
            height: bubble.height + 8
            Rectangle {
                id: avatar
                visible: !entry.isMe
                y: parent.height - 4 - height
                width: 32
                height: 32
                radius: 16
                color: Theme.colors.secondaryContainer || Theme.colors.secondary
                Icon {
                    anchors.centerIn: parent
                    name: "support_agent"
                    size: 18
                    color: Theme.colors.onSecondaryContainer || Theme.colors.onSecondary
                }
            }
            SupportBubble {
                id: bubble
                y: 4
                x: entry.isMe ? parent.width - width : avatar.width + 8
                mine: entry.isMe
                text: entry.text
                attachments: entry.attachments
                rowWidth: entry.rowWidth
                chat: entry.chat
                page: entry.page
            }
        }
    }
    Component {
        id: pendingRow
        Item {
            height: bubble.height + 8
            IconButton {
                objectName: "support-pending-failed"
                visible: entry.pendingState === "failed"
                anchors.right: bubble.left
                anchors.verticalCenter: bubble.verticalCenter
                label: Texts.get("supportSendFailed")
                iconName: "error"
                iconColor: Theme.colors.error
                onClicked: entry.showActions()
            }
            SupportBubble {
                id: bubble
                y: 4
                x: parent.width - width
                opacity: 0.7
                // Faded as one picture: the corner rectangle under the bubble must not show
                // through it.
                layer.enabled: true
                mine: true
                pending: true
                busy: entry.pendingState !== "failed"
                text: entry.text
                attachments: entry.attachments
                rowWidth: entry.rowWidth
                chat: entry.chat
                page: entry.page
            }
        }
    }
    Component {
        id: spinnerRow
        Item {
            height: 32
            ProgressRing {
                anchors.centerIn: parent
                size: 16
                color: Theme.colors.primary
            }
        }
    }

    function showActions() {
        var root = page ? page.host() : null
        if (!root) return
        var id = entry.localId
        var chatModel = entry.chat
        root.showSheet(actionsSheet).then(function(choice) {
            if (choice === "retry") chatModel.retry(id)
            else if (choice === "delete") chatModel.discard(id)
        })
    }
    Component {
        id: actionsSheet
        Column {
            property string sheetType
            property var sheet
            objectName: "support-pending-actions"
            width: parent ? parent.width : 320
            padding: 8
            ItemDelegate {
                objectName: "support-pending-retry"
                width: parent.width - 16
                height: 56
                icon.name: "refresh"
                contentItem: Row {
                    spacing: 16
                    Icon { name: "refresh"; anchors.verticalCenter: parent.verticalCenter }
                    Label { text: Texts.get("supportRetry"); font: Theme.fonts.bodyLarge; anchors.verticalCenter: parent.verticalCenter; color: Theme.colors.onSurface }
                }
                onClicked: sheet.close("retry")
            }
            ItemDelegate {
                objectName: "support-pending-delete"
                width: parent.width - 16
                height: 56
                contentItem: Row {
                    spacing: 16
                    Icon { name: "delete_outline"; color: Theme.colors.error; anchors.verticalCenter: parent.verticalCenter }
                    Label { text: Texts.get("supportDelete"); font: Theme.fonts.bodyLarge; anchors.verticalCenter: parent.verticalCenter; color: Theme.colors.onSurface }
                }
                onClicked: sheet.close("delete")
            }
        }
    }
}
