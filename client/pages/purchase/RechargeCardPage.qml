// The recharge card page: how recharge cards work (with the panel's limits), minting a card
// from the own funds, one field that redeems recharge and gift card codes, and the user's own
// cards with their state, code and share link. Pulling the list down reloads the settings,
// the cards and the funds. The model runs every call; the page shows its dialogs (the gift
// card's preview, the created card) on the window's dialog host or its own.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Purchase

Control {
    id: page
    objectName: "rechargeCardPage"
    readonly property string routeName: "rechargeCard"
    // Made over the process's order environment unless a test hands one in.
    property var model: null
    property bool rulesOpen: false

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.foreground: Theme.colors.onSurface
    font.capitalization: Font.MixedCase

    Component.onCompleted: {
        if (!page.model) page.model = PurchasePages.createRechargeCardModel(page)
        // Scheduled after the start, not inside it.
        Qt.callLater(function() { if (page.model) page.model.load() })
    }
    Component.onDestruction: if (page.model) page.model.close()

    function host() {
        for (var p = page.parent; p; p = p.parent) {
            if (typeof p.push === "function" && typeof p.showCommonDialog === "function") return p
        }
        return null
    }
    function dialogs() { return host() || localDialogs }
    function statusKey(status) {
        switch (status) {
        case "unused": return "rechargeCardStatusUnused"
        case "redeemed": return "rechargeCardStatusRedeemed"
        case "expired": return "rechargeCardStatusExpired"
        case "refunded": return "rechargeCardStatusRefunded"
        }
        return ""
    }
    function statusBackground(status) {
        switch (status) {
        case "unused": return Theme.colors.primaryContainer
        case "redeemed": return Theme.colors.secondaryContainer
        case "expired": return Theme.colors.errorContainer
        }
        return Theme.colors.surfaceContainerHighest
    }
    function statusForeground(status) {
        switch (status) {
        case "unused": return Theme.colors.onPrimaryContainer
        case "redeemed": return Theme.colors.onSecondaryContainer
        case "expired": return Theme.colors.onErrorContainer
        }
        return Theme.colors.onSurfaceVariant
    }

    Connections {
        target: page.model
        ignoreUnknownSignals: true
        function onAmountCleared() { amountField.text = "" }
        function onCodeCleared() { codeField.text = "" }
        function onCreated(code, yuan, link) {
            page.dialogs().showCommonDialog(createdDialog, { properties: { code: code, yuan: yuan } })
        }
        function onGiftPreviewRequested(title, description, lines) {
            var m = page.model
            page.dialogs().showCommonDialog(previewDialog, {
                properties: { templateName: title, description: description, lines: lines }
            }).then(function(yes) { if (m) m.answerGiftPreview(yes === true) })
        }
    }

    Rectangle { anchors.fill: parent; color: Theme.colors.surface }

    RowLayout {
        id: titleBar
        x: 4; y: 4
        width: parent.width - 8
        height: 56
        spacing: 4
        IconButton {
            objectName: "backButton"
            visible: !!page.StackView.view && page.StackView.index > 0
            label: Texts.get("back")
            iconName: "arrow_back"
            onClicked: page.StackView.view.pop()
        }
        Label {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            text: Texts.get("rechargeCardTitle")
            font: Theme.fonts.titleLarge
            color: Theme.colors.onSurface
            elide: Text.ElideRight
        }
        BusyIndicator {
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            running: !!page.model && page.model.refreshing
            visible: running
        }
    }

    Flickable {
        id: scroller
        objectName: "rechargeScroller"
        anchors.fill: parent
        anchors.topMargin: titleBar.y + titleBar.height
        contentHeight: column.implicitHeight + 32
        // Always pullable, also when the cards fit the page.
        boundsBehavior: Flickable.DragOverBounds
        clip: true
        ScrollBar.vertical: CommonScrollBar {}
        onDragEnded: if (contentY < -64 && page.model) page.model.refresh()

        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 32, 640)
            x: Math.max(16, (scroller.width - width) / 2); y: 8
            spacing: 16

            // How it works.
            Rectangle {
                objectName: "introCard"
                Layout.fillWidth: true
                implicitHeight: introColumn.implicitHeight + 32
                radius: 16
                color: Theme.colors.surfaceContainerLow
                ColumnLayout {
                    id: introColumn
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 8
                    Label {
                        Layout.fillWidth: true
                        text: Texts.get("rechargeCardIntro")
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurface
                    }
                    Rectangle {
                        objectName: "disabledNotice"
                        Layout.fillWidth: true
                        visible: !!page.model && !page.model.enabled
                        implicitHeight: disabledText.implicitHeight + 16
                        radius: 8
                        color: Theme.colors.errorContainer
                        Label {
                            id: disabledText
                            x: 12; y: 8
                            width: parent.width - 24
                            text: Texts.get("rechargeCardDisabled")
                            wrapMode: Text.Wrap
                            color: Theme.colors.onErrorContainer
                        }
                    }
                    Item {
                        objectName: "howtoRow"
                        Layout.fillWidth: true
                        implicitHeight: 36
                        RowLayout {
                            anchors.fill: parent
                            Label {
                                Layout.fillWidth: true
                                text: Texts.get("rechargeCardHowto")
                                font: Theme.fonts.titleSmall
                                color: Theme.colors.primary
                            }
                            Icon { name: page.rulesOpen ? "expand_less" : "expand_more"; color: Theme.colors.primary }
                        }
                        TapHandler { onTapped: page.rulesOpen = !page.rulesOpen }
                    }
                    Item {
                        objectName: "rules"
                        Layout.fillWidth: true
                        clip: true
                        implicitHeight: page.rulesOpen ? rulesColumn.implicitHeight : 0
                        visible: implicitHeight > 0
                        Behavior on implicitHeight { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
                        ColumnLayout {
                            id: rulesColumn
                            width: parent.width
                            spacing: 4
                            Repeater {
                                model: page.model ? [
                                    Texts.get("rechargeCardRuleFunding"),
                                    Texts.get("rechargeCardRuleNoFee"),
                                    Texts.get("rechargeCardRuleLimits", [page.model.minYuan, page.model.maxYuan, page.model.dailyLimit]),
                                    Texts.get("rechargeCardRuleExpire", [page.model.expireDays]),
                                    Texts.get("rechargeCardRuleNoSelf"),
                                    Texts.get("rechargeCardRuleKeepSafe")
                                ] : []
                                delegate: Label {
                                    required property string modelData
                                    required property int index
                                    objectName: "rule_" + index
                                    Layout.fillWidth: true
                                    text: "•  " + modelData
                                    wrapMode: Text.Wrap
                                    font: Theme.fonts.bodyMedium
                                    color: Theme.colors.onSurfaceVariant
                                }
                            }
                        }
                    }
                }
            }

            // Create a card.
            Rectangle {
                objectName: "createCard"
                Layout.fillWidth: true
                implicitHeight: createColumn.implicitHeight + 32
                radius: 16
                color: Theme.colors.surfaceContainerLow
                ColumnLayout {
                    id: createColumn
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 8
                    RowLayout {
                        spacing: 8
                        Icon { name: "add_card"; size: 20; color: Theme.colors.primary }
                        Label { text: Texts.get("rechargeCardCreateSection"); font: Theme.fonts.titleMedium; color: Theme.colors.onSurface }
                    }
                    Label {
                        objectName: "availableFunds"
                        Layout.fillWidth: true
                        visible: !!page.model && page.model.hasFunds
                        text: page.model ? Texts.get("rechargeCardAvailableFunds", [page.model.balanceYuan, page.model.commissionYuan]) : ""
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                    }
                    TextField {
                        id: amountField
                        objectName: "amountField"
                        Layout.fillWidth: true
                        enabled: !!page.model && page.model.enabled
                        inputMethodHints: Qt.ImhFormattedNumbersOnly
                        placeholderText: page.model ? Texts.get("rechargeCardAmountLabel") + " " + page.model.minYuan + " ~ " + page.model.maxYuan : ""
                    }
                    CommonButton {
                        objectName: "createButton"
                        Layout.fillWidth: true
                        Material.background: Theme.colors.primary
                        Material.foreground: Theme.colors.onPrimary
                        enabled: !!page.model && page.model.enabled && !page.model.creating
                        text: page.model && page.model.creating ? "" : Texts.get("rechargeCardCreateBtn")
                        onClicked: page.model.create(amountField.text)
                        BusyIndicator {
                            anchors.centerIn: parent
                            width: 24; height: 24
                            running: !!page.model && page.model.creating
                            visible: running
                        }
                    }
                }
            }

            // Redeem a code.
            Rectangle {
                objectName: "redeemCard"
                Layout.fillWidth: true
                implicitHeight: redeemColumn.implicitHeight + 32
                radius: 16
                color: Theme.colors.surfaceContainerLow
                ColumnLayout {
                    id: redeemColumn
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 8
                    RowLayout {
                        spacing: 8
                        Icon { name: "redeem"; size: 20; color: Theme.colors.primary }
                        Label { text: Texts.get("rechargeCardRedeemSection"); font: Theme.fonts.titleMedium; color: Theme.colors.onSurface }
                    }
                    Label {
                        Layout.fillWidth: true
                        text: Texts.get("rechargeCardRedeemHint")
                        wrapMode: Text.Wrap
                        font: Theme.fonts.bodySmall
                        color: Theme.colors.onSurfaceVariant
                    }
                    TextField {
                        id: codeField
                        objectName: "codeField"
                        Layout.fillWidth: true
                        inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
                        placeholderText: Texts.get("rechargeCardRedeemPlaceholder")
                    }
                    CommonButton {
                        objectName: "redeemButton"
                        Layout.fillWidth: true
                        Material.background: Theme.colors.primary
                        Material.foreground: Theme.colors.onPrimary
                        enabled: !!page.model && !page.model.redeeming
                        text: page.model && page.model.redeeming ? "" : Texts.get("rechargeCardRedeemBtn")
                        onClicked: page.model.redeem(codeField.text)
                        BusyIndicator {
                            anchors.centerIn: parent
                            width: 24; height: 24
                            running: !!page.model && page.model.redeeming
                            visible: running
                        }
                    }
                }
            }

            // My cards.
            Rectangle {
                objectName: "myCards"
                Layout.fillWidth: true
                implicitHeight: cardsColumn.implicitHeight + 32
                radius: 16
                color: Theme.colors.surfaceContainerLow
                ColumnLayout {
                    id: cardsColumn
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 8
                    RowLayout {
                        spacing: 8
                        Icon { name: "credit_card"; size: 20; color: Theme.colors.primary }
                        Label { text: Texts.get("rechargeCardMyCards"); font: Theme.fonts.titleMedium; color: Theme.colors.onSurface }
                    }
                    Label {
                        objectName: "cardsEmpty"
                        visible: !page.model || page.model.cards.length === 0
                        text: Texts.get("rechargeCardEmpty")
                        color: Theme.colors.onSurfaceVariant
                    }
                    Repeater {
                        model: page.model ? page.model.cards : []
                        delegate: Rectangle {
                            id: row
                            required property var modelData
                            required property int index
                            readonly property bool unused: modelData.status === "unused"
                            objectName: "cardRow_" + index
                            Layout.fillWidth: true
                            implicitHeight: rowLayout.implicitHeight + 20
                            radius: 12
                            color: Theme.colors.surfaceContainer
                            RowLayout {
                                id: rowLayout
                                x: 12; y: 10
                                width: parent.width - 24
                                spacing: 8
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 4
                                    RowLayout {
                                        spacing: 8
                                        Label {
                                            objectName: "cardAmount"
                                            text: "¥" + row.modelData.yuan
                                            font.bold: true
                                            font.pixelSize: 16
                                            color: Theme.colors.onSurface
                                        }
                                        Rectangle {
                                            objectName: "cardStatus"
                                            readonly property string text: statusLabel.text
                                            implicitWidth: statusLabel.implicitWidth + 16
                                            implicitHeight: statusLabel.implicitHeight + 4
                                            radius: height / 2
                                            color: page.statusBackground(row.modelData.status)
                                            Label {
                                                id: statusLabel
                                                anchors.centerIn: parent
                                                text: page.statusKey(row.modelData.status) !== "" ? Texts.get(page.statusKey(row.modelData.status)) : "-"
                                                font: Theme.fonts.labelSmall
                                                color: page.statusForeground(row.modelData.status)
                                            }
                                        }
                                    }
                                    Label {
                                        objectName: "cardCode"
                                        Layout.fillWidth: true
                                        text: row.modelData.code
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        font.pixelSize: 12
                                        font.letterSpacing: 1
                                        color: Theme.colors.onSurfaceVariant
                                    }
                                    Label {
                                        objectName: "cardValidUntil"
                                        visible: row.unused
                                        text: Texts.get("rechargeCardValidUntil", [row.modelData.validUntil])
                                        font: Theme.fonts.bodySmall
                                        color: Theme.colors.onSurfaceVariant
                                    }
                                }
                                IconButton {
                                    objectName: "copyCode"
                                    visible: row.unused
                                    label: Texts.get("rechargeCardCopyCode")
                                    iconName: "content_copy"
                                    onClicked: page.model.copyCode(row.modelData.code)
                                }
                                IconButton {
                                    objectName: "copyLink"
                                    visible: row.unused
                                    label: Texts.get("rechargeCardCopyLink")
                                    iconName: "share"
                                    onClicked: page.model.copyLink(row.modelData.code)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    DialogHost { id: localDialogs; objectName: "localDialogs" }

    Component {
        id: createdDialog
        CommonDialog {
            id: dialog
            objectName: "createdDialog"
            property string code
            property string yuan
            title: Texts.get("rechargeCardCreated")
            Column {
                width: parent.width
                spacing: 12
                Label {
                    width: parent.width
                    text: Texts.get("rechargeCardYourCode") + " · ¥" + dialog.yuan
                    wrapMode: Text.Wrap
                    color: Theme.colors.onSurfaceVariant
                }
                Rectangle {
                    width: parent.width
                    height: codeText.implicitHeight + 24
                    radius: 12
                    color: Theme.colors.surfaceContainerHighest
                    TextEdit {
                        id: codeText
                        objectName: "createdCode"
                        x: 12; y: 12
                        width: parent.width - 24
                        text: dialog.code
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        horizontalAlignment: TextEdit.AlignHCenter
                        font.bold: true
                        font.pixelSize: 16
                        font.letterSpacing: 2
                        color: Theme.colors.onSurface
                    }
                }
                Label {
                    width: parent.width
                    text: Texts.get("rechargeCardShareTip")
                    wrapMode: Text.Wrap
                    font: Theme.fonts.bodySmall
                    color: Theme.colors.onSurfaceVariant
                }
                Column {
                    width: parent.width
                    spacing: 4
                    TextAction {
                        objectName: "createdCopyCode"
                        anchors.right: parent.right
                        text: Texts.get("rechargeCardCopyCode")
                        onClicked: page.model.copyCode(dialog.code)
                    }
                    TextAction {
                        objectName: "createdCopyLink"
                        anchors.right: parent.right
                        text: Texts.get("rechargeCardCopyLink")
                        onClicked: page.model.copyLink(dialog.code)
                    }
                    TextAction {
                        objectName: "createdConfirm"
                        anchors.right: parent.right
                        text: Texts.get("confirm")
                        onClicked: dialog.close(true)
                    }
                }
            }
        }
    }

    Component {
        id: previewDialog
        CommonDialog {
            id: dialog
            objectName: "giftPreviewDialog"
            property string templateName
            property string description
            property var lines: []
            // The template's name is the panel's text: shown as plain text, not as the frame's title.
            Column {
                width: parent.width
                spacing: 8
                Label {
                    objectName: "giftTitle"
                    width: parent.width
                    bottomPadding: 8
                    text: dialog.templateName !== "" ? dialog.templateName : Texts.get("giftCardConfirmRedeem")
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.fonts.headlineSmall
                    color: Theme.colors.onSurface
                }
                Label {
                    objectName: "giftDescription"
                    width: parent.width
                    visible: dialog.description !== ""
                    text: dialog.description
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.colors.onSurfaceVariant
                }
                Label {
                    visible: dialog.lines.length > 0
                    text: Texts.get("giftCardRewardsPreview")
                    font: Theme.fonts.labelLarge
                    color: Theme.colors.onSurface
                }
                Repeater {
                    model: dialog.lines
                    delegate: Row {
                        required property string modelData
                        required property int index
                        objectName: "giftLine_" + index
                        spacing: 8
                        Icon { name: "check_circle"; size: 18; color: Theme.colors.primary }
                        Label { objectName: "giftLineText"; text: parent.modelData; textFormat: Text.PlainText; color: Theme.colors.onSurface }
                    }
                }
                Label {
                    width: parent.width
                    topPadding: 4
                    text: Texts.get("giftCardConfirmRedeem")
                    wrapMode: Text.Wrap
                    font.weight: Font.DemiBold
                    color: Theme.colors.onSurface
                }
            }
            actions: [
                TextAction { objectName: "previewCancel"; text: Texts.get("cancel"); onClicked: dialog.close(false) },
                TextAction { objectName: "previewConfirm"; text: Texts.get("confirm"); onClicked: dialog.close(true) }
            ]
        }
    }
}
