// The checkout page: the order's number, product and amount, the payment methods with their
// icons, the balance switch with what it covers, and the pay button. The model holds the
// state and flows; the page shows them and routes the outside payment page and the finish
// to the host (through the StackView it sits in when it has one, else its signals).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Purchase

Control {
    id: page
    objectName: "purchasePaymentPage"
    property string tradeNo: ""
    property real amount: 0
    property string name: ""
    // When set, the name shown is this message with the name as its argument.
    property string nameKey: ""
    property string kind: "plan"
    // The renewed machine of a dedicated renewal; below 0: none.
    property real machineId: -1
    // Made from the process's order environment unless a test hands one in.
    property var model: null
    readonly property string routeName: "payment"

    signal openPaymentWebView(string url)
    signal dismissPaymentWebView()
    signal finishedToFirstPage(string noticeKey)

    function yuan(cents) { return (cents / 100).toFixed(2) }

    Component.onCompleted: {
        if (!page.model)
            page.model = PurchasePages.createPaymentModelFor(page.tradeNo, page.amount, page.name, page.nameKey, page.kind,
                                                             page.machineId, page)
        page.model.start()
        Qt.callLater(function() { if (page.model) page.model.firstFrameShown() })
    }
    Component.onDestruction: if (page.model) page.model.close()

    Connections {
        target: page.model
        ignoreUnknownSignals: true
        function onOpenPaymentWebView(url) {
            const view = page.StackView.view
            if (view)
                view.push(Qt.resolvedUrl("PaymentWebViewPage.qml"), { url: url, model: page.model })
            page.openPaymentWebView(url)
        }
        function onDismissPaymentWebView() {
            const view = page.StackView.view
            if (view && view.currentItem && view.currentItem.routeName === "payment-webview")
                view.pop(page)
            page.dismissPaymentWebView()
        }
        function onFinishedToFirstPage(noticeKey) {
            const view = page.StackView.view
            if (view) view.pop(null)
            page.finishedToFirstPage(noticeKey)
        }
    }

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.foreground: Theme.colors.onSurface
    font.capitalization: Font.MixedCase

    Rectangle { anchors.fill: parent; color: Theme.colors.surface }

    Flickable {
        id: scroller
        anchors.fill: parent
        anchors.bottomMargin: footer.height
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            // At most 640 wide, centred on wide windows.
            width: Math.min(scroller.width - 32, 640)
            x: Math.max(16, (scroller.width - width) / 2); y: 16
            spacing: 12

            Label {
                text: Texts.get("paymentTitle")
                font.pixelSize: 22
                color: Theme.colors.onSurface
            }

            // The order.
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: orderColumn.implicitHeight + 32
                radius: 16
                color: Theme.colors.surfaceContainerLow
                ColumnLayout {
                    id: orderColumn
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            objectName: "tradeNoText"
                            Layout.fillWidth: true
                            elide: Text.ElideMiddle
                            text: Texts.get("paymentOrderNo", [page.model ? page.model.tradeNo : page.tradeNo])
                            color: Theme.colors.onSurface
                        }
                        Button {
                            objectName: "copyTradeNo"
                            flat: true
                            text: Texts.get("copy")
                            ToolTip.text: Texts.get("paymentCopyOrderNo")
                            ToolTip.visible: hovered
                            ToolTip.delay: 500
                            onClicked: {
                                // The model only tells; the number goes on the clipboard here.
                                clipboardHelper.text = page.model.tradeNo
                                clipboardHelper.selectAll()
                                clipboardHelper.copy()
                                page.model.copyOrderNo()
                            }
                        }
                        TextEdit { id: clipboardHelper; objectName: "clipboardHelper"; visible: false }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            objectName: "nameText"
                            Layout.fillWidth: true
                            // The plan's name is the panel's text.
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            text: page.model ? (page.model.nameKey !== "" ? Texts.get(page.model.nameKey, [page.model.name])
                                                                           : page.model.name) : page.name
                            color: Theme.colors.onSurface
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label { text: Texts.get("amountPayable"); color: Theme.colors.onSurfaceVariant }
                        Label {
                            objectName: "amountText"
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignRight
                            text: "¥" + (page.model ? page.model.amount : page.amount).toFixed(2)
                            font.pixelSize: 18
                            color: Theme.colors.primary
                        }
                    }
                }
            }

            // The methods.
            Label {
                text: Texts.get("paymentSelectMethod")
                color: Theme.colors.onSurfaceVariant
                visible: !page.model || page.model.gatewayRequired
            }
            BusyIndicator {
                objectName: "methodsLoading"
                Layout.alignment: Qt.AlignHCenter
                running: !!page.model && page.model.loadingMethods
                visible: running
            }
            RowLayout {
                objectName: "noMethods"
                Layout.fillWidth: true
                visible: !!page.model && !page.model.loadingMethods && page.model.methods.length === 0
                Label {
                    Layout.fillWidth: true
                    text: Texts.get("paymentNoMethods")
                    color: Theme.colors.onSurfaceVariant
                    wrapMode: Text.Wrap
                }
                CommonButton {
                    objectName: "retryMethods"
                    text: Texts.get("retry")
                    onClicked: page.model.refreshMethods()
                }
            }
            Repeater {
                objectName: "methodRows"
                model: page.model && !page.model.loadingMethods && page.model.gatewayRequired ? page.model.methods : []
                delegate: Rectangle {
                    id: methodRow
                    required property var modelData
                    objectName: "method_" + modelData.id
                    Layout.fillWidth: true
                    implicitHeight: 64
                    radius: 12
                    color: modelData.selected ? Theme.colors.secondaryContainer : Theme.colors.surfaceContainerLow
                    border.width: modelData.selected ? 2 : 0
                    border.color: Theme.colors.primary
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 12
                        spacing: 12
                        Image {
                            objectName: "methodIcon"
                            Layout.preferredWidth: 40
                            Layout.preferredHeight: 40
                            sourceSize: Qt.size(40, 40)
                            fillMode: Image.PreserveAspectFit
                            source: methodRow.modelData.icon || ""
                            visible: source != ""
                        }
                        Label {
                            Layout.fillWidth: true
                            text: methodRow.modelData.name
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: methodRow.modelData.selected ? Theme.colors.onSecondaryContainer : Theme.colors.onSurface
                        }
                        RadioButton {
                            checked: methodRow.modelData.selected
                            onClicked: page.model.selectedMethodId = methodRow.modelData.id
                        }
                    }
                    TapHandler { onTapped: page.model.selectedMethodId = methodRow.modelData.id }
                }
            }

            // The balance.
            Rectangle {
                objectName: "balanceCard"
                Layout.fillWidth: true
                visible: !!page.model && page.model.allowBalance
                implicitHeight: balanceColumn.implicitHeight + 24
                radius: 16
                color: Theme.colors.surfaceContainerLow
                ColumnLayout {
                    id: balanceColumn
                    x: 16; y: 12
                    width: parent.width - 32
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label { Layout.fillWidth: true; text: Texts.get("balanceUseBalance"); color: Theme.colors.onSurface }
                            Label {
                                objectName: "balanceAvailable"
                                Layout.fillWidth: true
                                text: page.model ? Texts.get("balanceAvailableLabel") + " ¥" + page.yuan(page.model.availableFundsCents) : ""
                                color: Theme.colors.onSurfaceVariant
                                font.pixelSize: 12
                            }
                        }
                        CommonSwitch {
                            objectName: "balanceSwitch"
                            enabled: !!page.model && page.model.canUseBalance && !page.model.submitting
                            checked: !!page.model && page.model.useBalance
                            onToggled: page.model.useBalance = checked
                        }
                    }
                    Label {
                        objectName: "balanceApplied"
                        Layout.fillWidth: true
                        visible: !!page.model && page.model.useBalance
                        wrapMode: Text.Wrap
                        text: !page.model ? "" : page.model.balanceCovers ? Texts.get("balanceCoversAll")
                              : Texts.get("balancePartialHint") + " ¥" + page.yuan(page.model.remainderCents)
                        color: Theme.colors.onSurfaceVariant
                    }
                    Label {
                        objectName: "belowMinimum"
                        Layout.fillWidth: true
                        visible: !!page.model && page.model.belowMinimum
                        wrapMode: Text.Wrap
                        text: Texts.get("balanceBelowMinHint")
                        color: Theme.colors.error
                    }
                }
            }

            // Waiting for the outside payment.
            Label {
                objectName: "awaitingText"
                Layout.fillWidth: true
                visible: !!page.model && page.model.awaitingOutsidePayment
                wrapMode: Text.Wrap
                text: Texts.get("paymentOpenedInBrowser")
                color: Theme.colors.onSurfaceVariant
            }
        }
    }

    Rectangle {
        id: footer
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 72
        color: Theme.colors.surfaceContainer
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label { objectName: "amountDueLabel"; Layout.fillWidth: true; elide: Text.ElideRight; text: Texts.get(page.model && page.model.useBalance && page.model.availableFundsCents > 0 ? "balanceDueAfter" : "amountPayable"); color: Theme.colors.onSurfaceVariant; font.pixelSize: 12 }
                Label {
                    objectName: "amountDue"
                    Layout.fillWidth: true
                    text: "¥" + page.yuan(page.model ? page.model.amountDueCents : Math.round(page.amount * 100))
                    font.pixelSize: 20
                    color: Theme.colors.onSurface
                }
            }
            BusyIndicator {
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                running: !!page.model && (page.model.submitting || page.model.finishing)
                visible: running
            }
            CommonButton {
                objectName: "payButton"
                Material.background: Theme.colors.primary
                Material.foreground: Theme.colors.onPrimary
                text: Texts.get("paymentPayNow")
                enabled: !!page.model && !page.model.submitting && !page.model.finishing && !page.model.loadingMethods
                         && !page.model.belowMinimum && (!page.model.gatewayRequired || page.model.selectedMethodId >= 0)
                onClicked: page.model.pay()
            }
        }
    }

    // The follow-up's wait for the panel to show the paid order.
    Popup {
        id: syncDialog
        objectName: "syncDialog"
        FlatWithoutEffects { control: syncDialog }
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.NoAutoClose
        visible: !!page.model && page.model.syncDialogOpen
        padding: 24
        contentItem: ColumnLayout {
            spacing: 16
            BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: true }
            Label {
                text: Texts.get("paymentSyncing", [page.model ? page.model.syncAttempt : 0])
                color: Theme.colors.onSurface
            }
            CommonButton {
                objectName: "cancelSync"
                Layout.alignment: Qt.AlignHCenter
                text: Texts.get("cancel")
                onClicked: page.model.cancelSync()
            }
        }
    }
}
