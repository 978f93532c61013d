// The order an uncertain answer may have made: "Network timeout", the hint, and the order's
// plan, period and amount and its creation time; Cancel answers false, Pay now true.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

CommonDialog {
    id: dialog
    objectName: "dedicated-found-order"
    property var order: ({})
    title: Texts.get("dedicatedOrderMaybeCreated")
    Column {
        width: parent ? parent.width : 0
        spacing: 12
        Icon { name: "receipt_long"; size: 32; color: Theme.colors.primary }
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: Texts.get("dedicatedOrderMaybeCreatedBody")
            font: Theme.fonts.bodyMedium
            color: Theme.colors.onSurfaceVariant
        }
        Rectangle {
            width: parent.width
            height: facts.implicitHeight + 24
            radius: 12
            color: Theme.colors.surfaceContainerHighest
            Column {
                id: facts
                x: 12; y: 12
                width: parent.width - 24
                spacing: 4
                Label {
                    objectName: "dedicated-found-order-title"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: dialog.order.title || ""
                    font: DedicatedTones.weighted(Theme.fonts.bodyLarge, Font.Bold)
                    color: Theme.colors.onSurface
                }
                Label {
                    objectName: "dedicated-found-order-line"
                    width: parent.width
                    text: dialog.order.line || ""
                    font: Theme.fonts.bodyMedium
                    color: Theme.colors.onSurface
                }
                Label {
                    objectName: "dedicated-found-order-created"
                    visible: text !== ""
                    width: parent.width
                    text: dialog.order.created || ""
                    font: Theme.fonts.bodySmall
                    color: Theme.colors.onSurfaceVariant
                }
            }
        }
    }
    actions: [
        TextAction { objectName: "dedicated-found-order-cancel"; text: Texts.get("cancel"); onClicked: dialog.close(false) },
        FilledAction { objectName: "dedicated-found-order-pay"; text: Texts.get("dedicatedGoPay"); onClicked: dialog.close(true) }
    ]
}
