// The dashboard: the user's tiles in a grid whose columns follow the content width, the
// start button as the floating action button, and in the bar the core-status chip, the proxy
// browser button and the edit button. Edit mode shows the editable grid (inside a back scope
// and the back block); every change is saved at once into `dashboardWidgets`.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.SuperGrid
import Zup.Dashboard

CommonScaffold {
    id: page
    objectName: "dashboardPage"
    title: Texts.get("dashboard")
    // The width of the content area (view width less the side bar); the page's own when unset.
    property real contentWidth: -1
    property DashboardState dashState: DashboardState {}
    property bool editing: false
    readonly property real effectiveWidth: contentWidth >= 0 ? contentWidth : width
    readonly property int columns: DashboardLogic.columns(effectiveWidth)
    readonly property real spacing: DashboardLogic.spacing(Theme.textScale)
    readonly property var storedNames: DashboardLogic.storedWidgets(dashState.dashboardWidgets)
    readonly property var shownNames: DashboardLogic.shownWidgets(storedNames)
    readonly property var shown: shownNames.map(function(n) { return page.gridItemOf(n) })
    property var addable: []
    readonly property alias superGrid: editLoader.item
    readonly property alias flickable: scroll
    // The start button floats 16 above the bottom edge and is 56 high. The scroll view ends
    // at its top, so a tile scrolls out of sight there instead of under the button (in a
    // narrow window the grid is longer than the view); with the 16 below the grid the end of
    // the content keeps 88 under it, as before.
    readonly property real startButtonBand: 72

    // One constant grid item per value: the editable grid hands back these very objects.
    readonly property var _gridItems: {
        var out = {}
        var tiles = DashboardLogic.tiles()
        for (var i = 0; i < tiles.length; ++i) out[tiles[i].name] = {name: tiles[i].name, span: tiles[i].span}
        return out
    }
    function gridItemOf(name) { return _gridItems[name] }
    function _refreshAddable() {
        addable = DashboardLogic.addableWidgets(shownNames).map(function(n) { return page.gridItemOf(n) })
    }
    // After the frame: the addable list follows the shown tiles.
    onShownNamesChanged: addableTimer.restart()
    Timer { id: addableTimer; interval: 0; onTriggered: page._refreshAddable() }
    Component.onCompleted: {
        if (dashState.dashboardWidgets === undefined && !dashState.bridge) dashState.connectBridge()
        _refreshAddable()
    }

    // The grid's list, saved once its drop has landed (and only while the grid is shown).
    function save(fromGrid) {
        var grid = fromGrid || editLoader.item
        if (!grid) return Promise.resolve()
        return grid.isTransformCompleter().then(function() {
            if (!page.editing || !grid.latest) return
            page.dashState.saveWidgets(grid.latest.map(function(g) { return g.name }))
        })
    }
    function toggleEdit() {
        if (editing) return save().then(function() { page.editing = false })
        editing = true
        return Promise.resolve()
    }
    function handleAdd(gridItem) {
        if (editLoader.item) editLoader.item.handleAdd(gridItem)
    }
    function _root() {
        for (var p = page.parent; p; p = p.parent) if (p.showSheet && p.showMessage) return p
        return null
    }
    function openAddSheet() {
        var root = _root()
        if (root) root.showSheet(addSheet, {})
    }

    Component { id: addSheet; AddTilesSheet { dashboard: page } }

    actions: [
        Row {
            spacing: 4
            height: 56
            visible: !page.editing
            CoreStatusChip {
                anchors.verticalCenter: parent.verticalCenter
                status: page.dashState.coreStatus
                ask: function(message) { return page.dashState.showMessage(message, {}) }
                restart: function() { if (page.dashState.onRestartCore) page.dashState.onRestartCore() }
            }
            Loader {
                id: browserButton
                anchors.verticalCenter: parent.verticalCenter
                source: "qrc:/qt/qml/Zup/DashboardTiles/ProxyBrowserButton.qml"
                onLoaded: {
                    if (item.connected !== undefined)
                        item.connected = Qt.binding(function() { return page.dashState.coreStatus === "connected" && page.dashState.running })
                    if (item.portFunction !== undefined) item.portFunction = function() { return page.dashState.mixedPort }
                }
            }
        },
        IconButton {
            objectName: "addTileButton"
            visible: page.editing && page.addable.length > 0
            width: visible ? 48 : 0
            label: Texts.get("add")
            iconName: "add_circle"
            onClicked: page.openAddSheet()
        },
        FadeRotationScaleBox {
            width: 48
            height: 48
            key: page.editing
            sourceComponent: Component {
                IconButton {
                    objectName: page.editing ? "saveButton" : "editButton"
                    label: Texts.get(page.editing ? "save" : "edit")
                    iconName: page.editing ? "save" : "edit"
                    onClicked: page.toggleEdit()
                }
            }
        }
    ]

    floatingActionButton: Component {
        StartButton {
            availableWidth: page.width - 32
            firstConnect: page.dashState.firstConnect
            running: page.dashState.running
            onUpdateStatus: function(on) { if (page.dashState.onUpdateStatus) page.dashState.onUpdateStatus(on) }
            onToPage: function(label) { if (page.dashState.onToPage) page.dashState.onToPage(label) }
            onRetry: function() { return page.dashState.onRetry ? page.dashState.onRetry() : Promise.resolve() }
            onOpenPurchase: function() { if (page.dashState.onOpenPurchase) page.dashState.onOpenPurchase() }
        }
    }

    Component {
        id: tileComponent
        DashboardTile { dashState: page.dashState }
    }

    Flickable {
        id: scroll
        objectName: "dashboardScroll"
        anchors.fill: parent
        anchors.bottomMargin: page.startButtonBand
        contentWidth: width
        contentHeight: (page.editing ? (editLoader.item ? editLoader.item.implicitHeight : 0) : viewGrid.implicitHeight) + 16 + 16
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}
        Grid {
            id: viewGrid
            objectName: "dashboardGrid"
            visible: !page.editing
            x: 16
            y: 16
            width: scroll.width - 32
            height: implicitHeight
            crossAxisCount: page.columns
            mainAxisSpacing: page.spacing
            crossAxisSpacing: page.spacing
            Repeater {
                model: page.editing ? [] : page.shown
                delegate: DashboardTile {
                    required property var modelData
                    objectName: "tile_" + modelData.name
                    GridItem.crossAxisCellCount: modelData.span
                    gridItem: modelData
                    dashState: page.dashState
                }
            }
        }
        SystemBackBlock {
            x: 16
            y: 16
            width: scroll.width - 32
            height: editLoader.item ? editLoader.item.implicitHeight : 0
            active: page.editing
            CommonPopScope {
                anchors.fill: parent
                active: page.editing
                onPop: function() { page.toggleEdit(); return false }
                Loader {
                    id: editLoader
                    width: parent.width
                    active: page.editing
                    sourceComponent: SuperGrid {
                        objectName: "superGrid"
                        width: parent ? parent.width : 0
                        gridItems: page.shown
                        crossAxisCount: page.columns
                        mainAxisSpacing: page.spacing
                        crossAxisSpacing: page.spacing
                        tileDelegate: tileComponent
                        flickable: scroll
                        onUpdated: page.save(this)
                    }
                }
            }
        }
    }
}
