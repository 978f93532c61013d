// A window of the tests: the root shell with its own notice queue and frame switch, in
// generated Material 3 colours.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Root

ApplicationWindow {
    id: window
    width: 480
    height: 800
    visible: true
    property bool darkTheme: false
    property bool homeDeferred: false
    property bool homeReady: true
    property alias shell: shell
    property alias status: statusManager
    property alias render: renderSwitch
    Theme.dark: darkTheme
    Theme.seedColor: "#6750A4"
    Theme.variant: "tonalSpot"
    color: Theme.colors.surface
    StatusManager { id: statusManager }
    Render { id: renderSwitch }
    RootShell {
        id: shell
        status: statusManager
        render: renderSwitch
        homeDeferred: window.homeDeferred
        homeReady: window.homeReady
        navigationItems: [
            {label: "dashboard", icon: "space_dashboard"}, {label: "proxies", icon: "article"},
            {label: "purchase", icon: "card_giftcard"}, {label: "userInfo", icon: "people"},
            {label: "tools", icon: "settings"}
        ]
        onPageSelected: function(label) { currentLabel = label }
    }
    Component.onCompleted: requestActivate()
}
