// In the laptop and desktop layouts, the side bar left of the pages: the application icon,
// the navigation rail (labels by `showLabel`), the button that shows or hides the labels and
// a vertical progress bar while busy. After each layout it reports the side width; in the
// mobile layout it reports 0, since no side bar is shown there.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Frame

Item {
    id: container
    default property alias content: page.data
    property bool mobile: false
    // [{label, icon}] of the current items.
    property var items: []
    property int currentIndex: 0
    property bool showLabel: false
    property bool loading: false
    readonly property real sideWidth: mobile ? 0 : Math.max(0, container.width - pageArea.width)
    signal destinationSelected(string label)
    signal showLabelToggled(bool show)
    signal sideWidthMeasured(real width)
    onSideWidthChanged: Qt.callLater(function() { container.sideWidthMeasured(container.sideWidth) })
    Component.onCompleted: Qt.callLater(function() { container.sideWidthMeasured(container.sideWidth) })

    Rectangle {
        id: side
        objectName: "sideBar"
        visible: !container.mobile
        width: visible ? Math.max(80, rail.implicitWidth) : 0
        height: parent.height
        color: Theme.colors.surfaceContainer
        Behavior on color { ColorAnimation { duration: 200 } }
        Column {
            id: column
            anchors.fill: parent
            AppIcon { anchors.horizontalCenter: parent.horizontalCenter; y: 10; Item { width: 1; height: 1 } }
            Item { width: 1; height: 12 }
            Flickable {
                id: rail
                objectName: "rail"
                width: parent.width
                height: column.height - 10 - 50 - 12 - 16 - 48 - 16
                contentHeight: railColumn.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                implicitWidth: 80
                Column {
                    id: railColumn
                    width: parent.width
                    spacing: 4
                    Repeater {
                        model: container.mobile ? [] : container.items
                        RailDestination {
                            width: railColumn.width
                            label: modelData.label
                            iconName: modelData.icon
                            showLabel: container.showLabel
                            selected: index === container.currentIndex
                            onTapped: container.destinationSelected(modelData.label)
                        }
                    }
                }
            }
            Item { width: 1; height: 16 }
            IconButton {
                objectName: "menuButton"
                anchors.horizontalCenter: parent.horizontalCenter
                label: Texts.get(container.showLabel ? "hideLabels" : "showLabels")
                iconName: "menu"
                iconColor: Theme.colors.onSurfaceVariant
                onClicked: container.showLabelToggled(!container.showLabel)
            }
        }
        ProgressBar {
            objectName: "sideLoading"
            visible: container.loading && !container.mobile
            indeterminate: true
            // A quarter turn: it runs down the side bar's right edge.
            width: side.height
            height: 4
            x: side.width - height / 2 - width / 2
            y: side.height / 2 - height / 2
            rotation: 90
        }
    }
    Item {
        id: pageArea
        anchors.left: side.right
        anchors.right: parent.right
        height: parent.height
        clip: true
        Item { id: page; anchors.fill: parent }
    }
}
