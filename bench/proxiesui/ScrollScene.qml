// The three bodies the benchmark scrolls, one at a time: the proxies list body, one group's
// tab grid, and a plain ListView of one-line Text rows as high as a card row.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Proxies

ApplicationWindow {
    id: window
    width: 1280
    height: 800
    visible: true
    Theme.seedColor: "#6750A4"
    color: Theme.colors.surface
    property string body: ""
    property ProxiesModel model: ProxiesModel { measure: window.Theme.measure; contentWidth: window.width }
    readonly property Item flickable: loader.item ? (loader.item.flickable || loader.item) : null
    Loader {
        id: loader
        anchors.fill: parent
        sourceComponent: window.body === "list" ? listBody : window.body === "grid" ? gridBody
                       : window.body === "plain" ? plainBody : null
    }
    Component { id: listBody; ProxiesListView { model: window.model } }
    Component { id: gridBody; ProxyGroupView { source: window.model; groupName: "Group 0" } }
    Component {
        id: plainBody
        ListView {
            model: 5000
            delegate: Text {
                required property int index
                width: ListView.view.width
                height: window.model.itemHeight + 8
                text: "Proxy row " + index
                color: window.Theme.colors.onSurface
            }
        }
    }
}
