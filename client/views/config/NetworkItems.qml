// The network settings items, shared by the network list and the dashboard's capture
// sheets: `settings` is the view model they bind. The system-proxy, TUN and VPN
// system-proxy switches are held back until the first connection is ready; the bypass
// list, the stack choice and the VPN switch never are.
import QtQuick
import Zup.Theme
import Zup.Widgets
import Zup.Input
import Zup.Config

QtObject {
    id: items
    property SettingsModel settings: null

    readonly property Component systemProxyItem: Component {
        SettingSwitchRow { settings: items.settings; key: "systemProxy"; gated: true; title: Texts.get("systemProxy"); subtitle: Texts.get("systemProxyDesc") }
    }
    readonly property Component bypassDomainItem: Component {
        SettingListRow { settings: items.settings; key: "bypassDomain"; blur: false; title: Texts.get("bypassDomain"); subtitle: Texts.get("bypassDomainDesc") }
    }
    readonly property Component tunItem: Component {
        SettingSwitchRow { settings: items.settings; key: "tun.enable"; gated: true; title: Texts.get("tun"); subtitle: Texts.get("tunDesc") }
    }
    readonly property Component tunStackItem: Component {
        SettingOptionsRow { settings: items.settings; key: "tun.stack"; title: Texts.get("stackMode") }
    }
    readonly property Component vpnItem: Component {
        SettingSwitchRow { settings: items.settings; key: "vpn.enable"; title: "VPN"; subtitle: Texts.get("vpnEnableDesc") }
    }
    readonly property Component vpnSystemProxyItem: Component {
        SettingSwitchRow { settings: items.settings; key: "vpn.systemProxy"; gated: true; title: Texts.get("systemProxy"); subtitle: Texts.get("systemProxyDesc") }
    }
}
