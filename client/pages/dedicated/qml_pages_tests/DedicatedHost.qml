// The host of the dedicated tab in the tests: the widget frame's AppRoot (page stack,
// dialogs, notices) inside the test's window, whose first page holds the tab.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Rectangle {
    id: host
    width: 400
    height: 800
    property bool darkTheme: false
    property Component page
    property alias root: appRoot
    readonly property Item current: appRoot.navigator.currentItem
    readonly property Item contentItem: host
    // The colours of the host's scheme, for the tests to compare with.
    readonly property var colors: Theme.colors
    Theme.dark: darkTheme
    Theme.seedColor: "#6750A4"
    Theme.variant: "tonalSpot"
    color: Theme.colors.surface

    AppRoot { id: appRoot }
    Component.onCompleted: appRoot.push(host.page)
}
