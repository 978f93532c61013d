// One tile of the dashboard for its grid item ({name, span}): the home cards are drawn here,
// the mode, capture and browser tiles come from Zup.DashboardTiles by URL (a card with the
// tile's name stands in until that module is there).
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Display
import Zup.Dashboard

Item {
    id: tile
    property var gridItem: null
    property var dashState: null
    readonly property string name: gridItem ? gridItem.name : ""
    readonly property Item content: externalLoader.status === Loader.Ready ? externalLoader.item : loader.item
    implicitHeight: content ? content.implicitHeight : DashboardLogic.widgetHeight(1, Theme.textScale)

    readonly property var external: ({
        outboundMode: "OutboundModeTile", outboundModeV2: "OutboundModeV2Tile", tunButton: "TunButtonTile",
        vpnButton: "VpnButtonTile", systemProxyButton: "SystemProxyButtonTile"
    })
    readonly property var icons: ({
        outboundMode: "call_split", outboundModeV2: "call_split", tunButton: "vpn_lock", vpnButton: "vpn_key",
        systemProxyButton: "settings_ethernet"
    })

    Loader {
        id: loader
        width: tile.width
        height: tile.height
        sourceComponent: tile.name === "networkSpeed" ? speedTile
                       : tile.name === "trafficUsage" ? trafficTile
                       : tile.name === "networkDetection" ? detectionTile
                       : tile.name === "intranetIp" ? ipTile
                       : tile.name === "memoryInfo" ? memoryTile
                       : externalLoader.status === Loader.Ready ? null : placeholderTile
    }
    Loader {
        id: externalLoader
        width: tile.width
        height: tile.height
        active: tile.external[tile.name] !== undefined
        source: active ? "qrc:/qt/qml/Zup/DashboardTiles/" + tile.external[tile.name] + ".qml" : ""
        visible: status === Loader.Ready
    }
    Component { id: speedTile; NetworkSpeedCard { traffics: tile.dashState ? tile.dashState.traffics : [] } }
    Component { id: trafficTile; TrafficUsageCard { total: tile.dashState ? tile.dashState.totalTraffic : ({up: 0, down: 0}) } }
    Component {
        id: detectionTile
        NetworkDetectionCard {
            detection: tile.dashState ? tile.dashState.detection : ({isLoading: false, ipInfo: null})
            showTip: function() { if (tile.dashState) tile.dashState.showDetectionTip() }
        }
    }
    Component { id: ipTile; IntranetIpCard { localIp: tile.dashState ? tile.dashState.localIp : null } }
    Component { id: memoryTile; MemoryInfoCard {} }
    Component {
        id: placeholderTile
        TileFrame {
            objectName: "placeholderTile"
            label: Texts.get(tile.name)
            iconName: tile.icons[tile.name] || "widgets"
            Label {
                x: Theme.ap(16)
                width: parent.width - 2 * Theme.ap(16)
                anchors.bottom: parent.bottom
                anchors.bottomMargin: Theme.ap(12)
                text: Texts.get("comingLater")
                elide: Text.ElideRight
                font: Theme.fonts.bodySmall
                color: Theme.colors.onSurfaceVariant
            }
        }
    }
}
