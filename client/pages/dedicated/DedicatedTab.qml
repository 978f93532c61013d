// The purchase page's dedicated segment. Signed out: the login card alone. Signed in: a
// progress indicator while catalog and machines both first load, then the unpaid orders'
// row, the user's machines, the offers on sale and the about card in a scrollable column
// (at most 960 px wide, two columns from 720 px), pulled down past 64 px to load everything
// again. The tab closes its own login page once signed in; from it the user reaches the
// machines, the offers, the support chat, the payment page and the order list.
import QtQuick
import QtQuick as QQ
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Dedicated

Item {
    id: tab
    objectName: "dedicatedTab"
    property alias model: tabModel
    // The pages an offer and a machine open.
    property string buyPageUrl: "qrc:/qt/qml/Zup/Dedicated/DedicatedBuyPage.qml"
    property string machinePageUrl: "qrc:/qt/qml/Zup/Dedicated/DedicatedMachinePage.qml"
    signal offerChosen(int offerId)
    signal machineChosen(int machineId)
    property var loginPage: null
    property bool _shown: true
    readonly property real pullThreshold: 64
    readonly property real contentWidth: Math.max(0, Math.min(width - 32, 960))
    readonly property bool twoColumns: contentWidth >= 720
    readonly property alias flickable: flick
    readonly property alias content: column

    DedicatedTabModel {
        id: tabModel
        onSignedInNow: tab._closeLogin()
        onOpenPayment: function(tradeNo, amount, name, nameKey, kind, machineId) {
            tab._push("qrc:/qt/qml/Zup/Purchase/PurchasePaymentPage.qml",
                      { tradeNo: tradeNo, amount: amount, name: name, nameKey: nameKey, kind: kind, machineId: machineId })
        }
        onOpenOrderList: tab._push("qrc:/qt/qml/Zup/Purchase/OrderRecordPage.qml", {})
    }

    // The payment follow-up's machine page, pushed on the window's page stack.
    Connections {
        target: DedicatedNavigator
        function onMachinePageRequested(machineId) { tab.openMachine(machineId) }
    }

    Component.onCompleted: startTimer.start()
    // Right after the creation, while the tab is still shown.
    Timer { id: startTimer; interval: 0; onTriggered: if (tab._shown) tabModel.start() }
    Component.onDestruction: {
        _shown = false
        tabModel.close()
    }

    function host() {
        for (var p = tab.parent; p; p = p.parent) {
            if (typeof p.push === "function" && typeof p.showCommonDialog === "function") return p
        }
        return null
    }
    function _push(url, props) {
        var root = host()
        if (!root || !tab._shown) return null
        return root.push(Qt.createComponent(url), props || {})
    }
    function goLogin() {
        var root = host()
        if (!root) return
        var done = root.push(Qt.createComponent("qrc:/qt/qml/Zup/Dedicated/DedicatedLoginPage.qml"), {})
        var pushed = root.navigator.currentItem
        tab.loginPage = pushed
        done.then(function() { if (tab._shown && tab.loginPage === pushed) tab.loginPage = null })
    }
    function _closeLogin() {
        var nav = loginPage ? loginPage.StackView.view : null
        if (nav && nav.find(function(it) { return it === tab.loginPage }) !== null) {
            if (nav.currentItem === loginPage) nav.pop()
            else {
                var below = nav.find(function(it, i) { return i + 1 < nav.depth && nav.get(i + 1) === tab.loginPage })
                if (below) nav.pop(below)
            }
        }
        loginPage = null
    }
    function openOffer(offerId) {
        if (tab.buyPageUrl !== "") tab._push(tab.buyPageUrl, { offerId: offerId })
        tab.offerChosen(offerId)
    }
    function openMachine(machineId) {
        if (tab.machinePageUrl !== "") tab._push(tab.machinePageUrl, { machineId: machineId })
        tab.machineChosen(machineId)
    }
    function contactSupport() { tab._push("qrc:/qt/qml/Zup/Support/SupportChatPage.qml", {}) }
    // A pull released past the threshold while signed in and no refresh runs.
    function pullReleased() {
        if (flick.verticalOvershoot > -tab.pullThreshold || !tabModel.signedIn || tabModel.refreshing) return
        tabModel.refresh()
    }

    Rectangle { anchors.fill: parent; color: Theme.colors.surface }

    BusyIndicator {
        objectName: "dedicated-full-loading"
        anchors.centerIn: parent
        visible: tabModel.signedIn && tabModel.fullLoading
        running: visible
    }

    Flickable {
        id: flick
        objectName: "dedicated-scroll"
        anchors.fill: parent
        visible: !(tabModel.signedIn && tabModel.fullLoading)
        clip: true
        contentWidth: width
        // Always scrollable, so a short list can be pulled too; not signed out.
        contentHeight: Math.max(height, column.height + 32)
        boundsBehavior: tabModel.signedIn ? Flickable.DragOverBounds : Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick
        onDragEnded: tab.pullReleased()
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Column {
            id: column
            objectName: "dedicated-content"
            x: Math.round((flick.width - width) / 2)
            y: 16
            width: tab.contentWidth
            spacing: 16

            // Signed out: the login card.
            Rectangle {
                objectName: "dedicated-login-card"
                visible: !tabModel.signedIn
                width: parent.width
                height: loginRow.implicitHeight + 32
                radius: 16
                color: Theme.colors.surfaceContainerLow
                border.width: 1
                border.color: Theme.colors.outlineVariant
                RowLayout {
                    id: loginRow
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 12
                    Rectangle {
                        Layout.alignment: Qt.AlignVCenter
                        width: 44; height: 44; radius: 22
                        color: DedicatedTones.alpha(Theme.colors.primary, 0.12)
                        Icon { anchors.centerIn: parent; name: "person"; size: 24; color: Theme.colors.primary }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: Texts.get("dedicatedLoginTitle")
                            wrapMode: Text.Wrap
                            font: DedicatedTones.weighted(Theme.fonts.titleSmall, Font.Bold)
                            color: Theme.colors.onSurface
                        }
                        Label {
                            Layout.fillWidth: true
                            text: Texts.get("dedicatedLoginHint")
                            wrapMode: Text.Wrap
                            font: Theme.fonts.bodySmall
                            color: Theme.colors.onSurfaceVariant
                        }
                    }
                    FilledAction {
                        objectName: "dedicated-login-action"
                        Layout.alignment: Qt.AlignVCenter
                        text: Texts.get("dedicatedLoginAction")
                        onClicked: tab.goLogin()
                    }
                }
            }

            // The unpaid dedicated orders.
            AbstractButton {
                id: pendingRow
                objectName: "dedicated-pending-orders"
                visible: tabModel.signedIn && tabModel.pendingOrders > 0
                width: parent.width
                padding: 14
                Accessible.role: Accessible.Button
                Accessible.name: pendingText.text
                onClicked: tabModel.openPendingOrders()
                background: Rectangle {
                    radius: 14
                    color: DedicatedTones.alpha(Theme.colors.primary, pendingRow.pressed ? 0.18 : 0.1)
                }
                contentItem: RowLayout {
                    spacing: 12
                    Icon { name: "receipt_long"; size: 22; color: Theme.colors.primary }
                    Label {
                        id: pendingText
                        objectName: "dedicated-pending-text"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: Texts.get("dedicatedPendingOrders", [tabModel.pendingOrders])
                        font: Theme.fonts.bodyMedium
                        color: Theme.colors.onSurface
                    }
                    Label {
                        text: Texts.get("dedicatedGoPay")
                        font: DedicatedTones.weighted(Theme.fonts.labelLarge, Font.Bold)
                        color: Theme.colors.primary
                    }
                    Icon { name: "chevron_right"; size: 20; color: Theme.colors.primary }
                }
            }

            // My machines: a spinner, or the header with its retry, nothing for none.
            Column {
                objectName: "dedicated-mine"
                visible: tabModel.signedIn && tabModel.machinesPhase !== "empty"
                width: parent.width
                spacing: 12
                SectionHeader {
                    objectName: "dedicated-mine-header"
                    visible: tabModel.machinesPhase === "list" || tabModel.machinesPhase === "error"
                    title: Texts.get("dedicatedMine")
                    trailing: tabModel.machinesPhase === "list" ? Texts.get("dedicatedMineCount", [tabModel.machines.length]) : ""
                }
                SectionSpinner { visible: tabModel.machinesPhase === "spinner" }
                LoadError {
                    visible: tabModel.machinesPhase === "error"
                    retryKey: "dedicated-machines-retry"
                    noun: Texts.get("dedicatedMachinesNoun")
                    onRetry: tabModel.retryMachines()
                }
                QQ.Grid {
                    objectName: "dedicated-machine-grid"
                    visible: tabModel.machinesPhase === "list"
                    width: parent.width
                    columns: tab.twoColumns ? 2 : 1
                    columnSpacing: 12
                    rowSpacing: 12
                    Repeater {
                        model: tabModel.machineRows
                        delegate: DedicatedMachineCard {
                            required property var card
                            machine: card
                            width: tab.twoColumns ? (column.width - 12) / 2 : column.width
                            subtitleSource: function(id) { return tabModel.machineSubtitle(id) }
                            onOpenRequested: tab.openMachine(card.id)
                            onContactSupport: tab.contactSupport()
                        }
                    }
                }
            }

            // On sale.
            Column {
                objectName: "dedicated-offers"
                visible: tabModel.signedIn
                width: parent.width
                spacing: 12
                SectionHeader { title: Texts.get("dedicatedOnSale") }
                SectionSpinner { visible: tabModel.catalogPhase === "spinner" }
                LoadError {
                    visible: tabModel.catalogPhase === "error"
                    retryKey: "dedicated-catalog-retry"
                    noun: Texts.get("dedicatedOffersNoun")
                    onRetry: tabModel.retryCatalog()
                }
                NullStatus {
                    objectName: "dedicated-no-offers"
                    visible: tabModel.catalogPhase === "data" && tabModel.offers.length === 0
                    width: parent.width
                    height: visible ? 240 : 0
                    label: Texts.get("dedicatedNoOffers")
                    illustration: Component { DataEmptyIllustration {} }
                }
                QQ.Grid {
                    objectName: "dedicated-offer-grid"
                    visible: tabModel.catalogPhase === "data" && tabModel.offers.length > 0
                    width: parent.width
                    columns: tab.twoColumns ? 2 : 1
                    columnSpacing: 12
                    rowSpacing: 12
                    Repeater {
                        model: tabModel.offerRows
                        delegate: DedicatedOfferCard {
                            required property var card
                            offer: card
                            width: tab.twoColumns ? (column.width - 12) / 2 : column.width
                            onClicked: tab.openOffer(card.id)
                        }
                    }
                }
            }

            DedicatedAboutCard {
                visible: tabModel.signedIn
                width: parent.width
                facts: tabModel.aboutFacts
            }
        }
    }

    // Floats over the top of the list while a pulled refresh runs.
    Rectangle {
        objectName: "dedicated-pull-indicator"
        readonly property bool running: tabModel.refreshing
        visible: running
        anchors.horizontalCenter: parent.horizontalCenter
        y: 16
        z: 2
        width: 44
        height: 44
        radius: 22
        color: Theme.colors.surfaceContainerHigh
        BusyIndicator { anchors.fill: parent; anchors.margins: 4; running: parent.running }
    }

    component SectionHeader: RowLayout {
        property string title: ""
        property string trailing: ""
        width: parent ? parent.width : 0
        spacing: 8
        Label {
            Layout.fillWidth: true
            text: parent.title
            elide: Text.ElideRight
            font: DedicatedTones.weighted(Theme.fonts.titleSmall, Font.Bold)
            color: Theme.colors.onSurfaceVariant
        }
        Label {
            objectName: "dedicated-section-trailing"
            visible: text !== ""
            text: parent.trailing
            font: Theme.fonts.bodySmall
            color: Theme.colors.onSurfaceVariant
        }
    }
    component SectionSpinner: Item {
        objectName: "dedicated-section-spinner"
        width: parent ? parent.width : 0
        height: visible ? 56 : 0
        BusyIndicator { anchors.centerIn: parent; width: 32; height: 32; running: parent.visible }
    }
    component LoadError: Column {
        id: loadError
        property string retryKey: ""
        property string noun: ""
        signal retry()
        objectName: "dedicated-load-error"
        width: parent ? parent.width : 0
        spacing: 8
        topPadding: 8
        bottomPadding: 8
        Icon { anchors.horizontalCenter: parent.horizontalCenter; name: "cloud_off"; size: 36 }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Texts.get("dedicatedLoadFailed", [loadError.noun])
            font: DedicatedTones.weighted(Theme.fonts.bodyMedium, Font.DemiBold)
            color: Theme.colors.onSurface
        }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Texts.get("dedicatedLoadFailedHint")
            font: Theme.fonts.bodySmall
            color: Theme.colors.onSurfaceVariant
        }
        AbstractButton {
            id: retryButton
            objectName: loadError.retryKey
            anchors.horizontalCenter: parent.horizontalCenter
            implicitHeight: 40
            implicitWidth: retryRow.implicitWidth + 40
            Accessible.role: Accessible.Button
            Accessible.name: retryLabel.text
            onClicked: loadError.retry()
            background: Rectangle {
                radius: height / 2
                color: retryButton.pressed ? Qt.darker(Theme.colors.primary, 1.15) : Theme.colors.primary
            }
            contentItem: Item {
                Row {
                    id: retryRow
                    anchors.centerIn: parent
                    spacing: 6
                    Icon { anchors.verticalCenter: parent.verticalCenter; name: "refresh"; size: 18; color: Theme.colors.onPrimary }
                    Label {
                        id: retryLabel
                        anchors.verticalCenter: parent.verticalCenter
                        text: Texts.get("dedicatedRetry")
                        font: Theme.fonts.labelLarge
                        color: Theme.colors.onPrimary
                    }
                }
            }
        }
    }
}
