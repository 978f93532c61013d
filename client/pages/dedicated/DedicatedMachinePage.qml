// One dedicated machine: its header card and the sections of its status (set-up progress,
// the block or failure reason, the addresses with copy buttons, the month's traffic with the
// service period and auto-renewal, the actions Renew, Change IP and Refund); without the
// machine a ring, the destroyed view or the load failure. Pulled down, or with the bar's
// refresh button, the machines load again. The model holds the 15 s poll request and the
// ticker; the page opens the sheets, the dialog and the pages that follow them.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

CommonScaffold {
    id: page
    objectName: "dedicatedMachinePage"
    property real machineId: -1
    property bool _shown: true
    readonly property alias model: machine
    readonly property var view: machine.view
    readonly property real maxWidth: 760
    readonly property alias list: flick
    title: machine.title
    actions: [
        IconButton {
            objectName: "dedicated-machine-refresh"
            visible: machine.phase === "machine"
            label: Texts.get("dedicatedRefresh")
            iconName: "refresh"
            onClicked: machine.refresh()
        }
    ]

    DedicatedMachineModel {
        id: machine
        machineId: page.machineId
        onMessage: function(text) { page.snack(text) }
    }
    Component.onCompleted: Qt.callLater(function() { if (page._shown) machine.start() })
    Component.onDestruction: {
        _shown = false
        machine.close()
    }
    StackView.onRemoved: {
        _shown = false
        machine.close()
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
    function snack(text) {
        var root = host()
        if (root && present()) root.notices.replace(text)
    }
    function closePage() {
        var nav = page.StackView.view
        if (nav && page.present() && nav.currentItem === page) nav.pop()
    }
    function copy(row) {
        DedicatedTexts.copyText(row.address)
        snack(Texts.get("dedicatedCopied", [row.label]))
    }
    function runAction(id) {
        if (id === "renew") openRenew()
        else if (id === "refund") openRefund()
        else if (id === "change-ip") changeIp()
    }
    function changeIp() {
        if (!machine.canChangeIp()) return
        var root = host()
        if (!root) return
        root.showCommonDialog(changeIpDialog, { properties: { scope: machine.changeIpScope() } }).then(function(ok) {
            if (ok === true && page.present()) machine.changeIp()
        })
    }
    function openRenew() {
        var id = page.machineId
        DedicatedSheets.open(page, renewSheet, { machineId: id, title: machine.sheetTitle(), dialogs: host() }).then(function(outcome) {
            if (!page.present() || !outcome) return
            if (outcome.kind === "pay") {
                _push("qrc:/qt/qml/Zup/Purchase/PurchasePaymentPage.qml",
                      { tradeNo: outcome.tradeNo, amount: outcome.amount, name: outcome.name, kind: "dedicatedRenew", machineId: id })
            } else if (outcome.kind === "orders") {
                snack(Texts.get("dedicatedOrderMaybeCreatedBody"))
                _push("qrc:/qt/qml/Zup/Purchase/OrderRecordPage.qml", {})
            }
        })
    }
    function openRefund() {
        DedicatedSheets.open(page, refundSheet, { machineId: page.machineId, title: machine.refundTitle() }).then(function(cents) {
            if (cents === undefined || cents === null || !page.present()) return
            snack(Texts.get("dedicatedRefundDone", [(cents / 100).toFixed(2)]))
            closePage()
        })
    }

    Component { id: renewSheet; DedicatedRenewSheet {} }
    Component { id: refundSheet; DedicatedRefundSheet {} }
    Component {
        id: changeIpDialog
        CommonDialog {
            id: dialog
            objectName: "dedicated-change-ip-dialog"
            property string scope: ""
            title: Texts.get("dedicatedChangeIpConfirmTitle")
            Column {
                width: parent ? parent.width : 0
                spacing: 12
                Icon { name: "swap_horiz"; size: 32; color: Theme.colors.primary }
                Label {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: Texts.get("dedicatedChangeIpConfirmBody", [dialog.scope])
                    font: Theme.fonts.bodyMedium
                    color: Theme.colors.onSurfaceVariant
                }
            }
            actions: [
                TextAction { objectName: "dedicated-change-ip-cancel"; text: Texts.get("cancel"); onClicked: dialog.close(false) },
                FilledAction { objectName: "dedicated-change-ip-confirm"; text: Texts.get("dedicatedChangeIpConfirm"); onClicked: dialog.close(true) }
            ]
        }
    }

    // While an IP change or the auto-renewal switch is being sent, back leaves nothing half done.
    CommonPopScope {
        anchors.fill: parent
        implicitWidth: 0
        implicitHeight: 0
        active: page.StackView.status === StackView.Active
        onPop: function() { return !machine.changingIp && !machine.savingAutoRenewal }

        // Without the machine.
        BusyIndicator {
            objectName: "dedicated-machine-loading"
            anchors.centerIn: parent
            visible: machine.phase === "loading"
            running: visible
        }
        Column {
            objectName: "dedicated-machine-gone"
            visible: machine.phase === "gone" || machine.phase === "error"
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 400)
            spacing: 12
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: machine.phase === "gone" ? "dns" : "cloud_off"
                size: 48
                color: Theme.colors.onSurfaceVariant
            }
            Label {
                objectName: "dedicated-machine-gone-title"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: machine.phase === "gone" ? Texts.get("dedicatedGoneTitle")
                                                : Texts.get("dedicatedLoadFailed", [Texts.get("dedicatedMachinesNoun")])
                font: DedicatedTones.weighted(Theme.fonts.titleMedium, Font.Bold)
                color: Theme.colors.onSurface
            }
            Label {
                visible: machine.phase === "error"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: Texts.get("dedicatedLoadFailedHint")
                font: Theme.fonts.bodySmall
                color: Theme.colors.onSurfaceVariant
            }
            CommonButton {
                objectName: machine.phase === "gone" ? "dedicated-gone-back" : "dedicated-machine-retry"
                anchors.horizontalCenter: parent.horizontalCenter
                icon.name: machine.phase === "gone" ? "arrow_back" : "refresh"
                text: machine.phase === "gone" ? Texts.get("back") : Texts.get("dedicatedRetry")
                onClicked: machine.phase === "gone" ? page.closePage() : machine.refresh()
            }
        }

        // The machine.
        Flickable {
            id: flick
            objectName: "dedicated-machine-content"
            visible: machine.phase === "machine"
            anchors.fill: parent
            contentWidth: width
            contentHeight: Math.max(height + 1, column.height + 32)
            clip: true
            boundsBehavior: Flickable.DragOverBounds
            onDragEnded: if (verticalOvershoot < -64) machine.refresh()
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

            Column {
                id: column
                x: Math.round((flick.width - width) / 2)
                y: 16
                width: Math.max(0, Math.min(flick.width - 32, page.maxWidth))
                spacing: 12
                readonly property var sections: page.view.sections || []
                function has(name) { return sections.indexOf(name) >= 0 }

                // Header.
                Card {
                    objectName: "dedicated-machine-header"
                    tint: Theme.colors.secondaryContainer
                    // The status chip stands beside the name while the detail line fits beside
                    // it on one line; else below the lines, so a narrow window (a long chip,
                    // a Russian date) breaks the detail between words, not inside the date.
                    GridLayout {
                        id: headerGrid
                        width: parent.width
                        columnSpacing: 12
                        rowSpacing: 6
                        readonly property real room: width - 40 - 2 * columnSpacing - headerChip.implicitWidth
                        readonly property bool chipBelow: headerDetail.implicitWidth > room || headerName.implicitWidth > room
                        DedicatedFlag {
                            Layout.row: 0
                            Layout.column: 0
                            Layout.rowSpan: headerGrid.chipBelow ? 2 : 1
                            code: page.view.header ? page.view.header.flag : ""
                            size: 40
                        }
                        ColumnLayout {
                            Layout.row: 0
                            Layout.column: 1
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                id: headerName
                                objectName: "dedicated-machine-name"
                                Layout.fillWidth: true
                                text: page.view.header ? page.view.header.name : ""
                                maximumLineCount: 2
                                wrapMode: Text.Wrap
                                elide: Text.ElideRight
                                font: DedicatedTones.weighted(Theme.fonts.titleMedium, Font.Bold)
                                color: Theme.colors.onSecondaryContainer
                            }
                            Label {
                                id: headerDetail
                                objectName: "dedicated-machine-detail"
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: page.view.header ? page.view.header.detail : ""
                                font: Theme.fonts.bodySmall
                                color: Theme.colors.onSecondaryContainer
                            }
                        }
                        DedicatedStatusChip {
                            id: headerChip
                            objectName: "dedicated-machine-chip"
                            Layout.row: headerGrid.chipBelow ? 1 : 0
                            Layout.column: headerGrid.chipBelow ? 1 : 2
                            Layout.alignment: headerGrid.chipBelow ? Qt.AlignLeft | Qt.AlignVCenter : Qt.AlignVCenter
                            view: page.view.header ? page.view.header.chip : ({ tone: "normal", icon: "", text: "" })
                        }
                    }
                }

                // Set-up progress.
                Card {
                    objectName: "dedicated-machine-progress"
                    visible: column.has("progress")
                    ColumnLayout {
                        width: parent.width
                        spacing: 12
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 12
                            ColumnLayout {
                                visible: !!(page.view.progress && page.view.progress.hasElapsed)
                                spacing: 0
                                Label {
                                    text: Texts.get("dedicatedElapsedLabel")
                                    font: Theme.fonts.labelMedium
                                    color: Theme.colors.onSurfaceVariant
                                }
                                Label {
                                    objectName: "dedicated-machine-elapsed"
                                    text: page.view.progress ? page.view.progress.elapsed : ""
                                    font: DedicatedTones.weighted(Theme.fonts.headlineMedium, Font.Bold)
                                    color: page.view.progress && page.view.progress.slow ? Theme.colors.tertiary : Theme.colors.onSurface
                                }
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                Layout.alignment: Qt.AlignBottom
                                spacing: 2
                                readonly property bool alignRight: page.view.progress ? page.view.progress.hasElapsed : false
                                Label {
                                    objectName: "dedicated-machine-note"
                                    Layout.fillWidth: true
                                    horizontalAlignment: parent.alignRight ? Text.AlignRight : Text.AlignLeft
                                    wrapMode: Text.Wrap
                                    text: page.view.progress ? page.view.progress.note : ""
                                    font: Theme.fonts.bodySmall
                                    color: page.view.progress && page.view.progress.slow ? Theme.colors.tertiary : Theme.colors.onSurface
                                }
                                Label {
                                    visible: text !== ""
                                    Layout.fillWidth: true
                                    horizontalAlignment: parent.alignRight ? Text.AlignRight : Text.AlignLeft
                                    wrapMode: Text.Wrap
                                    text: page.view.progress ? page.view.progress.noteSub : ""
                                    font: Theme.fonts.bodySmall
                                    color: Theme.colors.onSurfaceVariant
                                }
                            }
                        }
                        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.colors.outlineVariant }
                        DedicatedProvisionSteps {
                            Layout.fillWidth: true
                            stage: page.view.progress ? page.view.progress.stage : 0
                            slow: page.view.progress ? page.view.progress.slow : false
                            labels: page.view.progress ? page.view.progress.labels : []
                            installingHint: page.view.progress ? page.view.progress.installingHint : ""
                        }
                    }
                }
                Rectangle {
                    objectName: "dedicated-machine-hint"
                    visible: column.has("hint")
                    width: parent.width
                    height: hintRow.implicitHeight + 24
                    radius: 12
                    color: DedicatedTones.alpha(Theme.colors.secondaryContainer, 0.6)
                    RowLayout {
                        id: hintRow
                        x: 12; y: 12
                        width: parent.width - 24
                        spacing: 8
                        Icon { Layout.alignment: Qt.AlignTop; name: "sync"; size: 18; color: Theme.colors.onSecondaryContainer }
                        Label {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: Texts.get("dedicatedProvisionHint")
                            font: Theme.fonts.bodySmall
                            color: Theme.colors.onSecondaryContainer
                        }
                    }
                }

                // Block and failure reasons.
                DedicatedReasonBox {
                    objectName: "dedicated-machine-reason"
                    visible: column.has("blocked") || column.has("failed")
                    width: parent.width
                    tone: page.view.reason ? page.view.reason.tone || "danger" : "danger"
                    icon: page.view.reason ? page.view.reason.icon || "error_outline" : "error_outline"
                    text: page.view.reason ? page.view.reason.text || "" : ""
                    actionText: column.has("failed") ? Texts.get("dedicatedContactSupport") : ""
                    onActionClicked: page._push("qrc:/qt/qml/Zup/Support/SupportChatPage.qml", {})
                }

                // Addresses.
                Card {
                    objectName: "dedicated-machine-ips"
                    visible: column.has("ip")
                    Column {
                        width: parent.width
                        spacing: 8
                        Repeater {
                            model: page.view.ips || []
                            delegate: Column {
                                required property var modelData
                                required property int index
                                width: parent ? parent.width : 0
                                spacing: 8
                                Rectangle { visible: index > 0; width: parent.width; height: 1; color: Theme.colors.outlineVariant }
                                RowLayout {
                                    width: parent.width
                                    spacing: 8
                                    Label {
                                        Layout.preferredWidth: 44
                                        text: modelData.label
                                        font: Theme.fonts.labelMedium
                                        color: Theme.colors.onSurfaceVariant
                                    }
                                    Label {
                                        objectName: "dedicated-ip-" + modelData.key
                                        Layout.fillWidth: true
                                        text: modelData.address
                                        elide: Text.ElideMiddle
                                        font: DedicatedTones.weighted(Theme.fonts.titleMedium, Font.DemiBold)
                                        color: Theme.colors.onSurface
                                    }
                                    IconButton {
                                        objectName: "dedicated-copy-" + modelData.key
                                        label: Texts.get("copy")
                                        iconName: "content_copy"
                                        onClicked: page.copy(modelData)
                                    }
                                }
                            }
                        }
                    }
                }

                // Traffic and service period.
                Card {
                    objectName: "dedicated-machine-usage"
                    visible: column.has("usage")
                    ColumnLayout {
                        width: parent.width
                        spacing: 8
                        RowLayout {
                            Layout.fillWidth: true
                            Label {
                                Layout.fillWidth: true
                                text: Texts.get("dedicatedTrafficThisMonth")
                                font: DedicatedTones.weighted(Theme.fonts.titleSmall, Font.Bold)
                                color: Theme.colors.onSurface
                            }
                            Label {
                                objectName: "dedicated-machine-resets"
                                visible: text !== ""
                                text: page.view.usage ? page.view.usage.resets : ""
                                font: Theme.fonts.bodySmall
                                color: Theme.colors.onSurfaceVariant
                            }
                        }
                        Row {
                            spacing: 6
                            Label {
                                objectName: "dedicated-machine-used"
                                text: page.view.usage ? page.view.usage.used : ""
                                font: DedicatedTones.weighted(Theme.fonts.headlineSmall, Font.Bold)
                                readonly property string tone: page.view.usage ? page.view.usage.tone : "normal"
                                color: tone === "warning" ? Theme.colors.tertiary : tone === "danger" ? Theme.colors.error
                                                                                  : Theme.colors.onSurface
                            }
                            Label {
                                visible: text !== ""
                                text: page.view.usage ? page.view.usage.quota : ""
                                font: Theme.fonts.bodyMedium
                                color: Theme.colors.onSurfaceVariant
                            }
                        }
                        DedicatedUsageBar {
                            Layout.fillWidth: true
                            showLabel: false
                            value: page.view.usage && page.view.usage.bar ? page.view.usage.bar : ({ ratio: 0, tone: "normal", text: "" })
                        }
                        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.colors.outlineVariant }
                        Label {
                            objectName: "dedicated-machine-period"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: page.view.usage ? page.view.usage.period : ""
                            font: DedicatedTones.weighted(Theme.fonts.bodyMedium, Font.Bold)
                            color: page.view.usage && page.view.usage.expired ? Theme.colors.tertiary : Theme.colors.onSurface
                        }
                        RowLayout {
                            id: autoRow
                            objectName: "dedicated-auto-renew"
                            visible: !!(page.view.usage && page.view.usage.autoShown)
                            Layout.fillWidth: true
                            spacing: 8
                            Accessible.role: Accessible.CheckBox
                            Accessible.name: Texts.get("dedicatedAutoRenew")
                            Accessible.checked: autoSwitch.checked
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Label {
                                    text: Texts.get("dedicatedAutoRenew")
                                    font: DedicatedTones.weighted(Theme.fonts.bodyMedium, Font.DemiBold)
                                    color: Theme.colors.onSurface
                                }
                                Label {
                                    objectName: "dedicated-auto-renew-hint"
                                    Layout.fillWidth: true
                                    wrapMode: Text.Wrap
                                    text: page.view.usage ? page.view.usage.autoHint : ""
                                    font: Theme.fonts.bodySmall
                                    color: Theme.colors.onSurfaceVariant
                                }
                            }
                            BusyIndicator {
                                objectName: "dedicated-auto-renew-saving"
                                visible: machine.savingAutoRenewal
                                running: visible
                                implicitWidth: 20; implicitHeight: 20
                            }
                            CommonSwitch {
                                id: autoSwitch
                                objectName: "dedicated-auto-renew-switch"
                                checked: !!(page.view.usage && page.view.usage.autoOn)
                                enabled: !machine.savingAutoRenewal
                                Accessible.ignored: true
                                onToggled: {
                                    var wanted = checked
                                    checked = Qt.binding(function() { return !!(page.view.usage && page.view.usage.autoOn) })
                                    machine.setAutoRenewal(wanted)
                                }
                            }
                        }
                    }
                }

                // Actions.
                Card {
                    objectName: "dedicated-machine-actions"
                    visible: column.has("actions")
                    padding: 4
                    Column {
                        width: parent.width
                        Repeater {
                            // By count: a new state changes the rows' values, not the rows, so a tap
                            // that spans a reload still lands.
                            model: column.has("actions") && page.view.actions ? page.view.actions.length : 0
                            delegate: ActionTile {
                                required property int index
                                row: page.view.actions && index < page.view.actions.length ? page.view.actions[index] : ({})
                                onClicked: if (row.enabled) page.runAction(row.id)
                                width: parent ? parent.width : 0
                            }
                        }
                    }
                }
            }
        }
    }

    component Card: Rectangle {
        default property alias inner: holder.data
        property color tint: Theme.colors.surfaceContainerLow
        property real padding: 16
        width: parent ? parent.width : 0
        height: visible ? holder.childrenRect.height + 2 * padding : 0
        radius: 16
        color: tint
        border.width: 1
        border.color: Theme.colors.outlineVariant
        Item { id: holder; x: parent.padding; y: parent.padding; width: parent.width - 2 * parent.padding; height: childrenRect.height }
    }
    component ActionTile: AbstractButton {
        id: tile
        property var row: ({})
        readonly property bool active: !!row.enabled
        readonly property bool busyRow: !!row.busy
        objectName: "dedicated-action-" + row.id
        implicitHeight: 64
        Accessible.role: Accessible.Button
        Accessible.name: row.title || ""
        enabled: active
        background: Rectangle {
            radius: 12
            color: tile.pressed ? DedicatedTones.alpha(Theme.colors.onSurface, 0.08) : "transparent"
        }
        contentItem: RowLayout {
            spacing: 12
            Rectangle {
                Layout.leftMargin: 12
                width: 40; height: 40; radius: 12
                opacity: tile.active || tile.busyRow ? 1 : 0.6
                color: tile.row.danger ? DedicatedTones.alpha(Theme.colors.errorContainer, 0.5)
                                       : DedicatedTones.alpha(Theme.colors.secondaryContainer, 0.6)
                Icon {
                    anchors.centerIn: parent
                    name: tile.row.icon || ""
                    size: 22
                    color: tile.row.danger ? Theme.colors.error : Theme.colors.onSecondaryContainer
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    Layout.fillWidth: true
                    text: tile.row.title || ""
                    font: DedicatedTones.weighted(Theme.fonts.titleSmall, Font.Bold)
                    color: !(tile.active || tile.busyRow) ? Theme.colors.onSurfaceVariant
                         : tile.row.danger ? Theme.colors.error : Theme.colors.onSurface
                }
                Label {
                    objectName: "dedicated-action-subtitle"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: tile.row.subtitle || ""
                    font: Theme.fonts.bodySmall
                    color: Theme.colors.onSurfaceVariant
                }
            }
            BusyIndicator {
                objectName: "dedicated-action-busy"
                Layout.rightMargin: 12
                visible: tile.busyRow
                running: visible
                implicitWidth: 20; implicitHeight: 20
            }
            Icon {
                Layout.rightMargin: 12
                visible: !tile.busyRow && tile.active
                name: "chevron_right"
                size: 20
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
