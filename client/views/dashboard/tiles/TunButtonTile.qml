// The TUN card: `tun.enable` of the engine settings; its sheet holds the TUN and stack items.
import QtQuick
import Zup.Theme

CaptureButtonTile {
    id: tile
    label: Texts.get("tun")
    iconName: "stacked_line_chart"
    key: "tun.enable"
    sheetItems: [itemSet.tunItem, itemSet.tunStackItem]
}
