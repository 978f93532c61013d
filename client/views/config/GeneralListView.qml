// The basic configuration: the thirteen settings items as a plain list (the host page gives
// the frame). The item list is built once for the view; each row binds only its own value.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Input
import Zup.Config

SettingsListView {
    id: view
    // The view model; over the program's state unless a host or test sets another.
    property SettingsModel settings: SettingsModel {}
    readonly property var generalItems: _generalItems
    property var _generalItems: []
    items: generalItems
    Component.onCompleted: _generalItems = Sections.generateSection([
        logLevelItem, keepAliveIntervalItem, testUrlItem, portItem, hostsItem, ipv6Item, allowLanItem,
        unifiedDelayItem, appendSystemDnsItem, findProcessItem, tcpConcurrentItem, geodataLoaderItem,
        externalControllerItem])

    // Opens the ports dialog; resolves when it closes.
    function showPortDialog() {
        var root = Sections.findRoot(view)
        if (!root) return null
        return root.showCommonDialog(portsDialog, {})
    }
    Component { id: portsDialog; PortsDialog { settings: view.settings } }

    Component {
        id: logLevelItem
        SettingOptionsRow { settings: view.settings; key: "logLevel"; iconName: "info_outline"; title: Texts.get("logLevel") }
    }
    Component {
        id: keepAliveIntervalItem
        SettingInputRow {
            settings: view.settings; key: "keepAliveInterval"; iconName: "timer"
            title: Texts.get("keepAliveIntervalDesc")
            suffixText: Texts.get("seconds")
            resetValue: "30"
            subtitleBuilder: function(v) { return v + " " + Texts.get("seconds") }
        }
    }
    Component {
        id: testUrlItem
        SettingInputRow { settings: view.settings; key: "testUrl"; iconName: "timeline"; title: Texts.get("testUrl"); resetValue: "https://www.gstatic.com/generate_204" }
    }
    Component {
        id: portItem
        ListItem {
            id: portRow
            objectName: "setting_ports"
            readonly property var cell: view.settings.cell("mixedPort")
            title: Texts.get("port")
            subtitle: cell ? String(cell.value) : ""
            leading: Component { Icon { name: "adjust" } }
            onTapped: view.showPortDialog()
        }
    }
    Component {
        id: hostsItem
        SettingMapRow { settings: view.settings; key: "hosts"; iconName: "view_list"; title: "Hosts"; subtitle: Texts.get("hostsDesc") }
    }
    Component {
        id: ipv6Item
        SettingSwitchRow { settings: view.settings; key: "ipv6"; iconName: "water"; title: "IPv6"; subtitle: Texts.get("ipv6Desc") }
    }
    Component {
        id: allowLanItem
        SettingSwitchRow { settings: view.settings; key: "allowLan"; iconName: "device_hub"; title: Texts.get("allowLan"); subtitle: Texts.get("allowLanDesc") }
    }
    Component {
        id: unifiedDelayItem
        SettingSwitchRow { settings: view.settings; key: "unifiedDelay"; iconName: "compress"; title: Texts.get("unifiedDelay"); subtitle: Texts.get("unifiedDelayDesc") }
    }
    Component {
        id: appendSystemDnsItem
        SettingSwitchRow { settings: view.settings; key: "appendSystemDns"; iconName: "dns"; title: Texts.get("appendSystemDns"); subtitle: Texts.get("appendSystemDnsTip") }
    }
    Component {
        id: findProcessItem
        SettingSwitchRow { settings: view.settings; key: "findProcess"; iconName: "polymer"; title: Texts.get("findProcessMode"); subtitle: Texts.get("findProcessModeDesc") }
    }
    Component {
        id: tcpConcurrentItem
        SettingSwitchRow { settings: view.settings; key: "tcpConcurrent"; iconName: "double_arrow"; title: Texts.get("tcpConcurrent"); subtitle: Texts.get("tcpConcurrentDesc") }
    }
    Component {
        id: geodataLoaderItem
        SettingSwitchRow { settings: view.settings; key: "geodataLoader"; iconName: "memory"; title: Texts.get("geodataLoader"); subtitle: Texts.get("geodataLoaderDesc") }
    }
    Component {
        id: externalControllerItem
        SettingSwitchRow { settings: view.settings; key: "externalController"; iconName: "api"; title: Texts.get("externalController"); subtitle: Texts.get("externalControllerDesc") }
    }
}
