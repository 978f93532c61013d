// The VPN card (offered only where the platform has a VPN service): `enable` of the VPN
// settings; its sheet holds the VPN, VPN system proxy and stack items.
import QtQuick
import Zup.Theme

CaptureButtonTile {
    label: "VPN"
    iconName: "stacked_line_chart"
    key: "vpn.enable"
    sheetItems: [itemSet.vpnItem, itemSet.vpnSystemProxyItem, itemSet.tunStackItem]
}
