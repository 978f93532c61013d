// One provider in the providers sheet: its name, age and entry count, its subscription
// usage, and the upload (side-load) and, for HTTP providers, sync chips.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Proxies

Item {
    id: item
    property ProxiesModel model: null
    // {name, type, count, isUpdating, vehicleType, desc, subscriptionInfo (JSON text)}
    property var provider: ({})
    readonly property var subscription: provider.subscriptionInfo ? JSON.parse(provider.subscriptionInfo) : null
    width: parent ? parent.width : 360
    implicitHeight: column.implicitHeight + 8
    Accessible.role: Accessible.ListItem
    Accessible.name: provider.name || ""

    Column {
        id: column
        x: 16
        y: 4
        width: parent.width - 32
        spacing: 0
        Text {
            objectName: "providerName"
            width: parent.width
            text: item.provider.name || ""
            elide: Text.ElideRight
            font: item.Theme.fonts.bodyLarge
            color: item.Theme.colors.onSurface
        }
        Item { width: 1; height: 4 }
        Text {
            objectName: "providerDesc"
            visible: (item.provider.desc || "") !== ""
            width: parent.width
            text: item.provider.desc || ""
            elide: Text.ElideRight
            font: item.Theme.fonts.bodySmall
            color: item.Theme.colors.onSurfaceVariant
        }
        Item { width: 1; height: 4 }
        SubscriptionInfoView { width: parent.width; subscriptionInfo: item.subscription }
        Item { width: 1; height: 8 }
        Flow {
            width: parent.width
            spacing: 12
            CommonChip {
                objectName: "uploadChip"
                label: Texts.get("upload")
                avatar: "upload"
                pressAction: function() { if (item.model) item.model.sideLoadProvider(item.provider.name) }
            }
            Item {
                visible: item.provider.vehicleType === "HTTP" && !!item.provider.isUpdating
                width: 30; height: 30
                BusyIndicator { objectName: "syncing"; anchors.fill: parent; anchors.margins: 2; running: parent.visible }
            }
            CommonChip {
                objectName: "syncChip"
                visible: item.provider.vehicleType === "HTTP" && !item.provider.isUpdating
                label: Texts.get("sync")
                avatar: "sync"
                pressAction: function() { if (item.model) item.model.refreshProvider(item.provider.name) }
            }
        }
        Item { width: 1; height: 4 }
    }
}
