// A page whose body is another module's view, loaded by URL so the two modules build on
// their own; until that view exists (or when it fails to load) a "coming later" note shows.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

BaseScaffold {
    id: page
    property url source
    property var sheetType
    property var sheet
    readonly property Item view: loader.item
    readonly property bool placeholderShown: loader.status === Loader.Error || loader.status === Loader.Null

    Loader {
        id: loader
        anchors.fill: parent
        source: page.source
        asynchronous: false
    }
    Column {
        objectName: "placeholder"
        visible: page.placeholderShown
        anchors.centerIn: parent
        spacing: 12
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "construction"
            size: 48
            color: Theme.colors.onSurfaceVariant
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: page.title
            font: Theme.fonts.titleLarge
            color: Theme.colors.onSurface
        }
    }
}
