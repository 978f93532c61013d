// A window of the update dialog's tests: the widget frame's root in generated colours.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

ApplicationWindow {
    width: 480
    height: 800
    visible: true
    property alias root: appRoot
    property bool darkTheme: false
    Theme.dark: darkTheme
    Theme.seedColor: "#6750A4"
    Theme.variant: "tonalSpot"
    color: Theme.colors.surface
    AppRoot { id: appRoot }
    Component.onCompleted: requestActivate()
}
