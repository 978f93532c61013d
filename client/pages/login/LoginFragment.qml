// The sign-in form: a centred card (400 wide when the view offers more than 460, else the
// view less 32) that scrolls. Fields are checked only on submit; the sign-in itself is the
// process's LoginViewModel, which acts on this form only while it exists. Navigation and
// notices belong to the host: registerRequested, forgotRequested, notice.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Account

Item {
    id: form
    objectName: "loginFragment"
    signal registerRequested()
    signal forgotRequested()
    signal notice(string text, bool error)

    property bool remember: false
    property string emailError: ""
    property alias emailField: emailField
    property alias passwordField: passwordField
    property alias scroller: scroller

    // Called by the view model with the remembered address.
    function applyRemembered(email) {
        emailField.text = email
        form.remember = true
    }
    function submit() {
        if (LoginViewModel.loading) return
        var errors = LoginViewModel.validate(emailField.text)
        form.emailError = errors.email || ""
        if (form.emailError.length > 0) return
        LoginViewModel.submit(form, emailField.text, passwordField.text, form.remember)
    }

    Component.onCompleted: {
        Qt.callLater(LoginViewModel.resetState)
        LoginViewModel.restoreRemembered(form)
    }
    Connections {
        target: LoginViewModel
        function onNotice(text) { form.notice(text, false) }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: Math.max(height, card.height + 64)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Rectangle {
            id: card
            objectName: "loginCard"
            width: form.width > 460 ? 400 : Math.max(0, form.width - 32)
            height: column.implicitHeight + 48
            x: (form.width - width) / 2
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
                    text: Texts.get("loginTitle")
                    font: Theme.fonts.headlineSmall
                    color: Theme.colors.onSurface
                    horizontalAlignment: Text.AlignHCenter
                }
                Label {
                    width: parent.width
                    text: Texts.get("loginSubtitle")
                    font: Theme.fonts.bodyMedium
                    color: Theme.colors.onSurfaceVariant
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                AccountField {
                    id: emailField
                    objectName: "emailField"
                    width: parent.width
                    label: Texts.get("loginEmailLabel")
                    icon: "mail_outline"
                    error: form.emailError
                    input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                    onAccepted: passwordField.input.forceActiveFocus()
                }
                AccountField {
                    id: passwordField
                    objectName: "passwordField"
                    width: parent.width
                    label: Texts.get("loginPasswordLabel")
                    icon: "lock_outline"
                    password: true
                    onAccepted: form.submit()
                }
                CheckBox {
                    objectName: "rememberBox"
                    text: Texts.get("loginRememberMe")
                    checked: form.remember
                    onToggled: form.remember = checked
                }
                AccountButton {
                    objectName: "signInButton"
                    width: parent.width
                    label: Texts.get("loginButton")
                    trailingIcon: "arrow_forward"
                    busy: LoginViewModel.loading
                    onClicked: form.submit()
                }
                Label {
                    objectName: "loginError"
                    width: parent.width
                    visible: LoginViewModel.hasError
                    // Panel texts are shown as they are: rich text would render their tags.
                    text: LoginViewModel.error
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.colors.error
                    font: Theme.fonts.bodyMedium
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8
                    Button {
                        objectName: "registerLink"
                        flat: true
                        font.capitalization: Font.MixedCase
                        text: Texts.get("loginRegisterLink")
                        onClicked: form.registerRequested()
                    }
                    Button {
                        objectName: "forgotLink"
                        flat: true
                        font.capitalization: Font.MixedCase
                        text: Texts.get("loginForgotPasswordLink")
                        onClicked: form.forgotRequested()
                    }
                }
                Label {
                    width: parent.width
                    text: Texts.get("loginCopyright", [new Date().getFullYear()])
                    font: Theme.fonts.labelSmall
                    color: Theme.colors.outline
                    horizontalAlignment: Text.AlignHCenter
                }
            }
        }
    }
}
