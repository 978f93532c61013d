// The input bar: the draft strip while the message has attachments, then the attach
// button, the message input (one to five lines, scrolling beyond) and the send button,
// enabled while there is text or a draft. Enter sends; Shift+Enter breaks the line; Enter
// during an input-method composition commits it; a held Enter sends once.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Item {
    id: composer
    property QtObject chat
    property Item page
    property alias input: field
    readonly property bool canSend: field.text.trim().length > 0 || !!(chat && chat.hasDrafts)
    implicitHeight: column.implicitHeight + 16

    function onKeyEvent(event) {
        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) return false
        if (event.modifiers & Qt.ShiftModifier) return false
        if (field.inputMethodComposing) return false
        if (event.isAutoRepeat) return true
        if (composer.canSend) composer.page.send()
        return true
    }

    Column {
        id: column
        x: 8
        y: 8
        width: parent.width - 16
        spacing: 4
        SupportDraftStrip {
            objectName: "support-draft-strip"
            visible: !!(composer.chat && composer.chat.hasDrafts)
            width: parent.width
            height: visible ? 72 : 0
            chat: composer.chat
        }
        Item {
            width: parent.width
            height: Math.max(48, inputBox.height)
            IconButton {
                id: attachButton
                objectName: "support-attach"
                anchors.bottom: parent.bottom
                label: Texts.get("add")
                iconName: "add_circle_outline"
                iconColor: Theme.colors.onSurfaceVariant
                onClicked: composer.page.attach()
            }
            Rectangle {
                id: inputBox
                anchors.left: attachButton.right
                anchors.right: sendButton.left
                anchors.rightMargin: 8
                anchors.bottom: parent.bottom
                radius: 20
                color: Theme.colors.surfaceContainerHighest || Theme.colors.surface
                readonly property real lineHeight: fieldMetrics.height
                height: Math.min(field.implicitHeight, lineHeight * 5 + 20)
                FontMetrics { id: fieldMetrics; font: field.font }
                Flickable {
                    id: flick
                    anchors.fill: parent
                    contentHeight: field.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    function ensureVisible(r) {
                        if (contentY >= r.y) contentY = r.y
                        else if (contentY + height <= r.y + r.height + 10) contentY = r.y + r.height + 10 - height
                    }
                    TextArea.flickable: TextArea {
                        id: field
                        objectName: "support-input"
                        placeholderText: Texts.get("supportInputHint")
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        font: Theme.fonts.bodyLarge
                        color: Theme.colors.onSurface
                        leftPadding: 16
                        rightPadding: 16
                        topPadding: 10
                        bottomPadding: 10
                        background: null
                        onCursorRectangleChanged: flick.ensureVisible(cursorRectangle)
                        Keys.onPressed: function(event) {
                            if (composer.onKeyEvent(event) || composer.page.onKeyEvent(event)) event.accepted = true
                        }
                    }
                }
            }
            RoundButton {
                id: sendButton
                objectName: "support-send"
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 4
                width: 40
                height: 40
                enabled: composer.canSend
                Accessible.name: Texts.get("supportSend")
                ToolTip.visible: hovered
                ToolTip.text: Texts.get("supportSend")
                contentItem: Icon {
                    name: "send"
                    size: 20
                    color: sendButton.enabled ? Theme.colors.onPrimary : Theme.withAlpha(Theme.colors.onSurface, 97)
                }
                background: Rectangle {
                    radius: 20
                    color: sendButton.enabled ? Theme.colors.primary : Theme.withAlpha(Theme.colors.onSurface, 31)
                }
                onClicked: composer.page.send()
            }
        }
    }
}
