// One group's page of the tab body: a grid of cards, each exactly `itemHeight` high, with
// 8 between rows and columns, 16 around and 96 below (room for the floating button). Its
// scroll offset is kept per profile and group for the process.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Proxies

GridView {
    id: grid
    property ProxiesModel source: null
    property string groupName
    readonly property int columnCount: source ? Math.max(1, source.columns) : 2
    readonly property real itemHeight: source ? source.itemHeight : 100
    readonly property string storageKey: source ? source.pageStorageKey(groupName) : ""
    readonly property real maxExtent: Math.max(0, contentHeight + topMargin + bottomMargin - height)
    property bool _restored: false

    objectName: "groupGrid"
    clip: true
    leftMargin: 16
    rightMargin: 8
    topMargin: 16
    bottomMargin: 96
    cellWidth: Math.max(1, (width - leftMargin - rightMargin) / columnCount)
    cellHeight: itemHeight + 8
    boundsBehavior: Flickable.StopAtBounds
    keyNavigationEnabled: false
    reuseItems: true
    model: GroupProxiesModel { id: cards; source: grid.source; groupName: grid.groupName }
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

    delegate: Item {
        id: cell
        required property int index
        required property string name
        required property string proxyType
        required property string desc
        required property var delay
        required property bool selected
        required property bool pinned
        width: grid.cellWidth
        height: grid.cellHeight
        ProxyCard {
            width: parent.width - 8
            height: grid.itemHeight
            faceLayer: faces
            faceX: cell.x
            faceY: cell.y
            model: grid.source
            groupName: grid.groupName
            groupType: cards.groupType
            testUrl: cards.testUrl
            cardType: grid.source ? grid.source.cardType : "expand"
            proxyName: cell.name
            proxyType: cell.proxyType
            desc: cell.desc
            delay: cell.delay
            selected: cell.selected
            pinned: cell.pinned
        }
    }

    // The cards' faces, under all cards.
    Item { id: faces; parent: grid.contentItem; z: -1 }

    // The offset as the scroll position past the top padding.
    function offset() { return contentY + topMargin - originY }
    function jumpTo(value) { contentY = originY - topMargin + Math.max(0, Math.min(value, maxExtent)) }
    function scrollToSelected() {
        if (!source || maxExtent <= 0) return
        var target = Math.min(source.scrollToSelectedOffset(groupName) + 16, maxExtent)
        scrollAnim.to = originY - topMargin + target
        scrollAnim.restart()
    }
    NumberAnimation { id: scrollAnim; target: grid; property: "contentY"; duration: 300; easing.type: Easing.InCubic }

    onContentYChanged: if (_restored && source) source.storeOffset(storageKey, offset())
    onCountChanged: restore()
    Component.onCompleted: restore()
    function restore() {
        if (_restored || !source || count === 0) return
        _restored = true
        var stored = source.storedOffset(storageKey)
        if (stored > 0) Qt.callLater(function() { grid.jumpTo(stored) })
    }
}
