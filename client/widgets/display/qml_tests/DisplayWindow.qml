// A window of the display tests: the widget frame's root in generated Material 3 colours,
// with a free area over it for the widget under test.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

ApplicationWindow {
    id: window
    width: 480
    height: 800
    visible: true
    property alias root: appRoot
    property alias area: area
    property bool darkTheme: false
    Theme.dark: darkTheme
    Theme.seedColor: "#6750A4"
    Theme.variant: "tonalSpot"
    color: Theme.colors.surface
    AppRoot { id: appRoot }
    Item { id: area; anchors.fill: parent; z: 10 }
    Component.onCompleted: requestActivate()
}
