// One offer on sale: its name with the "Recommended" pill, the headline price with its
// period and the cheaper period's monthly price, then up to five flags and the countries and
// traffic summary. An offer without a headline price shows nothing and takes no space. The
// whole card runs the tap. The panel's names and notes are shown as plain text.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

AbstractButton {
    id: card
    // The tab model's card values (DedicatedTabModel.offers).
    property var offer: ({})
    readonly property bool sellable: !!offer && offer.price !== undefined
    readonly property alias priceLabel: price
    readonly property alias perLabel: per
    readonly property alias cheaperLabel: cheaper
    readonly property alias summaryLabel: summary
    readonly property alias flagRow: flags
    objectName: offer && offer.key ? offer.key : ""
    visible: sellable
    implicitHeight: sellable ? contentItem.implicitHeight + topPadding + bottomPadding : 0
    padding: 16
    Accessible.role: Accessible.Button
    Accessible.name: name.text

    background: Rectangle {
        radius: 16
        color: card.pressed ? Qt.tint(Theme.colors.surfaceContainerLow, DedicatedTones.alpha(Theme.colors.onSurface, 0.08))
                            : Theme.colors.surfaceContainerLow
        border.width: 1
        border.color: card.offer && card.offer.recommended ? DedicatedTones.alpha(Theme.colors.primary, 0.4)
                                                           : Theme.colors.outlineVariant
    }

    contentItem: ColumnLayout {
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Flow {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 8
                Label {
                    id: name
                    objectName: "dedicated-offer-name"
                    width: Math.min(implicitWidth, parent.width)
                    text: card.offer.name || ""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font: DedicatedTones.weighted(Theme.fonts.titleMedium, Font.Bold)
                    color: Theme.colors.onSurface
                }
                Rectangle {
                    objectName: "dedicated-recommend-badge"
                    visible: !!card.offer.recommended
                    width: badgeText.implicitWidth + 16
                    height: badgeText.implicitHeight + 4
                    radius: height / 2
                    color: DedicatedTones.alpha(Theme.colors.primary, 0.12)
                    border.width: 1
                    border.color: DedicatedTones.alpha(Theme.colors.primary, 0.4)
                    Label {
                        id: badgeText
                        anchors.centerIn: parent
                        text: Texts.get("dedicatedRecommended")
                        font: DedicatedTones.weighted(Theme.fonts.labelSmall, Font.Bold)
                        color: Theme.colors.primary
                    }
                }
            }
            ColumnLayout {
                Layout.alignment: Qt.AlignTop | Qt.AlignRight
                Layout.maximumWidth: 170
                spacing: 2
                Row {
                    Layout.alignment: Qt.AlignRight
                    spacing: 2
                    Label {
                        id: price
                        objectName: "dedicated-offer-price"
                        text: card.offer.price || ""
                        font: DedicatedTones.weighted(Theme.fonts.headlineSmall, Font.Bold)
                        color: Theme.colors.primary
                    }
                    Label {
                        id: per
                        objectName: "dedicated-offer-per"
                        anchors.baseline: price.baseline
                        text: card.offer.per || ""
                        font: Theme.fonts.bodySmall
                        color: Theme.colors.onSurfaceVariant
                    }
                }
                Label {
                    id: cheaper
                    objectName: "dedicated-offer-cheaper"
                    Layout.alignment: Qt.AlignRight
                    Layout.maximumWidth: 170
                    visible: text !== ""
                    horizontalAlignment: Text.AlignRight
                    elide: Text.ElideRight
                    text: card.offer.cheaper || ""
                    font: Theme.fonts.bodySmall
                    color: Theme.colors.onSurfaceVariant
                }
            }
        }
        RowLayout {
            objectName: "dedicated-offer-bottom"
            Layout.fillWidth: true
            visible: flags.count > 0 || summary.text !== ""
            spacing: flags.count > 0 ? 8 : 0
            Row {
                spacing: 6
                Layout.alignment: Qt.AlignVCenter
                Repeater {
                    id: flags
                    model: card.offer.flags || []
                    delegate: DedicatedFlag {
                        required property var modelData
                        code: modelData
                        size: 22
                    }
                }
            }
            Label {
                id: summary
                objectName: "dedicated-offer-summary"
                Layout.fillWidth: true
                text: card.offer.summary || ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                maximumLineCount: 2
                font: Theme.fonts.bodySmall
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
