// The outside payment's page: the payment page has already handed the address to the system
// browser; this page waits under its title, offers to open the address again (http and https
// only) and reports the payment done when the user says so.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zup.Theme
import Zup.Purchase
import Zup.Widgets

Control {
    id: page
    objectName: "paymentWebViewPage"
    readonly property string routeName: "payment-webview"
    property string url: ""
    // The payment page's model; its reportPaid() starts the follow-up.
    property var model: null
    readonly property bool urlAcceptable: PurchasePages.isPaymentUrl(page.url)

    signal closeRequested()

    function openAgain() {
        if (page.urlAcceptable) Qt.openUrlExternally(page.url)
    }

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.foreground: Theme.colors.onSurface
    font.capitalization: Font.MixedCase

    Rectangle { anchors.fill: parent; color: Theme.colors.surface }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "backButton"
                flat: true
                text: "\u2190"
                font.pixelSize: 20
                onClicked: {
                    const view = page.StackView.view
                    if (view) view.pop()
                    page.closeRequested()
                }
            }
            Label {
                Layout.fillWidth: true
                text: Texts.get("paymentWebViewTitle")
                font.pixelSize: 22
                color: Theme.colors.onSurface
            }
        }

        Item { Layout.fillHeight: true }

        BusyIndicator {
            objectName: "waiting"
            Layout.alignment: Qt.AlignHCenter
            running: true
        }
        Label {
            Layout.fillWidth: true
            Layout.maximumWidth: 480
            Layout.alignment: Qt.AlignHCenter
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Texts.get("paymentOpenedInBrowser")
            color: Theme.colors.onSurfaceVariant
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 12
            CommonButton {
                objectName: "openAgain"
                visible: page.urlAcceptable
                text: Texts.get("paymentOpenAgain")
                onClicked: page.openAgain()
            }
            CommonButton {
                objectName: "paidButton"
                Material.background: Theme.colors.primary
                Material.foreground: Theme.colors.onPrimary
                enabled: !!page.model
                text: Texts.get("paymentPaidButton")
                onClicked: page.model.reportPaid()
            }
        }

        Item { Layout.fillHeight: true }
    }
}
