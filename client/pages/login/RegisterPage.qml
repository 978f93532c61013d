// The registration page: the address as a local part and a domain from the guest
// configuration's list (else the built-in eight), the password, the invite code (required
// when the panel forces it) and, when the panel verifies addresses, the e-mail code row.
// It closes itself after a successful registration (closeRequested); the host shows the
// notices.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Account

Item {
    id: page
    objectName: "registerPage"
    signal closeRequested()
    signal notice(string text, bool error)
    property var errors: ({})
    property alias model: model
    property alias localField: localField
    property alias passwordField: passwordField
    property alias inviteField: inviteField
    property alias codeField: codeField

    function submit() {
        if (model.registering) return
        page.errors = model.validate(localField.text, passwordField.text, inviteField.text, codeField.text)
        if (Object.keys(page.errors).length > 0) return
        model.submit(localField.text, passwordField.text, inviteField.text, codeField.text)
    }

    RegisterViewModel {
        id: model
        onNotice: function(text, error) { page.notice(text, error) }
        onCloseRequested: page.closeRequested()
    }
    Component.onCompleted: model.load()

    BusyIndicator {
        objectName: "configLoading"
        anchors.centerIn: parent
        running: model.configLoading
        visible: model.configLoading
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        visible: !model.configLoading
        contentHeight: Math.max(height, card.height + 64)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Rectangle {
            id: card
            width: page.width > 460 ? 400 : Math.max(0, page.width - 32)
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
                    text: Texts.get("registerTitle")
                    font: Theme.fonts.headlineSmall
                    color: Theme.colors.onSurface
                    horizontalAlignment: Text.AlignHCenter
                }
                Label {
                    width: parent.width
                    text: Texts.get("registerSubtitle")
                    font: Theme.fonts.bodyMedium
                    color: Theme.colors.onSurfaceVariant
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                Row {
                    width: parent.width
                    spacing: 8
                    AccountField {
                        id: localField
                        objectName: "localField"
                        width: parent.width - suffixBox.width - 8
                        label: Texts.get("registerEmailLabel")
                        icon: "mail_outline"
                        error: page.errors.email || ""
                    }
                    ComboBox {
                        id: suffixBox
                        // The style's list card under the box always draws through an
                        // elevation layer (see FlatWithoutEffects); without effects, no layer.
                        Binding {
                            target: suffixBox.popup.background ? suffixBox.popup.background.layer : null
                            property: "enabled"
                            value: false
                            when: !Theme.effects
                        }
                        objectName: "suffixBox"
                        width: Math.min(170, parent.width * 0.45)
                        model: model.suffixes
                        currentIndex: Math.max(0, model.suffixes.indexOf(model.selectedSuffix))
                        onActivated: model.selectedSuffix = currentText
                        // The domains come from the panel: shown as plain text, never as markup.
                        // The box's own right padding already keeps the indicator's room.
                        contentItem: Label {
                            objectName: "suffixText"
                            leftPadding: 12
                            text: suffixBox.displayText
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            verticalAlignment: Text.AlignVCenter
                            color: Theme.colors.onSurface
                        }
                        delegate: ItemDelegate {
                            required property string modelData
                            required property int index
                            width: suffixBox.width
                            highlighted: suffixBox.highlightedIndex === index
                            contentItem: Label {
                                text: modelData
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Theme.colors.onSurface
                            }
                        }
                    }
                }
                Row {
                    width: parent.width
                    spacing: 8
                    visible: model.emailCodeShown
                    AccountField {
                        id: codeField
                        objectName: "codeField"
                        width: parent.width - sendButton.width - 8
                        label: Texts.get("registerEmailCodeLabel")
                        icon: "verified_user"
                        error: page.errors.emailCode || ""
                    }
                    Button {
                        id: sendButton
                        FlatWithoutEffects { control: sendButton }
                        objectName: "sendCodeButton"
                        width: 100
                        height: 48
                        font.capitalization: Font.MixedCase
                        enabled: !model.counting && model.canSendCode(localField.text)
                        text: model.counting ? Texts.get("registerCountdownSeconds", [model.secondsLeft])
                                             : Texts.get("registerSendCode")
                        onClicked: model.sendCode(localField.text)
                    }
                }
                AccountField {
                    id: passwordField
                    objectName: "passwordField"
                    width: parent.width
                    label: Texts.get("registerPasswordLabel")
                    icon: "lock_outline"
                    password: true
                    error: page.errors.password || ""
                }
                AccountField {
                    id: inviteField
                    objectName: "inviteField"
                    width: parent.width
                    label: model.inviteRequired ? Texts.get("registerInviteCodeRequiredLabel")
                                                : Texts.get("registerInviteCodeOptionalLabel")
                    icon: "card_giftcard"
                    error: page.errors.invite || ""
                }
                AccountButton {
                    objectName: "signUpButton"
                    width: parent.width
                    label: Texts.get("registerButton")
                    busy: model.registering
                    onClicked: page.submit()
                }
                Button {
                    objectName: "backLink"
                    anchors.horizontalCenter: parent.horizontalCenter
                    flat: true
                    font.capitalization: Font.MixedCase
                    text: "\u2190  " + Texts.get("registerBackToLogin")
                    onClicked: page.closeRequested()
                }
            }
        }
    }
}
