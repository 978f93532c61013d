// The sign-in card of a signed-out user: a lock, "Log in to contact support" and the sign-in
// button.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

SupportCard {
    id: card
    objectName: "support-login-required"
    signal loginRequested()

    Icon { anchors.horizontalCenter: parent.horizontalCenter; name: "lock"; size: 32; color: Theme.colors.primary }
    Label {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: Texts.get("supportLoginRequired")
        font: Theme.fonts.bodyMedium
        wrapMode: Text.Wrap
        color: Theme.colors.onSurfaceVariant
    }
    FilledAction {
        objectName: "support-login-action"
        anchors.horizontalCenter: parent.horizontalCenter
        text: Texts.get("supportLoginAction")
        onClicked: card.loginRequested()
    }
}
