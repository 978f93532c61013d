// The password reset page over the process's ForgetPasswordViewModel, so the typed texts,
// the flags and a running countdown survive closing and reopening it. The send button is
// enabled by the address as typed and the countdown; the reset checks all four rules.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Account

Item {
    id: page
    objectName: "forgetPasswordPage"
    signal closeRequested()
    signal notice(string text, bool error)
    property var errors: ({})
    property alias emailField: emailField
    property alias codeField: codeField
    property alias passwordField: passwordField

    function submit() {
        if (ForgetPasswordViewModel.resetting) return
        page.errors = ForgetPasswordViewModel.validate()
        if (Object.keys(page.errors).length > 0) return
        ForgetPasswordViewModel.reset(page)
    }

    Connections {
        target: ForgetPasswordViewModel
        function onNotice(from, text, error) { if (from === page) page.notice(text, error) }
        function onCloseRequested(from) { if (from === page) page.closeRequested() }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: Math.max(height, card.height + 64)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Rectangle {
            id: card
            width: Math.min(400, Math.max(0, page.width - 32))
            height: column.implicitHeight + 48
            x: (page.width - width) / 2
            y: Math.max(32, (scroller.height - height) / 2)
            radius: 24
            color: Theme.colors.surfaceContainerLow

            Column {
                id: column
                x: 24
                y: 24
                width: card.width - 48
                spacing: 16

                Label {
                    width: parent.width
                    text: Texts.get("forgetPwdTitle")
                    font: Theme.fonts.headlineSmall
                    color: Theme.colors.onSurface
                    horizontalAlignment: Text.AlignHCenter
                }
                Label {
                    width: parent.width
                    text: Texts.get("forgetPwdSubtitle")
                    font: Theme.fonts.bodyMedium
                    color: Theme.colors.onSurfaceVariant
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                AccountField {
                    id: emailField
                    objectName: "emailField"
                    width: parent.width
                    label: Texts.get("forgetPwdEmailLabel")
                    icon: "mail_outline"
                    text: ForgetPasswordViewModel.email
                    error: page.errors.email || ""
                    input.onTextChanged: if (ForgetPasswordViewModel.email !== emailField.text) ForgetPasswordViewModel.email = emailField.text
                }
                Row {
                    width: parent.width
                    spacing: 8
                    AccountField {
                        id: codeField
                        objectName: "codeField"
                        width: parent.width - sendButton.width - 8
                        label: Texts.get("forgetPwdEmailCodeLabel")
                        icon: "verified_user"
                        text: ForgetPasswordViewModel.emailCode
                        error: page.errors.emailCode || ""
                        input.onTextChanged: if (ForgetPasswordViewModel.emailCode !== codeField.text) ForgetPasswordViewModel.emailCode = codeField.text
                    }
                    Button {
                        id: sendButton
                        FlatWithoutEffects { control: sendButton }
                        objectName: "sendCodeButton"
                        width: 100
                        height: 48
                        font.capitalization: Font.MixedCase
                        enabled: ForgetPasswordViewModel.sendEnabled
                        text: ForgetPasswordViewModel.counting
                              ? Texts.get("forgetPwdCountdownSeconds", [ForgetPasswordViewModel.secondsLeft])
                              : Texts.get("forgetPwdSendCode")
                        onClicked: ForgetPasswordViewModel.sendCode(page)
                    }
                }
                AccountField {
                    id: passwordField
                    objectName: "passwordField"
                    width: parent.width
                    label: Texts.get("forgetPwdNewPasswordLabel")
                    icon: "lock_outline"
                    password: true
                    revealed: !ForgetPasswordViewModel.passwordHidden
                    text: ForgetPasswordViewModel.password
                    error: page.errors.password || ""
                    input.onTextChanged: if (ForgetPasswordViewModel.password !== passwordField.text) ForgetPasswordViewModel.password = passwordField.text
                    onRevealedChanged: if (revealed === ForgetPasswordViewModel.passwordHidden)
                                           ForgetPasswordViewModel.togglePasswordVisibility()
                }
                AccountButton {
                    objectName: "resetButton"
                    width: parent.width
                    label: Texts.get("forgetPwdResetButton")
                    busy: ForgetPasswordViewModel.resetting
                    onClicked: page.submit()
                }
                Button {
                    objectName: "backLink"
                    anchors.horizontalCenter: parent.horizontalCenter
                    flat: true
                    font.capitalization: Font.MixedCase
                    text: Texts.get("forgetPwdBackToLogin")
                    onClicked: page.closeRequested()
                }
            }
        }
    }
}
