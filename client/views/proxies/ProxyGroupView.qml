// One group's page of the tab body: its cards in rows, each card exactly `itemHeight` high,
// with 8 between rows and columns, 16 around and 96 below (room for the floating button).
// The rows are a list view whose delegate is one row of cards, so scrolling reuses rows (a
// grid view makes its cells again). Its scroll offset is kept per profile and group for the
// process.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Proxies

Item {
    id: grid
    property ProxiesModel source: null
    property string groupName
    readonly property int columnCount: source ? Math.max(1, source.columns) : 2
    readonly property real itemHeight: source ? source.itemHeight : 100
    readonly property string storageKey: source ? source.pageStorageKey(groupName) : ""
    readonly property alias flickable: rows
    // How many cards the group shows.
    readonly property int count: members.count
    readonly property real maxExtent: Math.max(0, rows.contentHeight + rows.topMargin + rows.bottomMargin - rows.height)
    property bool _restored: false
    // How many rows were made (for tests: a scroll reuses them).
    property int rowsMade: 0

    objectName: "groupGrid"

    GroupProxiesModel { id: members; source: grid.source; groupName: grid.groupName }

    ListView {
        id: rows
        anchors.fill: parent
        clip: true
        topMargin: 16
        bottomMargin: 96
        boundsBehavior: Flickable.StopAtBounds
        keyNavigationEnabled: false
        // No current row: a current item stays made wherever the view scrolls.
        currentIndex: -1
        reuseItems: true
        model: GroupCardRows { cards: members; columns: grid.columnCount }
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        delegate: ProxyCardRow {
            id: cardRow
            required property int index
            required cards
            x: 16
            width: rows.width - 32
            height: grid.itemHeight + 8
            cardHeight: grid.itemHeight
            model: grid.source
            columns: grid.columnCount
            groupName: grid.groupName
            groupType: members.groupType
            testUrl: members.testUrl
            faceLayer: faces
            faceX: x
            faceY: y
            // A row made ahead for the cache lies culled at the top of the content until
            // the view places it; all rows are one height, so a placed row lies at its
            // index's place.
            facesShown: Math.abs(y - rows.originY - index * height) < 0.5
            // A pooled row is only culled; hidden, its cards take their faces out of the
            // layer until the row is used again.
            ListView.onPooled: visible = false
            ListView.onReused: visible = true
            Component.onCompleted: grid.rowsMade += 1
        }

        // The cards' faces, under all rows.
        Item { id: faces; parent: rows.contentItem; z: -1 }

        onContentYChanged: if (grid._restored && grid.source) grid.source.storeOffset(grid.storageKey, grid.offset())
        onCountChanged: grid.restore()
    }

    // The offset as the scroll position past the top padding.
    function offset() { return rows.contentY + rows.topMargin - rows.originY }
    function jumpTo(value) { rows.contentY = rows.originY - rows.topMargin + Math.max(0, Math.min(value, maxExtent)) }
    function scrollToSelected() {
        if (!source || maxExtent <= 0) return
        var target = Math.min(source.scrollToSelectedOffset(groupName) + 16, maxExtent)
        scrollAnim.to = rows.originY - rows.topMargin + target
        scrollAnim.restart()
    }
    NumberAnimation { id: scrollAnim; target: rows; property: "contentY"; duration: 300; easing.type: Easing.InCubic }

    Component.onCompleted: restore()
    function restore() {
        if (_restored || !source || rows.count === 0) return
        _restored = true
        var stored = source.storedOffset(storageKey)
        // Laid out first: a list view without rows would make every row up to the offset.
        if (stored > 0) Qt.callLater(function() { rows.forceLayout(); grid.jumpTo(stored) })
    }
}
