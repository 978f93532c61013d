// The system-proxy card: `systemProxy` of the network settings; its sheet holds the system
// proxy and bypass items. The switch's tap target is shrink-wrapped.
import QtQuick
import Zup.Theme

CaptureButtonTile {
    label: Texts.get("systemProxy")
    iconName: "shuffle"
    key: "systemProxy"
    shrinkSwitch: true
    sheetItems: [itemSet.systemProxyItem, itemSet.bypassDomainItem]
}
