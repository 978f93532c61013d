// The renew sheet: the machine's renewal periods, the agreement to the terms, the price and
// Pay now. It closes with {kind: "pay", tradeNo, amount, name} or {kind: "orders"} when the
// renewal may already exist; its messages stand in its own line. Busy while submitting.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

DedicatedSheetFrame {
    id: renew
    objectName: "dedicated-renew-sheet"
    property real machineId: -1
    property string title: ""
    property bool _alive: true
    readonly property alias model: renewModel
    busy: renewModel.submitting

    DedicatedRenewModel {
        id: renewModel
        machineId: renew.machineId
        title: renew.title
        onFinished: function(outcome) { if (renew.sheet) renew.sheet.closeWith(outcome) }
        onConfirmFoundOrder: function(order) { renew.confirmFound(order) }
    }
    Component.onCompleted: Qt.callLater(function() { if (renew._alive) renewModel.start() })
    Component.onDestruction: {
        _alive = false
        renewModel.close()
    }

    // The root (AppRoot) of the page that opened the sheet: the found-order dialog shows there.
    property var dialogs: null
    function confirmFound(order) {
        if (!dialogs) return
        dialogs.showCommonDialog(foundDialog, { properties: { order: order } }).then(function(pay) {
            if (pay === true && renew._alive && order.tradeNo && renew.sheet)
                renew.sheet.closeWith({ kind: "pay", tradeNo: order.tradeNo, amount: order.cents / 100, name: order.name })
        })
    }
    function openTerms() {
        if (renewModel.submitting) return
        renewModel.termsOpening()
        DedicatedSheets.open(renew, termsSheet, { loader: function() { return renewModel.loadTerms() } }, true, renew.dialogs).then(function(agreed) {
            if (agreed === true && renew._alive) renewModel.termsAgreed()
        })
    }
    Component { id: foundDialog; DedicatedFoundOrderDialog {} }
    Component { id: termsSheet; DedicatedTermsSheet {} }

    Label {
        width: parent.width
        text: Texts.get("dedicatedRenewSheetTitle")
        font: DedicatedTones.weighted(Theme.fonts.titleLarge, Font.Bold)
        color: Theme.colors.onSurface
    }
    Label {
        objectName: "dedicated-renew-subtitle"
        width: parent.width
        wrapMode: Text.Wrap
        text: renewModel.subtitle
        font: Theme.fonts.bodyMedium
        color: Theme.colors.onSurfaceVariant
    }
    Label {
        width: parent.width
        wrapMode: Text.Wrap
        text: Texts.get("dedicatedRenewHint")
        font: Theme.fonts.bodySmall
        color: Theme.colors.onSurfaceVariant
    }
    DedicatedPeriodPicker {
        objectName: "dedicated-renew-picker"
        width: parent.width
        prices: renewModel.prices
        selected: renewModel.selectedPeriod
        onPicked: function(period) { renewModel.choosePeriod(period) }
    }
    DedicatedAgreeRow {
        x: -12
        width: parent.width + 12
        checked: renewModel.agreed
        locked: renewModel.submitting
        onToggled: function(on) { renewModel.toggleAgree(on) }
        onOpenTerms: renew.openTerms()
    }
    Label {
        objectName: "dedicated-renew-error"
        visible: renewModel.error !== ""
        width: parent.width
        wrapMode: Text.Wrap
        text: renewModel.error
        font: Theme.fonts.bodySmall
        color: Theme.colors.error
    }
    RowLayout {
        width: parent.width
        spacing: 12
        Label {
            objectName: "dedicated-renew-price"
            Layout.fillWidth: true
            text: renewModel.priceText
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 12
            font: DedicatedTones.weighted(Theme.fonts.headlineSmall, Font.Bold)
            color: Theme.colors.primary
        }
        AbstractButton {
            id: payButton
            objectName: "dedicated-renew-submit"
            enabled: renewModel.canPay
            implicitHeight: 48
            implicitWidth: payRow.implicitWidth + 48
            Accessible.role: Accessible.Button
            Accessible.name: payLabel.text
            onClicked: renewModel.submit()
            background: Rectangle {
                radius: height / 2
                color: !payButton.enabled && !renewModel.submitting ? DedicatedTones.alpha(Theme.colors.onSurface, 0.12)
                     : payButton.pressed ? Qt.darker(Theme.colors.primary, 1.15) : Theme.colors.primary
            }
            contentItem: Item {
                Row {
                    id: payRow
                    anchors.centerIn: parent
                    spacing: 8
                    BusyIndicator {
                        visible: renewModel.submitting
                        running: visible
                        width: 20; height: 20
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Label {
                        id: payLabel
                        anchors.verticalCenter: parent.verticalCenter
                        text: renewModel.submitting ? Texts.get("dedicatedSubmitting") : Texts.get("dedicatedRenewGoPay")
                        font: DedicatedTones.weighted(Theme.fonts.labelLarge, Font.Bold)
                        color: payButton.enabled || renewModel.submitting ? Theme.colors.onPrimary
                                                                          : DedicatedTones.alpha(Theme.colors.onSurface, 0.38)
                    }
                }
            }
        }
    }
}
