// The account page (page label userInfo): the sign-in form while signed out, else the
// account card, the help-and-support card and the sign-out button, fading in once. The page
// owns its view model, so whatever ends after the page closed finds nothing to change.
// Pages it opens go on the window's page stack (the nearest AppRoot); pages of modules not
// built yet show a "coming later" page.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets
import Zup.Login
import Zup.Account
import Zup.Support

Rectangle {
    id: page
    objectName: "accountPage"
    color: Theme.colors.surface

    property alias model: model
    property alias notices: notices
    property bool depositOpen: false
    // Support answered since the user last looked.
    readonly property bool supportUnread: SupportUnread.unread
    readonly property string rechargeCardUrl: "qrc:/qt/qml/Zup/Purchase/RechargeCardPage.qml"
    readonly property string paymentUrl: "qrc:/qt/qml/Zup/Purchase/PurchasePaymentPage.qml"

    AccountPageModel {
        id: model
        onNotice: function(text) { notices.show(text) }
        onPaymentRequested: function(tradeNo, amount, title, kind) {
            page.openUrlPage(page.paymentUrl, title, {tradeNo: tradeNo, amount: amount, name: title, kind: kind})
        }
    }
    Component.onCompleted: model.start()

    function host() {
        for (var p = page.parent; p; p = p.parent) {
            if (typeof p.push === "function" && typeof p.showCommonDialog === "function") return p
        }
        return null
    }
    function openPage(component, properties) {
        var root = host()
        if (root) return root.push(component, properties || {})
        return null
    }
    // A page of another module by its URL; its placeholder while that module is not there.
    function openUrlPage(url, title, properties) {
        var component = Qt.createComponent(url)
        if (component.status === Component.Ready) return openPage(component, properties)
        return openPage(pendingComponent, {title: title})
    }
    function windowNotice(text) {
        var root = host()
        if (root) root.showNotifier(text)
        else notices.show(text)
    }
    function confirmLogout() {
        var root = host()
        if (!root) return
        root.showCommonDialog(logoutDialog, {}).then(function(yes) {
            if (yes === true) model.logout()
        })
    }
    function showAutoRenewHelp() {
        var root = host()
        if (!root) return
        root.showCommonDialog(helpDialog, {})
    }

    Component {
        id: pendingComponent
        Rectangle {
            objectName: "pendingPage"
            property string title
            color: Theme.colors.surface
            IconButton {
                x: 8
                y: 8
                label: Texts.get("back")
                iconName: "arrow_back"
                onClicked: parent.StackView.view.pop()
            }
            Label {
                anchors.centerIn: parent
                width: parent.width - 48
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: parent.title
                font: Theme.fonts.titleLarge
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
    // The registration and password reset pages close themselves when they are done or
    // their back link is pressed; their notices show over the whole window, since this page
    // lies under them.
    Component {
        id: registerComponent
        RegisterPage {
            onCloseRequested: if (StackView.view && StackView.view.currentItem === this) StackView.view.pop()
            onNotice: function(text, error) { page.windowNotice(text) }
        }
    }
    Component {
        id: forgetComponent
        ForgetPasswordPage {
            onCloseRequested: if (StackView.view && StackView.view.currentItem === this) StackView.view.pop()
            onNotice: function(text, error) { page.windowNotice(text) }
        }
    }
    Component { id: faqComponent; FaqPage {} }
    Component { id: supportComponent; SupportChatPage {} }
    Component {
        id: logoutDialog
        CommonDialog {
            id: dialog
            objectName: "logoutDialog"
            title: Texts.get("logoutConfirmTitle")
            Label {
                width: parent.width
                text: Texts.get("logoutConfirmMessage")
                wrapMode: Text.Wrap
                font: Theme.fonts.bodyMedium
                color: Theme.colors.onSurfaceVariant
            }
            actions: [
                Button {
                    font.capitalization: Font.MixedCase
                    objectName: "logoutCancel"
                    flat: true
                    text: Texts.get("cancel")
                    Material.foreground: Theme.colors.primary
                    onClicked: dialog.close(false)
                },
                Button {
                    font.capitalization: Font.MixedCase
                    objectName: "logoutConfirm"
                    flat: true
                    text: Texts.get("logoutConfirmAction")
                    Material.foreground: Theme.colors.error
                    onClicked: dialog.close(true)
                }
            ]
        }
    }
    Component {
        id: helpDialog
        CommonDialog {
            id: dialog
            objectName: "autoRenewHelpDialog"
            title: Texts.get("userCenterAutoRenewalHelpTitle")
            Label {
                width: parent.width
                text: Texts.get("userCenterAutoRenewalHelpBody")
                wrapMode: Text.Wrap
                font: Theme.fonts.bodyMedium
                color: Theme.colors.onSurfaceVariant
            }
            actions: [
                Button {
                    font.capitalization: Font.MixedCase
                    objectName: "helpConfirm"
                    flat: true
                    text: Texts.get("confirm")
                    Material.foreground: Theme.colors.primary
                    onClicked: dialog.close(true)
                }
            ]
        }
    }

    BusyIndicator {
        objectName: "accountLoading"
        anchors.centerIn: parent
        visible: model.view === "loading"
        running: visible
    }

    Loader {
        id: signIn
        objectName: "signInLoader"
        anchors.fill: parent
        active: model.view === "signIn"
        sourceComponent: LoginFragment {
            onNotice: function(text, error) { notices.show(text) }
            onRegisterRequested: page.openPage(registerComponent)
            onForgotRequested: page.openPage(forgetComponent)
        }
    }

    Flickable {
        id: scroller
        objectName: "accountScroller"
        anchors.fill: parent
        visible: model.view === "account"
        contentHeight: content.height + 48
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        opacity: 0
        ScrollBar.vertical: CommonScrollBar {}
        readonly property bool pulled: contentY < -72
        onDragEnded: if (pulled) model.sync()
        onVisibleChanged: if (visible && opacity === 0) fadeIn.start()
        Component.onCompleted: if (visible) fadeIn.start()
        NumberAnimation { id: fadeIn; target: scroller; property: "opacity"; from: 0; to: 1; duration: 800; easing.type: Easing.InQuad }

        Column {
            id: content
            x: (scroller.width - width) / 2
            y: 24
            width: Math.min(scroller.width - 32, 720)
            spacing: 16

            AccountCard {
                id: accountCard
                width: parent.width
                model: page.model
                onHelpRequested: page.showAutoRenewHelp()
            }

            Rectangle {
                id: helpCard
                objectName: "helpCard"
                width: parent.width
                height: helpColumn.implicitHeight + 24
                radius: 24
                color: Theme.colors.surfaceContainerLow
                Column {
                    id: helpColumn
                    x: 8
                    y: 12
                    width: parent.width - 16
                    spacing: 2
                    Label {
                        x: 12
                        height: 36
                        verticalAlignment: Text.AlignVCenter
                        text: Texts.get("userCenterHelpSupport")
                        font: Theme.fonts.titleMedium
                        color: Theme.colors.onSurface
                    }
                    HelpEntry {
                        objectName: "rechargeCardEntry"
                        width: parent.width
                        iconName: "card_giftcard"
                        title: Texts.get("rechargeCardTitle")
                        subtitle: Texts.get("rechargeCardEntrySubtitle")
                        onClicked: page.openUrlPage(page.rechargeCardUrl, Texts.get("rechargeCardTitle"), {})
                    }
                    HelpEntry {
                        objectName: "depositEntry"
                        width: parent.width
                        iconName: "account_balance_wallet"
                        title: Texts.get("userCenterDeposit")
                        subtitle: Texts.get("userCenterDepositSubtitle")
                        arrow: page.depositOpen ? "keyboard_arrow_up" : "keyboard_arrow_down"
                        onClicked: page.depositOpen = !page.depositOpen
                    }
                    Column {
                        objectName: "depositForm"
                        visible: page.depositOpen
                        x: 12
                        width: parent.width - 24
                        spacing: 8
                        TextField {
                            id: amountField
                            objectName: "depositAmount"
                            width: parent.width
                            placeholderText: Texts.get("userCenterDepositHint")
                            inputMethodHints: Qt.ImhFormattedNumbersOnly
                            selectByMouse: true
                            onAccepted: if (!model.ordering) model.recharge(text)
                        }
                        CommonButton {
                            font.capitalization: Font.MixedCase
                            id: depositButton
                            objectName: "depositButton"
                            width: parent.width
                            height: 48
                            highlighted: true
                            enabled: !model.ordering
                            Material.background: Theme.colors.primary
                            contentItem: Item {
                                BusyIndicator {
                                    anchors.centerIn: parent
                                    width: 24
                                    height: 24
                                    visible: model.ordering
                                    running: visible
                                    Material.accent: Theme.colors.onPrimary
                                }
                                Label {
                                    anchors.centerIn: parent
                                    visible: !model.ordering
                                    text: Texts.get("userCenterDepositAction")
                                    font: Theme.fonts.labelLarge
                                    color: Theme.colors.onPrimary
                                }
                            }
                            onClicked: model.recharge(amountField.text)
                        }
                        Item { width: 1; height: 4 }
                    }
                    HelpEntry {
                        objectName: "faqEntry"
                        width: parent.width
                        iconName: "help_outline"
                        title: Texts.get("userCenterFaqTitle")
                        subtitle: Texts.get("userCenterFaqSubtitle")
                        onClicked: page.openPage(faqComponent)
                    }
                    HelpEntry {
                        objectName: "supportEntry"
                        width: parent.width
                        iconName: "support_agent"
                        title: Texts.get("userCenterOnlineSupport")
                        subtitle: Texts.get("userCenterOnlineSupportSubtitle")
                        badge: true
                        unread: page.supportUnread
                        onClicked: page.openPage(supportComponent)
                    }
                    Flow {
                        x: 12
                        width: parent.width - 24
                        spacing: 8
                        topPadding: 8
                        bottomPadding: 4
                        Repeater {
                            model: [
                                {name: "websiteButton", key: "userCenterOfficialWebsite", icon: "language", url: page.model.officialWebsite},
                                {name: "groupButton", key: "userCenterJoinGroup", icon: "groups", url: page.model.userGroup},
                                {name: "downloadButton", key: "userCenterClientDownload", icon: "download", url: page.model.clientDownload}
                            ]
                            delegate: Button {
                                font.capitalization: Font.MixedCase
                                required property var modelData
                                objectName: modelData.name
                                flat: true
                                Material.foreground: Theme.colors.primary
                                text: Texts.get(modelData.key)
                                icon.source: ""
                                onClicked: page.model.openLink(modelData.url)
                            }
                        }
                    }
                }
            }

            CommonButton {
                font.capitalization: Font.MixedCase
                objectName: "logoutButton"
                width: parent.width
                height: 52
                text: Texts.get("logoutConfirmAction")
                Material.background: Theme.colors.errorContainer
                Material.foreground: Theme.colors.onErrorContainer
                onClicked: page.confirmLogout()
            }
        }
    }

    BusyIndicator {
        objectName: "refreshIndicator"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 12
        width: 36
        height: 36
        visible: model.view === "account" && (model.syncing || scroller.pulled)
        running: visible
    }

    PageNotice { id: notices }
}
