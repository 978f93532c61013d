// A preview of the scheme a seed colour makes: a plain card in that scheme holding a round
// 72 x 72 mosaic (primary on the left half, secondary and tertiary on the right), a check
// mark over it while selected, and the pipette mark when the seed is the system colour.
import QtQuick
import Zup.Display
import Qt5Compat.GraphicalEffects
import Zup.Theme
import Zup.Widgets

PrimaryColorBox {
    id: box
    property bool isSelected: false
    property var pressAction: null
    readonly property alias card: card
    readonly property alias mosaic: mosaic
    readonly property bool showsPipette: !primaryColor
    implicitWidth: 88
    implicitHeight: 88
    CommonCard {
        id: card
        anchors.fill: parent
        type: "plain"
        isSelected: box.isSelected
        pressAction: box.pressAction
        text: box.primaryColor ? String(box.primaryColor) : Texts.get("systemColor")
        selectedOverlay: Component { Item { SelectIcon { anchors.centerIn: parent } } }
        Item {
            implicitWidth: 88; implicitHeight: 88
            Item {
                id: clipper
                anchors.centerIn: parent
                width: 72; height: 72
                clip: true
                // Round corners of radius 36: a mask where shader effects are drawn.
                layer.enabled: card.Theme.effects
                layer.smooth: true
                layer.effect: OpacityMask { maskSource: Rectangle { width: 72; height: 72; radius: 36 } }
                Grid {
                    id: mosaic
                    width: 72
                    crossAxisCount: 2
                    Rectangle { GridItem.crossAxisCellCount: 1; GridItem.mainAxisCellCount: 2; color: card.Theme.colors.primary }
                    Rectangle { GridItem.mainAxisCellCount: 1; color: card.Theme.colors.secondary }
                    Rectangle { GridItem.mainAxisCellCount: 1; color: card.Theme.colors.tertiary || card.Theme.colors.secondary }
                }
            }
        }
    }
    Icon {
        visible: box.showsPipette
        name: "colorize"; size: 20
        anchors.right: parent.right; anchors.bottom: parent.bottom
        anchors.rightMargin: 4; anchors.bottomMargin: 4
        color: card.Theme.colors.primary
        z: 2
    }
}
