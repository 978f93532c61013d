// The referral page (page label referer): the user's first invite code and link, its QR
// code (save and share), the statistics and the rules, and the invitation text. It opens
// with the cached data at once and takes the panel's when it arrives; without any data it
// shows a spinner, and after a failed load the retry state.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets
import Zup.Account

Rectangle {
    id: page
    objectName: "invitePage"
    color: Theme.colors.surface

    property alias model: model
    property alias notices: notices
    // The QR code's rendering boundary for the capture (null when the content is not shown).
    readonly property Item qrBoundary: content.item ? content.item.qrBox : null
    // The path the last save or share wrote, for tests.
    property string lastQrPath: ""

    InvitePageModel {
        id: model
        onNotice: function(text) { notices.show(text) }
    }
    Component.onCompleted: model.start()

    function host() {
        for (var p = page.parent; p; p = p.parent) {
            if (typeof p.showSheet === "function" && typeof p.showCommonDialog === "function") return p
        }
        return null
    }
    // Captures the QR box at one device pixel per logical pixel, then saves or shares it.
    function captureQr(share) {
        var box = page.qrBoundary
        if (!box) { model.captureFailed(); return }
        var ok = box.grabToImage(function(result) {
            page.lastQrPath = share ? model.shareQrCode(result.image) : model.saveQrCode(result.image)
        }, Qt.size(box.width, box.height))
        if (!ok) model.captureFailed()
    }
    function saveQr() { captureQr(false) }
    function shareQr() { captureQr(true) }
    function showQrOptions() {
        var root = host()
        if (root) root.showSheet(qrOptionsComponent, {})
    }
    function showInvitation() {
        var root = host()
        if (root) root.showSheet(invitationComponent, {isScrollControlled: true})
    }

    BusyIndicator {
        objectName: "inviteLoading"
        anchors.centerIn: parent
        visible: !model.hasData && !model.loadFailed
        running: visible
    }

    Column {
        objectName: "inviteFailed"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        visible: !model.hasData && model.loadFailed
        spacing: 16
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "cloud_off"
            size: 56
            color: Theme.colors.onSurfaceVariant
        }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Texts.get("referLoadFailed")
            font: Theme.fonts.bodyLarge
            color: Theme.colors.onSurfaceVariant
        }
        CommonButton {
            font.capitalization: Font.MixedCase
            objectName: "retryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            highlighted: true
            Material.background: Theme.colors.primary
            Material.foreground: Theme.colors.onPrimary
            text: Texts.get("retry")
            onClicked: model.retry()
        }
    }

    Loader {
        id: content
        anchors.fill: parent
        active: model.hasData
        sourceComponent: contentComponent
    }

    component Card: Rectangle {
        default property alias body: cardColumn.data
        property real padding: 20
        width: parent ? parent.width : 0
        height: cardColumn.implicitHeight + 2 * padding
        radius: 20
        color: Theme.colors.surfaceContainerLow
        Column {
            id: cardColumn
            x: parent.padding
            y: parent.padding
            width: parent.width - 2 * parent.padding
            spacing: 12
        }
    }

    Component {
        id: contentComponent
        Flickable {
            id: scroller
            objectName: "inviteScroller"
            property alias qrBox: qrBox
            contentHeight: column.height + 48
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: CommonScrollBar {}

            Column {
                id: column
                x: (scroller.width - width) / 2
                y: 24
                width: Math.min(scroller.width - 32, 640)
                spacing: 16

                Card {
                    objectName: "inviteHeaderCard"
                    Icon {
                        name: "card_giftcard"
                        size: 40
                        color: Theme.colors.primary
                    }
                    Label {
                        width: parent.width
                        text: Texts.get("referInviteTitle")
                        font: Theme.fonts.headlineSmall
                        color: Theme.colors.onSurface
                        wrapMode: Text.Wrap
                    }
                    Label {
                        width: parent.width
                        text: Texts.get("referInviteSubtitle")
                        font: Theme.fonts.bodyMedium
                        color: Theme.colors.onSurfaceVariant
                        wrapMode: Text.Wrap
                    }
                    Rectangle {
                        width: parent.width
                        height: 52
                        radius: 12
                        color: "transparent"
                        border.width: 1
                        border.color: Theme.colors.outlineVariant
                        Label {
                            objectName: "inviteCodeText"
                            x: 16
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - copyButton.width - 40
                            elide: Text.ElideRight
                            textFormat: Text.PlainText
                            text: Texts.get("referCodeLabel", [model.code])
                            font: Theme.fonts.titleSmall
                            color: Theme.colors.onSurface
                        }
                        Button {
                            font.capitalization: Font.MixedCase
                            id: copyButton
                            objectName: "copyCodeButton"
                            anchors.right: parent.right
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            flat: true
                            Material.foreground: Theme.colors.primary
                            text: Texts.get("copy")
                            onClicked: model.copyText(model.code, "referCodeCopied")
                        }
                    }
                    Label {
                        width: parent.width
                        text: Texts.get("referShareHint")
                        font: Theme.fonts.bodySmall
                        color: Theme.colors.onSurfaceVariant
                        wrapMode: Text.Wrap
                    }
                }

                Card {
                    objectName: "qrCard"
                    Item {
                        width: parent.width
                        height: Math.max(qrTitle.implicitHeight, qrHint.implicitHeight)
                        Label {
                            id: qrTitle
                            text: Texts.get("referQrShareTitle")
                            font: Theme.fonts.titleMedium
                            color: Theme.colors.onSurface
                        }
                        Label {
                            id: qrHint
                            anchors.right: parent.right
                            anchors.verticalCenter: qrTitle.verticalCenter
                            width: Math.min(implicitWidth, parent.width - qrTitle.implicitWidth - 12)
                            elide: Text.ElideRight
                            text: Texts.get("referQrScanHint")
                            font: Theme.fonts.bodySmall
                            color: Theme.colors.onSurfaceVariant
                        }
                    }
                    QrCode {
                        id: qrBox
                        objectName: "qrCode"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 200
                        height: 200
                        margin: 10
                        text: model.inviteLink
                        TapHandler {
                            acceptedButtons: Qt.LeftButton
                            onLongPressed: page.showQrOptions()
                        }
                        TapHandler {
                            acceptedButtons: Qt.RightButton
                            onTapped: page.showQrOptions()
                        }
                    }
                    Flow {
                        width: parent.width
                        spacing: 8
                        Button {
                            font.capitalization: Font.MixedCase
                            objectName: "shareQrButton"
                            flat: true
                            Material.foreground: Theme.colors.primary
                            text: Texts.get("referShareQr")
                            onClicked: page.shareQr()
                        }
                        Button {
                            font.capitalization: Font.MixedCase
                            objectName: "saveQrButton"
                            flat: true
                            Material.foreground: Theme.colors.primary
                            text: Texts.get("referSaveQr")
                            onClicked: page.saveQr()
                        }
                        Button {
                            font.capitalization: Font.MixedCase
                            objectName: "copyLinkButton"
                            flat: true
                            Material.foreground: Theme.colors.primary
                            text: Texts.get("copyLink")
                            onClicked: model.copyText(model.inviteLink, "referLinkCopied")
                        }
                    }
                }

                Card {
                    objectName: "statCard"
                    Label {
                        text: Texts.get("referStatTitle")
                        font: Theme.fonts.titleMedium
                        color: Theme.colors.onSurface
                    }
                    Row {
                        width: parent.width
                        spacing: 12
                        Repeater {
                            model: [
                                {name: "invitedCount", key: "referInvitedCount", value: String(page.model.invitedCount), tint: false},
                                {name: "totalCommission", key: "referTotalCommission", value: page.model.totalCommission, tint: true}
                            ]
                            delegate: Rectangle {
                                required property var modelData
                                width: (parent.width - 12) / 2
                                height: 80
                                radius: 14
                                color: Theme.colors.surfaceContainerHighest
                                Column {
                                    x: 14
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: parent.width - 28
                                    spacing: 4
                                    Label {
                                        objectName: modelData.name
                                        text: modelData.value
                                        textFormat: Text.PlainText
                                        font: Theme.fonts.titleLarge
                                        color: modelData.tint ? Theme.colors.secondary : Theme.colors.onSurface
                                    }
                                    Label {
                                        width: parent.width
                                        elide: Text.ElideRight
                                        text: Texts.get(modelData.key)
                                        font: Theme.fonts.labelMedium
                                        color: Theme.colors.onSurfaceVariant
                                    }
                                }
                            }
                        }
                    }
                }

                Card {
                    objectName: "ruleCard"
                    Label {
                        text: Texts.get("referRuleTitle")
                        font: Theme.fonts.titleMedium
                        color: Theme.colors.onSurface
                    }
                    Repeater {
                        model: [Texts.get("referRule1"), Texts.get("referRule2", [page.model.code]), Texts.get("referRule3")]
                        delegate: Row {
                            required property int index
                            required property string modelData
                            width: parent.width
                            spacing: 12
                            Rectangle {
                                width: 24
                                height: 24
                                radius: 6
                                color: Theme.withAlpha(Theme.colors.primary, 31)
                                Label {
                                    anchors.centerIn: parent
                                    text: String(index + 1)
                                    font: Theme.fonts.labelMedium
                                    color: Theme.colors.primary
                                }
                            }
                            Label {
                                objectName: "rule" + (index + 1)
                                width: parent.width - 36
                                anchors.verticalCenter: parent.verticalCenter
                                text: modelData
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font: Theme.fonts.bodyMedium
                                color: Theme.colors.onSurface
                            }
                        }
                    }
                    Label {
                        width: parent.width
                        text: Texts.get("referRuleNote")
                        wrapMode: Text.Wrap
                        font: Theme.fonts.bodySmall
                        color: Theme.colors.onSurfaceVariant
                    }
                }

                CommonButton {
                    font.capitalization: Font.MixedCase
                    objectName: "referFriendButton"
                    width: parent.width
                    height: 52
                    highlighted: true
                    Material.background: Theme.colors.primary
                    Material.foreground: Theme.colors.onPrimary
                    text: Texts.get("referFriend")
                    onClicked: page.showInvitation()
                }
            }
        }
    }

    Component {
        id: qrOptionsComponent
        AdaptiveSheetScaffold {
            id: sheetRoot
            objectName: "qrOptionsSheet"
            title: Texts.get("referQrShareTitle")
            Column {
                width: sheetRoot.width
                ItemDelegate {
                    objectName: "qrOptionShare"
                    width: parent.width
                    text: Texts.get("referShareQr")
                    onClicked: { sheetRoot.close(); page.shareQr() }
                }
                ItemDelegate {
                    objectName: "qrOptionSave"
                    width: parent.width
                    text: Texts.get("referSaveToDesktop")
                    onClicked: { sheetRoot.close(); page.saveQr() }
                }
            }
        }
    }

    Component {
        id: invitationComponent
        AdaptiveSheetScaffold {
            id: sheetRoot
            objectName: "invitationSheet"
            title: Texts.get("invitationTextTitle")
            Column {
                x: 16
                width: sheetRoot.width - 32
                spacing: 12
                Label {
                    width: parent.width
                    text: Texts.get("referInvitationHint")
                    wrapMode: Text.Wrap
                    font: Theme.fonts.bodyMedium
                    color: Theme.colors.onSurfaceVariant
                }
                Rectangle {
                    width: parent.width
                    height: Math.min(textArea.implicitHeight + 24, 240)
                    radius: 12
                    color: Theme.colors.surfaceContainerHighest
                    Flickable {
                        id: textBox
                        anchors.fill: parent
                        anchors.margins: 12
                        contentHeight: textArea.implicitHeight
                        clip: true
                        boundsBehavior: Flickable.StopAtBounds
                        TextEdit {
                            id: textArea
                            objectName: "invitationText"
                            width: textBox.width
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            wrapMode: TextEdit.Wrap
                            text: page.model.invitationText
                            font: Theme.fonts.bodyMedium
                            color: Theme.colors.onSurface
                        }
                    }
                }
                Flow {
                    width: parent.width
                    spacing: 8
                    CommonButton {
                        font.capitalization: Font.MixedCase
                        objectName: "copyTextButton"
                        highlighted: true
                        Material.background: Theme.colors.primary
                        Material.foreground: Theme.colors.onPrimary
                        text: Texts.get("copyText")
                        onClicked: {
                            page.model.copyText(page.model.invitationText, "")
                            sheetRoot.close()
                            notices.show(Texts.get("copiedInvitationText"))
                        }
                    }
                    Button {
                        font.capitalization: Font.MixedCase
                        objectName: "shareNowButton"
                        flat: true
                        Material.foreground: Theme.colors.primary
                        text: Texts.get("shareNow")
                        onClicked: page.model.shareInvitation()
                    }
                    Button {
                        font.capitalization: Font.MixedCase
                        objectName: "copyInviteCodeButton"
                        flat: true
                        Material.foreground: Theme.colors.primary
                        text: Texts.get("referCopyCode")
                        onClicked: page.model.copyText(page.model.code, "referCodeCopied")
                    }
                    Button {
                        font.capitalization: Font.MixedCase
                        objectName: "copyInviteLinkButton"
                        flat: true
                        Material.foreground: Theme.colors.primary
                        text: Texts.get("referCopyLink")
                        onClicked: page.model.copyText(page.model.inviteLink, "referLinkCopied")
                    }
                }
                Item { width: 1; height: 16 }
            }
        }
    }

    PageNotice { id: notices }
}
