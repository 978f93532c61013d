// The host of the chat page in the tests: a window with the widget frame's AppRoot (page
// stack, dialogs, sheets, notices) whose first page is the page under test.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

ApplicationWindow {
    id: window
    width: 400
    height: 800
    visible: true
    property bool darkTheme: false
    property Component page
    property alias root: appRoot
    readonly property Item current: appRoot.navigator.currentItem
    Theme.dark: darkTheme
    Theme.seedColor: "#6750A4"
    Theme.variant: "tonalSpot"
    color: Theme.colors.surface

    AppRoot { id: appRoot }
    Component.onCompleted: {
        appRoot.push(window.page)
        requestActivate()
    }
}
