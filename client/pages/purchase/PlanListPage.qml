// The plan list page (page label "purchase"): the segment bar (shared plans or dedicated
// machines), then for shared plans the header card (the current plan with its traffic and
// expiry, or the sign-in prompt) and the plans on sale as cards with their traffic, speed
// and device limits, description and price chips. Choosing a plan pushes the plan purchase
// page on the window's page stack (or the StackView the page sits in) and tells planChosen.
// The list, and the empty or failed state, can be pulled down to fetch the plans again.
// The dedicated segment is the dedicated tab (Zup.Dedicated).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zup.Theme
import Zup.Display
import Zup.Input
import Zup.Purchase
import Zup.Dedicated
import Zup.Widgets

Control {
    id: page
    objectName: "planListPage"
    readonly property string routeName: "purchase"
    // Made over the process's purchase service unless a test hands one in.
    property var model: null
    // Makes the pushed plan purchase page's model from the plan's JSON; none: it makes its own.
    property var makePurchaseModel: null
    readonly property string purchasePageUrl: "qrc:/qt/qml/Zup/Purchase/PlanPurchasePage.qml"

    signal planChosen(int planId)

    readonly property string segment: page.model && page.model.segment === 1 ? "dedicated" : "shared"
    readonly property bool shared: segment === "shared"
    // How far past the top a list is pulled before its release fetches again.
    readonly property real pullThreshold: 64
    readonly property bool refreshing: !!page.model && !!page.model.refreshing

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.foreground: Theme.colors.onSurface
    font.capitalization: Font.MixedCase

    Component { id: processModel; PlanListModel {} }
    Component.onCompleted: {
        if (!page.model) page.model = processModel.createObject(page)
        page.model.load()
    }
    Component.onDestruction: if (page.model) page.model.close()

    function host() {
        for (var p = page.parent; p; p = p.parent) {
            if (typeof p.push === "function" && typeof p.showCommonDialog === "function") return p
        }
        return null
    }
    function openPlan(planId) {
        var json = page.model && page.model.planJson ? page.model.planJson(planId) : ""
        var args = { planJson: json }
        if (page.makePurchaseModel) args.model = page.makePurchaseModel(json)
        var root = host()
        if (root) root.push(Qt.createComponent(page.purchasePageUrl), args)
        else if (page.StackView.view) page.StackView.view.push(page.purchasePageUrl, args)
        page.planChosen(planId)
    }

    // A pull-down released past the threshold; while a fetch runs it adds none.
    function pullReleased(flick) {
        if (flick.verticalOvershoot > -page.pullThreshold || !page.model || page.refreshing) return
        page.model.load()
    }

    function openOrders() {
        var url = "qrc:/qt/qml/Zup/Purchase/OrderRecordPage.qml"
        var root = host()
        if (root) root.push(Qt.createComponent(url), {})
        else if (page.StackView.view) page.StackView.view.push(url, {})
    }

    function trafficText(gb) {
        // The allowance to the nearest whole GB; none is no limit.
        return Texts.get("purchaseTrafficInfo", [gb > 0 ? Math.round(gb) + " GB" : Texts.get("purchaseUnlimitedTraffic")])
    }
    function speedText(mbps) {
        return Texts.get("purchaseSpeedInfo", [mbps >= 1 ? mbps + " Mbps" : Texts.get("purchaseUnlimitedSpeed")])
    }
    function devicesText(n) {
        return Texts.get("purchaseDeviceInfo", [n > 0 ? Texts.get("purchaseDeviceCount", [n]) : Texts.get("purchaseUnlimited")])
    }

    Rectangle { anchors.fill: parent; color: Theme.colors.surface }

    ColumnLayout {
        id: header
        objectName: "planHeader"
        x: 16; y: 16
        width: parent.width - 32
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: Texts.get("purchaseTitle")
                font.pixelSize: 22
                color: Theme.colors.onSurface
            }
            Button {
                objectName: "orderRecordsButton"
                flat: true
                text: Texts.get("purchaseOrderRecord")
                onClicked: page.openOrders()
            }
        }
        CommonTabBar {
            id: segmentBar
            objectName: "segmentBar"
            Layout.fillWidth: true
            Layout.maximumWidth: 480
            Layout.alignment: Qt.AlignLeft
            entries: [{ value: "shared", text: Texts.get("purchaseSegmentShared") },
                      { value: "dedicated", text: Texts.get("purchaseSegmentDedicated") }]
            groupValue: page.segment
            thumbColor: Theme.colors.secondaryContainer
            onValueChanged: function(value) {
                if (value !== undefined && page.model) page.model.selectSegment(value === "dedicated" ? 1 : 0)
            }
        }
        // The current plan while signed in, else the sign-in prompt.
        Rectangle {
            objectName: "headerCard"
            visible: page.shared
            Layout.fillWidth: true
            implicitHeight: (signedIn ? currentColumn.implicitHeight : promptRow.implicitHeight) + 32
            radius: 16
            color: Theme.colors.surfaceContainerLow
            readonly property bool signedIn: !!page.model && page.model.signedIn
            ColumnLayout {
                id: currentColumn
                objectName: "currentPlan"
                visible: parent.signedIn
                x: 16; y: 16
                width: parent.width - 32
                spacing: 8
                Label {
                    text: Texts.get("purchaseCurrentPlan")
                    font.pixelSize: 12
                    color: Theme.colors.onSurfaceVariant
                }
                Label {
                    objectName: "currentPlanName"
                    Layout.fillWidth: true
                    text: page.model && page.model.hasSubscription ? page.model.planName : Texts.get("purchaseNoPlan")
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 18
                    color: Theme.colors.onSurface
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: page.model ? [
                            { name: "trafficChip", text: Texts.get("purchaseTrafficInfo", [page.model.trafficText]) },
                            { name: "expiryChip", text: page.model.expiryText === "" ? Texts.get("purchaseLongTermValid")
                                                                                     : Texts.get("purchaseExpireAt", [page.model.expiryText]) }
                        ] : []
                        delegate: Rectangle {
                            required property var modelData
                            objectName: modelData.name
                            readonly property string text: chipText.text
                            width: chipText.implicitWidth + 20
                            height: chipText.implicitHeight + 8
                            radius: height / 2
                            color: Theme.colors.secondaryContainer
                            Label {
                                id: chipText
                                anchors.centerIn: parent
                                text: parent.modelData.text
                                font.pixelSize: 12
                                color: Theme.colors.onSecondaryContainer
                            }
                        }
                    }
                }
            }
            RowLayout {
                id: promptRow
                objectName: "signInPrompt"
                visible: !parent.signedIn
                x: 16; y: 16
                width: parent.width - 32
                spacing: 12
                Text {
                    text: "lock"
                    font.family: "Material Icons"
                    font.pixelSize: 24
                    color: Theme.colors.primary
                }
                Label {
                    Layout.fillWidth: true
                    text: Texts.get("purchaseLoginPrompt")
                    wrapMode: Text.Wrap
                    color: Theme.colors.onSurface
                }
                Button {
                    objectName: "signInButton"
                    flat: true
                    text: Texts.get("purchaseGoLogin")
                    onClicked: page.model.askSignIn()
                }
            }
        }
    }

    BusyIndicator {
        objectName: "plansLoading"
        anchors.centerIn: parent
        running: page.shared && !!page.model && page.model.loading && page.model.plans.length === 0
        visible: running
    }

    // The body under the header, for the pull-down of the empty and failed states.
    Flickable {
        id: emptyPull
        objectName: "emptyPull"
        visible: page.shared && grid.count === 0
        anchors.fill: parent
        anchors.topMargin: header.y + header.height + 16
        contentHeight: height
        boundsBehavior: Flickable.DragOverBounds
        flickableDirection: Flickable.VerticalFlick
        onDragEnded: page.pullReleased(emptyPull)
    }

    // Floats over the top of the list while a pulled fetch runs.
    Rectangle {
        objectName: "pullRefreshIndicator"
        readonly property bool running: page.shared && page.refreshing && !page.model.loading
        readonly property alias spinner: spinner
        visible: running
        anchors.horizontalCenter: parent.horizontalCenter
        y: header.y + header.height + 16
        z: 2
        width: 44
        height: 44
        radius: 22
        color: Theme.colors.surfaceContainerHigh
        BusyIndicator {
            id: spinner
            anchors.fill: parent
            anchors.margins: 4
            running: parent.running
        }
    }

    // The dedicated machines' tab, made while its segment is chosen.
    Loader {
        id: dedicated
        objectName: "dedicatedTabLoader"
        active: !page.shared
        visible: active
        anchors.fill: parent
        anchors.topMargin: header.y + header.height
        sourceComponent: Component { DedicatedTab {} }
    }

    ColumnLayout {
        objectName: "plansMessage"
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 400)
        visible: page.shared && !!page.model && page.model.signedIn && !page.model.loading && page.model.plans.length === 0
        spacing: 12
        Label {
            objectName: "plansMessageText"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.colors.onSurfaceVariant
            text: page.model && page.model.failed ? Texts.get("purchaseLoadFailed") : Texts.get("purchaseNoPlanData")
        }
        CommonButton {
            objectName: "plansRetry"
            Layout.alignment: Qt.AlignHCenter
            text: Texts.get("retry")
            onClicked: page.model.load()
        }
    }

    GridView {
        id: grid
        objectName: "planGrid"
        // Hidden while empty, so it does not take the message's clicks.
        visible: page.shared && count > 0
        anchors.fill: parent
        anchors.topMargin: header.y + header.height + 16
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        clip: true
        // Pulled at the top to fetch again, also when the cards do not fill it.
        boundsBehavior: Flickable.DragOverBounds
        flickableDirection: Flickable.VerticalFlick
        onDragEnded: page.pullReleased(grid)
        readonly property int columns: Math.max(1, Math.floor(width / 340))
        cellWidth: Math.floor(width / columns)
        cellHeight: 300
        model: page.model ? page.model.plans : []
        delegate: Item {
            id: cell
            required property var modelData
            required property int index
            width: grid.cellWidth
            height: grid.cellHeight
            Rectangle {
                id: card
                objectName: "planCard_" + cell.index
                anchors.fill: parent
                anchors.margins: 8
                radius: 16
                color: Theme.colors.surfaceContainerLow
                border.width: tap.pressed ? 2 : 0
                border.color: Theme.colors.primary
                TapHandler { id: tap; onTapped: page.openPlan(cell.modelData.id) }

                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 8
                    RowLayout {
                        Layout.fillWidth: true
                        Label {
                            objectName: "planName"
                            Layout.fillWidth: true
                            text: cell.modelData.name
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 18
                            color: Theme.colors.onSurface
                        }
                        Label {
                            objectName: "planLowest"
                            visible: cell.modelData.hasPrice
                            text: "¥" + cell.modelData.lowestPrice.toFixed(2) + " " + Texts.get("purchaseFrom")
                            font.pixelSize: 16
                            color: Theme.colors.primary
                        }
                    }
                    Rectangle {
                        objectName: "yearlyBadge"
                        visible: cell.modelData.prices.some(function(p) { return p.key === "year_price" })
                        implicitWidth: badgeLabel.implicitWidth + 12
                        implicitHeight: badgeLabel.implicitHeight + 4
                        radius: height / 2
                        color: Theme.colors.tertiaryContainer
                        Label {
                            id: badgeLabel
                            anchors.centerIn: parent
                            text: Texts.get("purchaseYearlyRecommended")
                            font.pixelSize: 11
                            color: Theme.colors.onTertiaryContainer
                        }
                    }
                    Label {
                        objectName: "planLimits"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        color: Theme.colors.onSurfaceVariant
                        font.pixelSize: 12
                        text: [page.trafficText(cell.modelData.transferEnable), page.speedText(cell.modelData.speedLimit),
                               page.devicesText(cell.modelData.deviceLimit)].filter(function(t) { return t !== "" }).join(" · ")
                    }
                    Label {
                        objectName: "planContent"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        maximumLineCount: 5
                        textFormat: Text.PlainText
                        color: Theme.colors.onSurface
                        text: cell.modelData.content
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 6
                        Repeater {
                            model: cell.modelData.prices
                            delegate: Rectangle {
                                required property var modelData
                                objectName: "priceChip_" + modelData.key
                                property alias text: chipLabel.text
                                width: chipLabel.implicitWidth + 16
                                height: chipLabel.implicitHeight + 8
                                radius: height / 2
                                color: Theme.colors.secondaryContainer
                                Label {
                                    id: chipLabel
                                    anchors.centerIn: parent
                                    font.pixelSize: 12
                                    color: Theme.colors.onSecondaryContainer
                                    text: Texts.get(parent.modelData.labelKey) + " ¥" + parent.modelData.price.toFixed(2)
                                }
                            }
                        }
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Item { Layout.fillWidth: true }
                        Button {
                            objectName: "viewDetails"
                            flat: true
                            text: Texts.get("purchaseViewDetail")
                            onClicked: page.openPlan(cell.modelData.id)
                        }
                        CommonButton {
                            objectName: "choosePlan"
                            Material.background: Theme.colors.primary
                            Material.foreground: Theme.colors.onPrimary
                            text: Texts.get("purchaseSelectPlan")
                            onClicked: page.openPlan(cell.modelData.id)
                        }
                    }
                }
            }
        }
    }
}
