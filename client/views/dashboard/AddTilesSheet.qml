// The "Add" sheet of the dashboard's edit mode: every tile that can still be added, inert,
// with a plus badge; a tap appends it to the grid. The sheet stays open as tiles leave it.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Dashboard

AdaptiveSheetScaffold {
    id: sheetPage
    objectName: "addTilesSheet"
    title: Texts.get("add")
    // The page's addable grid items, followed live.
    property var dashboard: null
    readonly property var items: dashboard ? dashboard.addable : []

    implicitWidth: 360
    Flickable {
        width: parent.width
        // A side sheet gives its height; a bottom sheet takes the grid's.
        height: sheetPage.isBottom ? contentHeight : parent.height
        contentHeight: addGrid.implicitHeight + 32
        clip: true
        Grid {
            id: addGrid
            x: 16
            y: 16
            width: parent.width - 32
            height: implicitHeight
            crossAxisCount: 8
            mainAxisSpacing: 16
            crossAxisSpacing: 16
            // Laid out at once, so a bottom sheet opens at its full height.
            onWidthChanged: forceLayout()
            Repeater {
                model: sheetPage.items
                delegate: Item {
                    id: added
                    required property var modelData
                    objectName: "addable_" + modelData.name
                    GridItem.crossAxisCellCount: modelData.span
                    implicitHeight: preview.implicitHeight
                    DashboardTile {
                        id: preview
                        width: parent.width
                        height: parent.height
                        enabled: false
                        gridItem: added.modelData
                        dashState: sheetPage.dashboard ? sheetPage.dashboard.dashState : null
                    }
                    AbstractButton {
                        objectName: "addBadge"
                        x: added.width - width + 8
                        y: -8
                        width: 24; height: 24
                        padding: 2
                        focusPolicy: Qt.StrongFocus
                        Accessible.role: Accessible.Button
                        Accessible.name: Texts.get("add") + " " + Texts.get(added.modelData.name)
                        background: Rectangle { radius: 12; color: Theme.colors.primary; border.width: parent.visualFocus ? 2 : 0; border.color: Theme.colors.onPrimary }
                        contentItem: Icon { name: "add"; size: 20; color: Theme.colors.onPrimary }
                        onClicked: if (sheetPage.dashboard) sheetPage.dashboard.handleAdd(added.modelData)
                    }
                }
            }
        }
    }
}
