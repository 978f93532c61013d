// The priced periods of a price table as tiles, in period order: up to three in one row,
// else two per row (a short last row keeps the columns). A tile shows the period's name, its
// price and, beyond two months, the price per month; the tiles of a row share the tallest
// height, at least 72 px. A tap reports its period, also the selected one.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Dedicated

Item {
    id: picker
    // API value ("monthly", "half_yearly", ...) to cents.
    property var prices: ({})
    property string selected: ""
    signal picked(string period)

    readonly property var periods: DedicatedTexts.periods().filter(function(p) {
        return !!picker.prices && picker.prices[p] !== undefined && picker.prices[p] !== null
    })
    readonly property int columns: periods.length <= 3 ? Math.max(1, periods.length) : 2
    readonly property real tileWidth: (width - 12 * (columns - 1)) / columns
    readonly property real padding: 12
    implicitHeight: periods.length === 0 ? 0 : grid.implicitHeight
    visible: periods.length > 0

    FontMetrics { id: labelMetrics; font: DedicatedTones.weighted(Theme.fonts.labelLarge, Font.DemiBold) }
    FontMetrics { id: priceMetrics; font: DedicatedTones.weighted(Theme.fonts.titleLarge, Font.Bold) }
    FontMetrics { id: smallMetrics; font: Theme.fonts.bodySmall }

    function hasMonthly(p) { return DedicatedTexts.months(p) > 2 }
    // The row's tiles take the tallest one's height.
    function rowHeight(index) {
        var start = index - index % columns
        var third = false
        for (var i = start; i < Math.min(start + columns, periods.length); ++i) third = third || hasMonthly(periods[i])
        var h = 2 * padding + labelMetrics.height + 6 + priceMetrics.height + (third ? 2 + smallMetrics.height : 0)
        return Math.max(72, Math.ceil(h))
    }

    Grid {
        id: grid
        width: parent.width
        columns: picker.columns
        columnSpacing: 12
        rowSpacing: 12
        Repeater {
            model: picker.periods
            delegate: AbstractButton {
                id: tile
                required property string modelData
                required property int index
                readonly property string period: modelData
                readonly property bool isSelected: period === picker.selected
                readonly property real price: picker.prices[period]
                readonly property bool showsMonthly: picker.hasMonthly(period)
                readonly property alias priceText: priceLabel.text
                readonly property alias monthlyText: monthlyLabel.text
                objectName: "dedicated-period-" + period
                width: picker.tileWidth
                height: picker.rowHeight(index)
                Accessible.role: Accessible.Button
                Accessible.name: periodLabel.text + " " + priceLabel.text
                Accessible.selectable: true
                Accessible.selected: isSelected
                onClicked: picker.picked(period)

                background: Rectangle {
                    radius: 12
                    color: tile.isSelected ? DedicatedTones.alpha(Theme.colors.primary, 0.12)
                                           : DedicatedTones.alpha(Theme.colors.onSurface, 0.03)
                    border.width: tile.isSelected ? 2 : 1
                    border.color: tile.isSelected ? Theme.colors.primary : Theme.colors.outlineVariant
                    Behavior on color { ColorAnimation { duration: 200 } }
                    Behavior on border.color { ColorAnimation { duration: 200 } }
                }
                contentItem: Item {
                    Column {
                        x: picker.padding
                        width: tile.width - 2 * picker.padding
                        anchors.verticalCenter: parent.verticalCenter
                        Label {
                            id: periodLabel
                            width: parent.width
                            text: DedicatedTexts.periodLabel(tile.period)
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font: labelMetrics.font
                            color: tile.isSelected ? Theme.colors.primary : Theme.colors.onSurfaceVariant
                            Behavior on color { ColorAnimation { duration: 200 } }
                        }
                        Item { width: 1; height: 6 }
                        Label {
                            id: priceLabel
                            objectName: "dedicated-period-price"
                            width: parent.width
                            height: priceMetrics.height
                            text: DedicatedTexts.yuan(tile.price)
                            font: priceMetrics.font
                            fontSizeMode: Text.HorizontalFit
                            minimumPixelSize: 10
                            color: tile.isSelected ? Theme.colors.primary : Theme.colors.onSurface
                            Behavior on color { ColorAnimation { duration: 200 } }
                        }
                        Item { width: 1; height: 2; visible: tile.showsMonthly }
                        Label {
                            id: monthlyLabel
                            objectName: "dedicated-period-monthly"
                            width: parent.width
                            visible: tile.showsMonthly
                            text: tile.showsMonthly ? Texts.get("dedicatedMonthlyEquivalent",
                                  [DedicatedTexts.yuan(DedicatedTexts.monthly(tile.price, tile.period)).substring(1)]) : ""
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font: smallMetrics.font
                            color: Theme.colors.onSurfaceVariant
                        }
                    }
                }
            }
        }
    }
}
