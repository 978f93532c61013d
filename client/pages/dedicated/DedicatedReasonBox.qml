// Why a machine is stopped or failed: the icon and the message on the tone's colour at 10 %,
// and an optional action beside the message from 420 px, under it at the right below that.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

Rectangle {
    id: box
    objectName: "dedicated-reason"
    property string tone: "danger"
    property string icon: "error_outline"
    property string text: ""
    property string actionText: ""
    signal actionClicked()
    readonly property color toneColor: DedicatedTones.colors(Theme.colors, tone).foreground
    readonly property bool hasAction: actionText !== ""
    readonly property bool wide: width >= 420
    readonly property alias action: actionButton
    readonly property alias message: messageLabel
    radius: 12
    color: DedicatedTones.alpha(toneColor, 0.1)
    implicitHeight: (wide || !hasAction) ? Math.max(messageLabel.height, hasAction ? actionButton.height : 0) + 24
                                         : messageLabel.height + 28 + actionButton.height

    Icon {
        id: glyph
        x: 12; y: 12
        name: box.icon
        size: 20
        color: box.toneColor
    }
    Label {
        id: messageLabel
        x: glyph.x + glyph.width + 8
        y: 12
        width: box.width - x - 12 - (box.wide && box.hasAction ? actionButton.width + 8 : 0)
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: box.text
        font: Theme.fonts.bodySmall
        color: Theme.colors.onSurface
    }
    TextAction {
        id: actionButton
        objectName: "dedicated-reason-action"
        visible: box.hasAction
        text: box.actionText
        x: box.width - 12 - width
        y: box.wide ? Math.max(6, 12 + (messageLabel.height - height) / 2) : messageLabel.y + messageLabel.height + 4
        onClicked: box.actionClicked()
    }
}
