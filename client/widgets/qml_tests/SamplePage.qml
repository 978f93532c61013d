// A sample page: a frame with search, two actions and a few controls in its body.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets

CommonScaffold {
    id: page
    title: "Sample page"
    property var searches: []
    property bool autoAddSearch: true
    // Rebuilds the configuration without changing it.
    property int rev: 0
    function handleSearch(text) { searches = searches.concat([text]) }
    searchState: ({onSearch: page.handleSearch, autoAddSearch: page.autoAddSearch, rev: page.rev})
    actions: [
        IconButton { objectName: "refresh"; label: "Refresh"; iconName: "refresh" },
        IconButton { objectName: "more"; label: "More"; iconName: "more_vert" }
    ]
    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        Label { text: "Profiles"; font: Theme.fonts.titleMedium; color: Theme.colors.onSurface }
        Repeater {
            model: ["Home network", "Office", "Travel"]
            Rectangle {
                width: page.width - 32
                height: 56
                radius: 12
                color: Theme.colors.surfaceContainerHigh
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 16
                    text: modelData
                    font: Theme.fonts.bodyLarge
                    color: Theme.colors.onSurface
                }
            }
        }
        TextField { objectName: "nameField"; width: parent.width; placeholderText: "Name" }
        CommonSwitch { objectName: "allowLan"; text: "Allow LAN" }
        CommonButton { objectName: "save"; text: Texts.get("save"); highlighted: true }
        // A button of a colour of its own, as the store's cards have.
        CommonButton {
            objectName: "coloured"
            text: "Choose"
            Material.background: Theme.colors.primary
            Material.foreground: Theme.colors.onPrimary
        }
    }
    CommonMenu {
        objectName: "moreMenu"
        MenuItem { text: "Rename" }
        MenuItem { text: "Delete" }
    }
}
