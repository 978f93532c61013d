// The plan reminder: the condition's highlight, the traffic used of the total, the expiry
// and the advice; "Later" closes, "Buy now" closes with true.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets

CommonDialog {
    id: dialog
    // {title, highlight, usage, expiry, advice, later, buy}
    property var texts: ({})
    property bool narrow: false
    title: texts.title || ""
    ReminderBody {
        id: body
        narrow: dialog.narrow
        icon: "warning"
        Label { width: parent.width; text: dialog.texts.highlight || ""; textFormat: Text.PlainText; wrapMode: Text.Wrap
                font: body.semibold(Theme.fonts.titleMedium); color: Theme.colors.onSurface }
        Label { width: parent.width; text: dialog.texts.usage || ""; textFormat: Text.PlainText; wrapMode: Text.Wrap
                font: Theme.fonts.bodyMedium; color: Theme.colors.onSurfaceVariant }
        Label { width: parent.width; text: dialog.texts.expiry || ""; textFormat: Text.PlainText; wrapMode: Text.Wrap
                font: Theme.fonts.bodyMedium; color: Theme.colors.onSurfaceVariant }
        Label { width: parent.width; text: dialog.texts.advice || ""; textFormat: Text.PlainText; wrapMode: Text.Wrap
                font: Theme.fonts.bodySmall; color: Theme.colors.onSurfaceVariant }
    }
    actions: [
        TextAction { objectName: "later"; text: dialog.texts.later || ""; onClicked: dialog.close(false) },
        FilledAction {
            objectName: "buy"
            text: dialog.texts.buy || ""
            minimumWidth: 140
            width: dialog.narrow ? dialog.bodyWidth : implicitWidth
            onClicked: dialog.close(true)
        }
    ]
}
