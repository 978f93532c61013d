// The plan purchase page: one plan with its billing periods (two per row, the yearly one
// marked), the coupon section, the payment summary and the bottom bar with "Buy now". The
// model runs the coupon check and the purchase through the order gates; the page opens what
// it asks for (the payment page, the order list, the processing and the unpaid-dedicated
// dialogs) on the window's page stack and dialog host, or on its own StackView and dialogs.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Purchase

Control {
    id: page
    objectName: "planPurchasePage"
    readonly property string routeName: "planPurchase"
    // The plan as PlanListModel.planJson gives it; the page makes its model over it unless a
    // test hands one in.
    property string planJson: ""
    property var model: null
    // Makes a pushed payment page's model from its arguments; none: that page makes its own.
    property var makePaymentModel: null
    property bool couponOpen: false

    readonly property bool chosen: !!page.model && page.model.period !== ""
    readonly property string paymentUrl: "qrc:/qt/qml/Zup/Purchase/PurchasePaymentPage.qml"
    readonly property string ordersUrl: "qrc:/qt/qml/Zup/Purchase/OrderRecordPage.qml"

    signal openPayment(string tradeNo, real amount, string name, string nameKey, string kind)

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.foreground: Theme.colors.onSurface
    font.capitalization: Font.MixedCase

    Component.onCompleted: {
        if (!page.model && page.planJson !== "") page.model = PurchasePages.createPlanPurchaseModel(page.planJson, page)
    }
    Component.onDestruction: if (page.model) page.model.close()

    // The window's root (page stack and dialogs) when the page sits in one.
    function host() {
        for (var p = page.parent; p; p = p.parent) {
            if (typeof p.push === "function" && typeof p.showCommonDialog === "function") return p
        }
        return null
    }
    function dialogs() { return host() || localDialogs }
    // Pushes a page; resolves once it has been closed.
    function pushPage(url, properties) {
        var root = host()
        if (root) return root.push(Qt.createComponent(url), properties)
        var view = page.StackView.view
        if (!view) return Promise.resolve()
        var item = view.push(url, properties)
        return new Promise(function(resolve) {
            function check() {
                if (view.find(function(it) { return it === item }) !== null) return
                view.depthChanged.disconnect(check)
                resolve()
            }
            view.depthChanged.connect(check)
        })
    }
    // The allowance as the panel's number reads ("100.0 GB", "1.5 GB").
    function trafficText(gb) { return (Number.isInteger(gb) ? gb.toFixed(1) : String(gb)) + " GB" }
    function devicesText(n) { return n >= 0 ? Texts.get("purchaseDeviceCount", [n]) : Texts.get("purchaseUnlimited") }
    function priceText(option) {
        return option.priceTextKey !== "" ? Texts.get(option.priceTextKey, [option.yuan]) : "¥" + option.yuan
    }

    Connections {
        target: page.model
        ignoreUnknownSignals: true
        function onOpenPayment(tradeNo, amount, name, nameKey, kind, machineId, wait) {
            var args = { tradeNo: tradeNo, amount: amount, name: name, nameKey: nameKey, kind: kind, machineId: machineId }
            if (page.makePaymentModel) args.model = page.makePaymentModel(args)
            var m = page.model
            var closed = page.pushPage(page.paymentUrl, args)
            if (wait) closed.then(function() { if (m) m.pushedPageClosed() })
            page.openPayment(tradeNo, amount, name, nameKey, kind)
        }
        function onOpenOrderRecords() {
            var m = page.model
            page.pushPage(page.ordersUrl, {}).then(function() { if (m) m.pushedPageClosed() })
        }
        function onProcessingDialogRequested() {
            var m = page.model
            page.dialogs().showCommonDialog(processingDialog, {}).then(function() { if (m) m.answerProcessing() })
        }
        function onPendingDedicatedRequested() {
            var m = page.model
            page.dialogs().showCommonDialog(pendingDialog, {}).then(function(answer) {
                if (m) m.answerPendingDedicated(typeof answer === "string" ? answer : "")
            })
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
            text: Texts.get("planDetailTitle")
            font: Theme.fonts.titleLarge
            color: Theme.colors.onSurface
            elide: Text.ElideRight
        }
    }

    Flickable {
        id: scroller
        objectName: "purchaseScroller"
        anchors.fill: parent
        anchors.topMargin: titleBar.y + titleBar.height
        anchors.bottomMargin: bottomBar.height
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: CommonScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(scroller.width - 32, 640)
            x: Math.max(16, (scroller.width - width) / 2); y: 8
            spacing: 16

            // The plan.
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                Label {
                    objectName: "planName"
                    Layout.fillWidth: true
                    text: page.model ? page.model.planName : ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: Theme.fonts.headlineSmall
                    color: Theme.colors.onSurface
                }
                Label {
                    objectName: "planTrafficDevice"
                    Layout.fillWidth: true
                    text: page.model ? Texts.get("planDetailTrafficDevice", [page.trafficText(page.model.transferEnable),
                                                                              page.devicesText(page.model.deviceLimit)]) : ""
                    wrapMode: Text.Wrap
                    font: Theme.fonts.bodyMedium
                    color: Theme.colors.onSurfaceVariant
                }
            }

            // The billing periods.
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: periodColumn.implicitHeight + 32
                radius: 16
                color: Theme.colors.surfaceContainerLow
                ColumnLayout {
                    id: periodColumn
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 12
                    Label {
                        text: Texts.get("planDetailSelectPeriod")
                        font: Theme.fonts.titleMedium
                        color: Theme.colors.onSurface
                    }
                    GridLayout {
                        objectName: "periodGrid"
                        Layout.fillWidth: true
                        columns: 2
                        columnSpacing: 12
                        rowSpacing: 12
                        Repeater {
                            model: page.model ? page.model.periods : []
                            delegate: Rectangle {
                                id: option
                                required property var modelData
                                readonly property bool selected: !!page.model && page.model.period === modelData.key
                                objectName: "period_" + modelData.key
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                implicitHeight: optionColumn.implicitHeight + 24
                                radius: 12
                                color: selected ? Theme.colors.primaryContainer : Theme.colors.surfaceContainerHighest
                                border.width: selected ? 2 : 1
                                border.color: selected ? Theme.colors.primary : Theme.colors.outlineVariant
                                ColumnLayout {
                                    id: optionColumn
                                    x: 12; y: 12
                                    width: parent.width - 24
                                    spacing: 4
                                    RowLayout {
                                        Layout.fillWidth: true
                                        spacing: 6
                                        Label {
                                            objectName: "periodLabel"
                                            Layout.fillWidth: true
                                            text: Texts.get(option.modelData.labelKey)
                                            elide: Text.ElideRight
                                            font: Theme.fonts.titleSmall
                                            color: option.selected ? Theme.colors.onPrimaryContainer : Theme.colors.onSurface
                                        }
                                        Rectangle {
                                            objectName: "recommendedBadge"
                                            visible: option.modelData.recommended
                                            implicitWidth: badgeText.implicitWidth + 12
                                            implicitHeight: badgeText.implicitHeight + 4
                                            radius: height / 2
                                            color: Theme.colors.tertiary
                                            Label {
                                                id: badgeText
                                                anchors.centerIn: parent
                                                text: Texts.get("planDetailRecommended")
                                                font: Theme.fonts.labelSmall
                                                color: Theme.colors.onTertiary
                                            }
                                        }
                                    }
                                    Label {
                                        objectName: "periodPrice"
                                        Layout.fillWidth: true
                                        text: page.priceText(option.modelData)
                                        elide: Text.ElideRight
                                        font: Theme.fonts.bodyLarge
                                        color: option.selected ? Theme.colors.onPrimaryContainer : Theme.colors.primary
                                    }
                                }
                                TapHandler { onTapped: page.model.choosePeriod(option.modelData.key) }
                            }
                        }
                    }
                }
            }

            // The coupon.
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: couponColumn.implicitHeight + 16
                radius: 16
                color: Theme.colors.surfaceContainerLow
                ColumnLayout {
                    id: couponColumn
                    x: 16; y: 8
                    width: parent.width - 32
                    spacing: 8
                    Item {
                        objectName: "couponHeader"
                        Layout.fillWidth: true
                        implicitHeight: 40
                        RowLayout {
                            anchors.fill: parent
                            Icon { name: "local_offer"; size: 20; color: Theme.colors.primary }
                            Label {
                                Layout.fillWidth: true
                                text: Texts.get("planDetailUseCoupon")
                                font: Theme.fonts.titleSmall
                                color: Theme.colors.onSurface
                            }
                            Icon { name: page.couponOpen ? "expand_less" : "expand_more" }
                        }
                        TapHandler { onTapped: page.couponOpen = !page.couponOpen }
                    }
                    ColumnLayout {
                        objectName: "couponBody"
                        Layout.fillWidth: true
                        Layout.bottomMargin: 8
                        spacing: 8
                        opacity: page.couponOpen ? 1 : 0
                        visible: opacity > 0
                        Behavior on opacity { NumberAnimation { duration: 200 } }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8
                            TextField {
                                id: couponField
                                objectName: "couponField"
                                Layout.fillWidth: true
                                placeholderText: Texts.get("planDetailCouponHint")
                                text: page.model ? page.model.couponText : ""
                                onTextEdited: page.model.couponText = text
                            }
                            CommonButton {
                                objectName: "couponApply"
                                text: page.model && page.model.checking ? Texts.get("planDetailVerifying") : Texts.get("planDetailVerify")
                                enabled: !!page.model && !page.model.checking
                                onClicked: page.model.verifyCoupon()
                            }
                        }
                        RowLayout {
                            objectName: "couponApplied"
                            Layout.fillWidth: true
                            visible: !!page.model && page.model.hasCoupon
                            spacing: 6
                            Icon { name: "verified"; size: 18; color: Theme.colors.primary }
                            Label {
                                objectName: "couponAppliedText"
                                Layout.fillWidth: true
                                text: page.model ? Texts.get("planDetailCouponApplied", [page.model.couponName]) : ""
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: Theme.colors.primary
                            }
                        }
                    }
                }
            }

            // The summary.
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: summaryColumn.implicitHeight + 32
                radius: 16
                color: Theme.colors.surfaceContainerLow
                ColumnLayout {
                    id: summaryColumn
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 8
                    Label {
                        text: Texts.get("planDetailPaymentSummary")
                        font: Theme.fonts.titleMedium
                        color: Theme.colors.onSurface
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label { Layout.fillWidth: true; text: Texts.get("planDetailOrderAmount"); color: Theme.colors.onSurfaceVariant }
                        Label {
                            objectName: "summaryOrder"
                            text: page.chosen ? "¥" + page.model.orderText : "--"
                            color: Theme.colors.onSurface
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Label { Layout.fillWidth: true; text: Texts.get("planDetailDiscount"); color: Theme.colors.onSurfaceVariant }
                        Label {
                            objectName: "summaryDiscount"
                            text: page.chosen ? "¥" + page.model.discountText : "--"
                            color: Theme.colors.onSurface
                        }
                    }
                    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.colors.outlineVariant }
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            Layout.fillWidth: true
                            text: Texts.get("amountPayable")
                            font.bold: true
                            color: Theme.colors.onSurface
                        }
                        Label {
                            objectName: "summaryPayable"
                            text: page.chosen ? "¥" + page.model.payableText : "--"
                            font.bold: true
                            color: Theme.colors.onSurface
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        id: bottomBar
        objectName: "bottomBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: barRow.implicitHeight + 24
        color: Theme.colors.surfaceContainer
        RowLayout {
            id: barRow
            width: Math.min(parent.width - 32, 640)
            x: Math.max(16, (parent.width - width) / 2)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    objectName: "barHint"
                    Layout.fillWidth: true
                    text: page.chosen ? Texts.get("amountPayable") : Texts.get("planDetailSelectPeriodHint")
                    elide: Text.ElideRight
                    font: Theme.fonts.labelMedium
                    color: Theme.colors.onSurfaceVariant
                }
                Label {
                    objectName: "barPayable"
                    Layout.fillWidth: true
                    text: page.chosen ? "¥" + page.model.payableText : "--"
                    elide: Text.ElideRight
                    font.pixelSize: 22
                    font.bold: true
                    color: Theme.colors.onSurface
                }
                Label {
                    objectName: "barSaved"
                    Layout.fillWidth: true
                    visible: page.chosen && page.model.discountCents > 0
                    text: page.model ? Texts.get("planDetailSaved", [page.model.discountText]) : ""
                    elide: Text.ElideRight
                    font: Theme.fonts.labelMedium
                    color: Theme.colors.tertiary
                }
            }
            CommonButton {
                id: buyButton
                objectName: "buyNow"
                Material.background: Theme.colors.primary
                Material.foreground: Theme.colors.onPrimary
                enabled: !!page.model && page.model.canBuy
                text: page.model && page.model.busy ? "" : Texts.get("planDetailBuyNow")
                onClicked: page.model.purchase()
                BusyIndicator {
                    objectName: "buyBusy"
                    anchors.centerIn: parent
                    width: 24; height: 24
                    running: !!page.model && page.model.busy
                    visible: running
                    Material.accent: Theme.colors.onPrimary
                }
            }
        }
    }

    DialogHost { id: localDialogs; objectName: "localDialogs" }

    Component {
        id: processingDialog
        CommonDialog {
            id: dialog
            objectName: "processingDialog"
            title: Texts.get("dedicatedOrderProcessingTitle")
            Label {
                width: parent.width
                text: Texts.get("dedicatedOrderProcessingBody")
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            actions: [
                TextAction { objectName: "ok"; text: Texts.get("ok"); onClicked: dialog.close(true) }
            ]
        }
    }
    Component {
        id: pendingDialog
        CommonDialog {
            id: dialog
            objectName: "pendingDedicatedDialog"
            title: Texts.get("dedicatedPendingDedicatedTitle")
            Label {
                width: parent.width
                text: Texts.get("dedicatedPendingDedicatedBody")
                wrapMode: Text.Wrap
                color: Theme.colors.onSurfaceVariant
            }
            // Three answers do not fit one row of a narrow dialog: one per line, at the end.
            Column {
                width: parent.width
                topPadding: 16
                spacing: 4
                TextAction { objectName: "cancel"; anchors.right: parent.right; text: Texts.get("cancel"); onClicked: dialog.close(undefined) }
                TextAction {
                    objectName: "cancelContinue"
                    anchors.right: parent.right
                    text: Texts.get("dedicatedPendingCancelContinue")
                    onClicked: dialog.close("cancelContinue")
                }
                TextAction { objectName: "goPay"; anchors.right: parent.right; text: Texts.get("dedicatedGoPay"); onClicked: dialog.close("goPay") }
            }
        }
    }
}
