// The order record page: the user's orders as cards (plan, amount, status and period chips,
// the time) with Cancel and Pay on unpaid ones. Paying pushes the payment page onto the
// StackView the page sits in (and tells the host through openPayment).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Purchase

Control {
    id: page
    objectName: "orderRecordPage"
    readonly property string routeName: "orderRecords"
    // Made over the process's order list unless a test hands one in.
    property var model: null
    // Makes the pushed payment page's model from its arguments; none: the page makes its own.
    property var makePaymentModel: null

    signal openPayment(string tradeNo, real amount, string name, string nameKey, string kind)

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.foreground: Theme.colors.onSurface
    font.capitalization: Font.MixedCase

    Component { id: processModel; OrderRecordsModel {} }
    Component.onCompleted: {
        if (!page.model) page.model = processModel.createObject(page)
        page.model.ensure()
    }
    Component.onDestruction: if (page.model) page.model.close()

    // The panel's order states 0 to 4; any other shows as unknown.
    readonly property var statusKeys: ["orderStatusPending", "orderStatusProvisioning", "orderStatusCancelled",
                                       "orderStatusCompleted", "orderStatusOffset"]
    function statusKey(status) {
        return status >= 0 && status < statusKeys.length ? statusKeys[status] : "orderStatusUnknown"
    }
    function timeText(seconds) {
        return seconds > 0 ? Qt.formatDateTime(new Date(seconds * 1000), "yyyy-MM-dd hh:mm") : "--"
    }

    Connections {
        target: page.model
        ignoreUnknownSignals: true
        function onOpenPayment(tradeNo, amount, name, nameKey, kind) {
            const view = page.StackView.view
            const args = { tradeNo: tradeNo, amount: amount, name: name, nameKey: nameKey, kind: kind }
            if (page.makePaymentModel) args.model = page.makePaymentModel(args)
            if (view) view.push(Qt.resolvedUrl("PurchasePaymentPage.qml"), args)
            page.openPayment(tradeNo, amount, name, nameKey, kind)
        }
    }

    Rectangle { anchors.fill: parent; color: Theme.colors.surface }

    // Back to the page that opened the records (the plans).
    IconButton {
        id: back
        objectName: "ordersBack"
        x: 8
        anchors.verticalCenter: title.verticalCenter
        label: Texts.get("back")
        iconName: "arrow_back"
        visible: !!page.StackView.view && page.StackView.view.depth > 1
        onClicked: page.StackView.view.pop()
    }

    Label {
        id: title
        x: back.visible ? back.x + back.width + 4 : 16
        y: 16
        text: Texts.get("orderTitle")
        font.pixelSize: 22
        color: Theme.colors.onSurface
    }

    BusyIndicator {
        objectName: "ordersLoading"
        anchors.centerIn: parent
        running: !!page.model && (page.model.phase === "loading" || page.model.phase === "idle")
        visible: running
    }

    ColumnLayout {
        objectName: "ordersMessage"
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 400)
        visible: !!page.model && (page.model.phase === "error"
                                  || (page.model.phase === "data" && page.model.orders.length === 0))
        spacing: 12
        Label {
            objectName: "ordersMessageText"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.colors.onSurfaceVariant
            text: !page.model ? "" : page.model.notLoggedIn ? Texts.get("orderNotLoggedIn")
                 : page.model.phase === "error" ? Texts.get("orderLoadFailed") : Texts.get("orderEmpty")
        }
        CommonButton {
            objectName: "ordersRetry"
            Layout.alignment: Qt.AlignHCenter
            visible: !!page.model && page.model.phase === "error" && !page.model.notLoggedIn
            text: Texts.get("orderRetry")
            onClicked: page.model.refresh()
        }
    }

    ListView {
        id: list
        objectName: "orderList"
        anchors.fill: parent
        anchors.topMargin: title.y + title.height + 12
        visible: !!page.model && page.model.phase === "data" && count > 0
        model: page.model && page.model.phase === "data" ? page.model.orders : []
        spacing: 12
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        bottomMargin: 16
        delegate: Rectangle {
            id: card
            required property var modelData
            required property int index
            objectName: "orderCard_" + index
            x: 16
            width: Math.min(list.width - 32, 720)
            implicitHeight: cardColumn.implicitHeight + 32
            height: implicitHeight
            radius: 16
            color: Theme.colors.surfaceContainerLow
            readonly property bool unpaid: modelData.status === 0

            ColumnLayout {
                id: cardColumn
                x: 16; y: 16
                width: parent.width - 32
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        objectName: "planLabel"
                        Layout.fillWidth: true
                        // Plan names are the panel's text.
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 16
                        color: Theme.colors.onSurface
                        text: card.modelData.labelKey !== "" ? Texts.get(card.modelData.labelKey) : card.modelData.label
                    }
                    Label {
                        objectName: "amountLabel"
                        font.pixelSize: 18
                        color: Theme.colors.primary
                        text: card.modelData.hasAmount ? "¥" + card.modelData.amount.toFixed(2) : "¥--"
                    }
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: [
                            { name: "statusChip", text: Texts.get(page.statusKey(card.modelData.status)) },
                            { name: "periodChip", text: card.modelData.periodKey !== "" ? Texts.get(card.modelData.periodKey) : "" },
                        ].filter(function(c) { return c.text !== "" })
                        delegate: Rectangle {
                            required property var modelData
                            objectName: modelData.name
                            property alias text: chipText.text
                            width: chipText.implicitWidth + 20
                            height: chipText.implicitHeight + 8
                            radius: height / 2
                            color: modelData.name === "statusChip" && card.unpaid ? Theme.colors.tertiaryContainer
                                                                                   : Theme.colors.secondaryContainer
                            Label {
                                id: chipText
                                anchors.centerIn: parent
                                text: parent.modelData.text
                                font.pixelSize: 12
                                color: parent.modelData.name === "statusChip" && card.unpaid ? Theme.colors.onTertiaryContainer
                                                                                             : Theme.colors.onSecondaryContainer
                            }
                        }
                    }
                }
                Label {
                    objectName: "numberLine"
                    Layout.fillWidth: true
                    elide: Text.ElideMiddle
                    font.pixelSize: 12
                    color: Theme.colors.onSurfaceVariant
                    text: (card.modelData.dedicated ? Texts.get("orderTypeDedicated") + " · " : "")
                          + Texts.get("orderNumber", [card.modelData.tradeNo || "--"])
                }
                Label {
                    objectName: "createdLine"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: Theme.colors.onSurfaceVariant
                    text: Texts.get("orderCreatedAt", [page.timeText(card.modelData.createdAt)])
                }
                RowLayout {
                    Layout.alignment: Qt.AlignRight
                    visible: card.unpaid
                    spacing: 8
                    Button {
                        objectName: "cancelButton"
                        flat: true
                        enabled: card.modelData.hasTradeNo && !page.model.busy
                        text: Texts.get("cancel")
                        onClicked: page.model.cancel(card.modelData.tradeNo)
                    }
                    CommonButton {
                        objectName: "payButton"
                        enabled: card.modelData.hasTradeNo && !page.model.busy
                        Material.background: Theme.colors.primary
                        Material.foreground: Theme.colors.onPrimary
                        text: Texts.get("orderPay")
                        onClicked: page.model.pay(card.modelData.tradeNo)
                    }
                }
            }
        }
    }
}
