// The first route: the navigation (a rail beside the page on wide windows, a bar below it
// on narrow ones) over the pages of the navigation items. Pages of later screens show a
// placeholder; each page is made once per label, so it keeps its state while hidden.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets

Item {
    id: home
    // [{label, icon, builder}] of the current navigation items.
    property var items: []
    property string currentLabel: "dashboard"
    readonly property bool mobile: Ui.viewModeOf(width) === "mobile"
    signal pageSelected(string label)

    function indexOf(label) {
        for (var i = 0; i < items.length; ++i) if (items[i].label === label) return i
        return 0
    }

    Rectangle {
        id: rail
        visible: !home.mobile
        width: visible ? 88 : 0
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
        color: Theme.colors.surfaceContainer
        Column {
            anchors.top: parent.top
            anchors.topMargin: 16
            width: parent.width
            spacing: 8
            Repeater {
                model: home.items
                NavButton {
                    width: rail.width
                    label: modelData.label
                    icon: modelData.icon
                    selected: modelData.label === home.currentLabel
                    onTapped: home.pageSelected(modelData.label)
                }
            }
        }
    }

    StackLayout {
        id: pages
        anchors { left: rail.right; right: parent.right; top: parent.top; bottom: bar.top }
        currentIndex: home.indexOf(home.currentLabel)
        Repeater {
            model: home.items
            PagePlaceholder { label: modelData.label; icon: modelData.icon }
        }
    }

    Rectangle {
        id: bar
        visible: home.mobile
        height: visible ? 72 : 0
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        color: Theme.colors.surfaceContainer
        Row {
            anchors.fill: parent
            Repeater {
                model: home.items
                NavButton {
                    width: bar.width / Math.max(1, home.items.length)
                    height: bar.height
                    label: modelData.label
                    icon: modelData.icon
                    selected: modelData.label === home.currentLabel
                    onTapped: home.pageSelected(modelData.label)
                }
            }
        }
    }
}
