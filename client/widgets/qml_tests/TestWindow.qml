// A window of the tests: the widget frame's root in generated Material 3 colours.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets

ApplicationWindow {
    id: window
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
