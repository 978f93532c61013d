// The page on which one dedicated machine of an offer is bought: the offer's header, the
// region tiles (six of seven or more until expanded), the billing period, the set-up notice,
// and the bar at the bottom with the agreement, the summary, the price and Buy now. The model
// makes the order and looks for the one an uncertain answer may have made; the page shows
// its messages, the found-order dialog, the terms sheet, the payment page and the order list.
// While an order runs, back does not close the page.
import QtQuick
import QtQuick as QQ
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

CommonScaffold {
    id: page
    objectName: "dedicatedBuyPage"
    property real offerId: 0
    property bool _shown: true
    readonly property alias model: buy
    readonly property real maxWidth: 760
    readonly property real tileHeight: Math.max(64, (22 + 18) * Theme.textScale + 24)
    readonly property alias list: flick
    title: buy.header.name || ""

    DedicatedBuyModel {
        id: buy
        offerId: page.offerId
        onMessage: function(text) { page.snack(text) }
        onOpenPayment: function(tradeNo, amount, name) { page.openPayment(tradeNo, amount, name) }
        onOpenOrderList: page._push("qrc:/qt/qml/Zup/Purchase/OrderRecordPage.qml", {})
        onConfirmFoundOrder: function(order) { page.confirmFound(order) }
    }
    Component.onCompleted: Qt.callLater(function() { if (page._shown) buy.start() })
    Component.onDestruction: {
        _shown = false
        buy.close()
    }
    StackView.onRemoved: {
        _shown = false
        buy.close()
    }

    function host() {
        for (var p = page.parent; p; p = p.parent) {
            if (typeof p.push === "function" && typeof p.showCommonDialog === "function") return p
        }
        return null
    }
    // Still on the stack: a page being popped opens and shows nothing more.
    function present() {
        var view = page.StackView.view
        return page._shown && !!view && view.find(function(item) { return item === page }) !== null
    }
    function _push(url, props) {
        var root = host()
        if (!root || !present()) return null
        return root.push(Qt.createComponent(url), props || {})
    }
    // The message replaces the one on screen, only while the page is shown.
    function snack(text) {
        var root = host()
        if (root && present()) root.notices.replace(text)
    }
    function openPayment(tradeNo, amount, name) {
        _push("qrc:/qt/qml/Zup/Purchase/PurchasePaymentPage.qml",
              { tradeNo: tradeNo, amount: amount, name: name, kind: "dedicatedNew" })
    }
    function confirmFound(order) {
        var root = host()
        if (!root || !present()) return
        root.showCommonDialog(foundDialog, { properties: { order: order } }).then(function(pay) {
            if (pay === true && page.present() && order.tradeNo) page.openPayment(order.tradeNo, order.cents / 100, order.name)
        })
    }
    function openTerms() {
        if (buy.submitting) return
        buy.termsOpening()
        DedicatedSheets.open(page, termsSheet, { loader: function() { return buy.loadTerms() } }, true).then(function(agreed) {
            if (agreed === true && page.present()) buy.termsAgreed()
        })
    }

    Component { id: foundDialog; DedicatedFoundOrderDialog {} }
    Component { id: termsSheet; DedicatedTermsSheet {} }

    CommonPopScope {
        anchors.fill: parent
        implicitWidth: 0
        implicitHeight: 0
        active: page.StackView.status === StackView.Active
        onPop: function() { return !buy.submitting }

        Flickable {
            id: flick
            objectName: "dedicated-buy-content"
            anchors.fill: parent
            anchors.bottomMargin: bar.height
            contentWidth: width
            contentHeight: column.height + 32
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            Column {
                id: column
                x: Math.round((flick.width - width) / 2)
                y: 16
                width: Math.max(0, Math.min(flick.width - 32, page.maxWidth))
                spacing: 12

                // The offer.
                Card {
                    objectName: "dedicated-buy-header"
                    ColumnLayout {
                        width: parent.width
                        spacing: 8
                        // The name with its pill after it, as on the offer card (a wrapped
                        // label beside the pill in a row could leave the pill where an
                        // earlier, narrower pass had put it).
                        Flow {
                            Layout.fillWidth: true
                            spacing: 8
                            Label {
                                width: Math.min(implicitWidth, parent.width)
                                text: buy.header.name || ""
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font: DedicatedTones.weighted(Theme.fonts.titleLarge, Font.Bold)
                                color: Theme.colors.onSurface
                            }
                            Rectangle {
                                objectName: "dedicated-buy-recommended"
                                visible: !!buy.header.recommended
                                width: badge.implicitWidth + 16
                                height: badge.implicitHeight + 6
                                radius: height / 2
                                color: DedicatedTones.alpha(Theme.colors.primary, 0.12)
                                border.color: DedicatedTones.alpha(Theme.colors.primary, 0.4)
                                Label {
                                    id: badge
                                    anchors.centerIn: parent
                                    text: Texts.get("dedicatedRecommended")
                                    font: DedicatedTones.weighted(Theme.fonts.labelSmall, Font.Bold)
                                    color: Theme.colors.primary
                                }
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: buy.header.content || ""
                            wrapMode: Text.Wrap
                            font: Theme.fonts.bodyMedium
                            color: Theme.colors.onSurfaceVariant
                        }
                        RowLayout {
                            visible: (buy.header.quota || "") !== ""
                            spacing: 6
                            Icon { name: "data_usage"; size: 18; color: Theme.colors.onSurfaceVariant }
                            Label {
                                objectName: "dedicated-buy-quota"
                                text: buy.header.quota || ""
                                font: Theme.fonts.bodySmall
                                color: Theme.colors.onSurfaceVariant
                            }
                        }
                    }
                }

                // The regions.
                Card {
                    objectName: "dedicated-buy-regions"
                    Column {
                        width: parent.width
                        spacing: 12
                        CardTitle { text: Texts.get("dedicatedChooseCountry") }
                        QQ.Grid {
                            id: regionGrid
                            width: parent.width
                            columns: 2
                            columnSpacing: 12
                            rowSpacing: 12
                            // By count: a reload changes the tiles' values, not the tiles.
                            Repeater {
                                model: buy.regions.length
                                delegate: RegionTile {
                                    required property int index
                                    region: index < buy.regions.length ? buy.regions[index] : ({})
                                    onClicked: buy.chooseRegion(region.id)
                                    width: (regionGrid.width - 12) / 2
                                    height: page.tileHeight
                                }
                            }
                        }
                        TextAction {
                            objectName: "dedicated-show-all-regions"
                            visible: buy.collapsed
                            text: Texts.get("dedicatedShowAllCountries", [buy.regionCount])
                            onClicked: buy.showAllRegions()
                        }
                    }
                }

                // The period.
                Card {
                    objectName: "dedicated-buy-periods"
                    Column {
                        width: parent.width
                        spacing: 12
                        CardTitle { text: Texts.get("dedicatedChoosePeriod") }
                        DedicatedPeriodPicker {
                            objectName: "dedicated-buy-picker"
                            width: parent.width
                            prices: buy.prices
                            selected: buy.selectedPeriod
                            onPicked: function(period) { buy.choosePeriod(period) }
                        }
                    }
                }

                // The set-up notice.
                Rectangle {
                    width: parent.width
                    height: noticeRow.implicitHeight + 24
                    radius: 12
                    color: DedicatedTones.alpha(Theme.colors.secondaryContainer, 0.6)
                    RowLayout {
                        id: noticeRow
                        x: 12; y: 12
                        width: parent.width - 24
                        spacing: 8
                        Icon { Layout.alignment: Qt.AlignTop; name: "info"; size: 18; color: Theme.colors.onSecondaryContainer }
                        Label {
                            objectName: "dedicated-buy-notice"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: buy.notice
                            font: Theme.fonts.bodySmall
                            color: Theme.colors.onSecondaryContainer
                        }
                    }
                }
            }
        }

        // The bar at the bottom.
        Rectangle {
            id: bar
            objectName: "dedicated-buy-bar"
            anchors.bottom: parent.bottom
            width: parent.width
            height: barColumn.implicitHeight + 24
            color: Theme.colors.surfaceContainerLow
            Rectangle { width: parent.width; height: 1; color: Theme.colors.outlineVariant }
            ColumnLayout {
                id: barColumn
                x: Math.round((parent.width - width) / 2)
                y: 12
                width: Math.max(0, Math.min(parent.width - 32, page.maxWidth))
                spacing: 4
                DedicatedAgreeRow {
                    id: agreeRow
                    Layout.fillWidth: true
                    checked: buy.agreed
                    locked: buy.submitting
                    onToggled: function(on) { buy.toggleAgree(on) }
                    onOpenTerms: page.openTerms()
                }
                Label {
                    objectName: "dedicated-buy-terms-error"
                    visible: buy.termsError !== ""
                    Layout.fillWidth: true
                    Layout.leftMargin: agreeRow.box.width
                    wrapMode: Text.Wrap
                    text: buy.termsError
                    font: Theme.fonts.bodySmall
                    color: Theme.colors.error
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label {
                            objectName: "dedicated-buy-summary"
                            Layout.fillWidth: true
                            text: buy.summary
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font: Theme.fonts.bodySmall
                            color: Theme.colors.onSurfaceVariant
                        }
                        Label {
                            objectName: "dedicated-buy-price"
                            Layout.fillWidth: true
                            text: buy.priceText
                            fontSizeMode: Text.HorizontalFit
                            minimumPixelSize: 12
                            font: DedicatedTones.weighted(Theme.fonts.headlineSmall, Font.Bold)
                            color: Theme.colors.primary
                        }
                    }
                    AbstractButton {
                        id: buyButton
                        objectName: "dedicated-buy-submit"
                        enabled: buy.canBuy
                        implicitHeight: 48
                        implicitWidth: buyRow.implicitWidth + 48
                        Accessible.role: Accessible.Button
                        Accessible.name: buyLabel.text
                        onClicked: buy.submit()
                        background: Rectangle {
                            radius: height / 2
                            color: !buyButton.enabled && !buy.submitting ? DedicatedTones.alpha(Theme.colors.onSurface, 0.12)
                                 : buyButton.pressed ? Qt.darker(Theme.colors.primary, 1.15) : Theme.colors.primary
                        }
                        contentItem: Item {
                            Row {
                                id: buyRow
                                anchors.centerIn: parent
                                spacing: 8
                                BusyIndicator {
                                    objectName: "dedicated-buy-spinner"
                                    visible: buy.submitting
                                    running: visible
                                    width: 20; height: 20
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Label {
                                    id: buyLabel
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: buy.submitting ? Texts.get("dedicatedSubmitting") : Texts.get("dedicatedBuyNow")
                                    font: DedicatedTones.weighted(Theme.fonts.labelLarge, Font.Bold)
                                    color: buyButton.enabled || buy.submitting ? Theme.colors.onPrimary
                                                                              : DedicatedTones.alpha(Theme.colors.onSurface, 0.38)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    component Card: Rectangle {
        default property alias inner: holder.data
        width: parent ? parent.width : 0
        height: holder.childrenRect.height + 32
        radius: 16
        color: Theme.colors.surfaceContainerLow
        border.width: 1
        border.color: Theme.colors.outlineVariant
        Item { id: holder; x: 16; y: 16; width: parent.width - 32; height: childrenRect.height }
    }
    component CardTitle: Label {
        width: parent ? parent.width : 0
        font: DedicatedTones.weighted(Theme.fonts.titleSmall, Font.Bold)
        color: Theme.colors.onSurface
    }
    component RegionTile: AbstractButton {
        id: tile
        property var region: ({})
        readonly property bool chosen: !!region.selected
        readonly property bool tappable: region.available !== false
        objectName: "dedicated-region-" + region.id
        enabled: tappable
        Accessible.role: Accessible.Button
        Accessible.name: region.title || ""
        Accessible.selected: chosen
        background: Rectangle {
            radius: 12
            color: tile.chosen ? DedicatedTones.alpha(Theme.colors.primary, 0.12) : Theme.colors.surfaceContainer
            border.width: tile.chosen ? 2 : 1
            border.color: tile.chosen ? Theme.colors.primary : Theme.colors.outlineVariant
            Behavior on color { ColorAnimation { duration: 200 } }
        }
        contentItem: RowLayout {
            spacing: 10
            DedicatedFlag { Layout.leftMargin: 12; code: tile.region.flag || ""; size: 28 }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    objectName: "dedicated-region-title"
                    Layout.fillWidth: true
                    // Not against the tile's edge while no check mark stands there.
                    Layout.rightMargin: tile.chosen ? 0 : 4
                    text: tile.region.title || ""
                    // A long country name in a narrow window ("Великобритания" at 400 px)
                    // shrinks a little before it is cut.
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 11
                    elide: Text.ElideRight
                    opacity: tile.tappable ? 1 : 0.38
                    font: DedicatedTones.weighted(Theme.fonts.bodyLarge, Font.DemiBold)
                    color: tile.chosen ? Theme.colors.primary : Theme.colors.onSurface
                }
                Label {
                    visible: text !== ""
                    Layout.fillWidth: true
                    text: tile.region.city || ""
                    elide: Text.ElideRight
                    font: Theme.fonts.bodySmall
                    color: Theme.colors.onSurfaceVariant
                }
            }
            Icon {
                objectName: "dedicated-region-check"
                Layout.rightMargin: 12
                visible: tile.chosen
                name: "check_circle"
                size: 20
                color: Theme.colors.primary
            }
        }
    }
}
