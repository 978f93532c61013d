// The sign-in reminder: "Later" closes, "Sign in now" closes with true.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets

CommonDialog {
    id: dialog
    // {title, heading, description, later, signIn}
    property var texts: ({})
    property bool narrow: false
    title: texts.title || ""
    ReminderBody {
        id: body
        narrow: dialog.narrow
        icon: "lock"
        tileColor: Theme.colors.primaryContainer
        iconColor: Theme.colors.onPrimaryContainer
        Label { width: parent.width; text: dialog.texts.heading || ""; textFormat: Text.PlainText; wrapMode: Text.Wrap
                font: body.semibold(Theme.fonts.titleMedium); color: Theme.colors.onSurface }
        Item { width: 1; height: 4 }
        Label { width: parent.width; text: dialog.texts.description || ""; textFormat: Text.PlainText; wrapMode: Text.Wrap
                font: Theme.fonts.bodyMedium; color: Theme.colors.onSurfaceVariant }
    }
    actions: [
        TextAction { objectName: "later"; text: dialog.texts.later || ""; onClicked: dialog.close(false) },
        FilledAction {
            objectName: "signIn"
            text: dialog.texts.signIn || ""
            minimumWidth: 120
            width: dialog.narrow ? dialog.bodyWidth : implicitWidth
            onClicked: dialog.close(true)
        }
    ]
}
