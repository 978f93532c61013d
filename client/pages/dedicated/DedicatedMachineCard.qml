// One of the user's machines in the dedicated tab: its flag, title and subtitle with the
// compact status chip, and under them the set-up's stage bar, the traffic bar or the reason
// it is stopped or failed. The whole card opens the machine. While a set-up with its start
// time shows, a 1 s ticker redraws the elapsed time; it follows each new machine value.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

AbstractButton {
    id: card
    // The tab model's card values (DedicatedTabModel.machines).
    property var machine: ({})
    // Gives the live subtitle (DedicatedTabModel.machineSubtitle); none keeps the value's.
    property var subtitleSource: null
    signal openRequested()
    signal contactSupport()
    property int tick: 0
    readonly property bool ticking: !!machine.ticking
    readonly property alias ticker: tickTimer
    readonly property alias titleLabel: title
    readonly property alias subtitleLabel: subtitle
    objectName: machine.key || ""
    padding: 16
    Accessible.role: Accessible.Button
    Accessible.name: title.text
    onClicked: card.openRequested()

    Timer {
        id: tickTimer
        interval: 1000
        repeat: true
        running: card.ticking && card.visible
        onTriggered: card.tick++
    }

    background: Rectangle {
        radius: 16
        color: card.pressed ? Qt.tint(Theme.colors.surfaceContainerLow, DedicatedTones.alpha(Theme.colors.onSurface, 0.08))
                            : Theme.colors.surfaceContainerLow
        border.width: 1
        border.color: Theme.colors.outlineVariant
    }

    contentItem: ColumnLayout {
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            DedicatedFlag {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 2
                code: card.machine.flag || ""
                size: 32
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    id: title
                    objectName: "dedicated-machine-title"
                    Layout.fillWidth: true
                    text: card.machine.title || ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: DedicatedTones.weighted(Theme.fonts.titleMedium, Font.Bold)
                    color: Theme.colors.onSurface
                }
                Label {
                    id: subtitle
                    objectName: "dedicated-machine-subtitle"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: {
                        card.tick
                        return card.subtitleSource ? card.subtitleSource(card.machine.id) : (card.machine.subtitle || "")
                    }
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    maximumLineCount: 2
                    font: Theme.fonts.bodySmall
                    color: Theme.colors.onSurfaceVariant
                }
            }
            DedicatedStatusChip {
                objectName: "dedicated-machine-chip"
                Layout.alignment: Qt.AlignTop
                compact: true
                view: card.machine.chip || ({ tone: "normal", icon: "", text: "" })
            }
        }
        ColumnLayout {
            objectName: "dedicated-machine-stage"
            visible: card.machine.body === "stage"
            Layout.fillWidth: true
            spacing: 8
            DedicatedStageBar {
                objectName: "dedicated-stage-bar"
                Layout.fillWidth: true
                stage: card.machine.stage || 0
                label: card.machine.stageLabel || ""
            }
            Label {
                objectName: "dedicated-machine-slow"
                Layout.fillWidth: true
                visible: !!card.machine.overBudget
                wrapMode: Text.Wrap
                text: Texts.get("dedicatedSlowerThanUsual")
                font: Theme.fonts.bodySmall
                color: Theme.colors.tertiary
            }
        }
        DedicatedUsageBar {
            objectName: "dedicated-machine-usage"
            visible: card.machine.body === "usage" || card.machine.body === "quota"
            Layout.fillWidth: true
            compact: true
            value: card.machine.usage || ({ ratio: 0, tone: "normal", text: "" })
        }
        DedicatedReasonBox {
            objectName: "dedicated-machine-reason"
            visible: card.machine.body === "reason" || card.machine.body === "quota"
            Layout.fillWidth: true
            tone: card.machine.reason ? card.machine.reason.tone || "danger" : "danger"
            icon: card.machine.reason ? card.machine.reason.icon || "" : ""
            text: card.machine.reason ? card.machine.reason.text || "" : ""
            actionText: card.machine.reason && card.machine.reason.action ? Texts.get("dedicatedContactSupport") : ""
            onActionClicked: card.contactSupport()
        }
    }
}
