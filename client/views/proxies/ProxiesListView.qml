// The list body: every shown group's header and, when unfolded, its rows of cards, in one
// scroll with exact offsets. A Flickable has the exact total height; the rows in view (and
// an overscan) are a fixed pool of delegates that the C++ row model moves and refills. The
// header of the group at the top stays pinned and is pushed up by the next one.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Proxies

Item {
    id: view
    property ProxiesModel model: null
    readonly property alias flickable: flick
    readonly property alias rows: rowModel
    readonly property real maxExtent: Math.max(0, flick.contentHeight - flick.height)
    readonly property bool empty: !model || model.groupNames.length === 0

    function handleChange(name) {
        var target = rowModel.foldJumpTarget(name, maxExtent)
        if (target >= 0) flick.contentY = target
        model.toggleFold(name)
    }
    function scrollToGroupSelected(name) {
        jump.to = rowModel.selectedTarget(name, maxExtent)
        jump.restart()
    }
    NumberAnimation { id: jump; target: flick; property: "contentY"; duration: 300; easing.type: Easing.InCubic }

    ProxiesListRows {
        id: rowModel
        source: view.model
        viewportY: flick.contentY
        viewportHeight: flick.height
        overscan: 120
    }

    NullStatus {
        objectName: "emptyState"
        anchors.fill: parent
        visible: view.empty
        label: Texts.get("nullTip", [Texts.get("proxies")])
        illustration: Component { ProxyEmptyIllustration {} }
    }

    Flickable {
        id: flick
        objectName: "proxiesList"
        anchors.fill: parent
        visible: !view.empty
        clip: true
        contentWidth: width
        contentHeight: rowModel.contentHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
        // Keeps the position within the extent when the list gets shorter (a fold).
        onContentHeightChanged: if (contentY > Math.max(0, contentHeight - height)) contentY = Math.max(0, contentHeight - height)

        // The cards' faces, under all rows.
        Item { id: faces; z: -1 }
        Repeater {
            model: rowModel
            delegate: Item {
                id: slot
                required property bool active
                required property string kind
                required property real rowY
                required property real rowHeight
                required property string groupName
                required property string groupType
                required property string groupIcon
                required property string testUrl
                required property bool expanded
                required property var selectedName
                required property var cards
                x: 16
                y: 16 + rowY
                width: flick.width - 32
                height: rowHeight
                visible: active && kind !== "gap"

                ProxiesListHeader {
                    anchors.fill: parent
                    visible: slot.kind === "header"
                    model: view.model
                    groupName: slot.kind === "header" ? slot.groupName : ""
                    groupType: slot.groupType
                    groupIcon: slot.groupIcon
                    selectedName: slot.selectedName || ""
                    expanded: slot.expanded
                    onToggle: function(name) { view.handleChange(name) }
                    onLocate: function(name) { view.scrollToGroupSelected(name) }
                }
                // Every slot keeps its cards, also while it shows a header, so a slot
                // that turns from one kind to the other makes no items.
                ProxyCardRow {
                    visible: slot.kind === "cards"
                    width: slot.width
                    height: slot.rowHeight
                    model: view.model
                    cards: slot.cards
                    columns: view.model ? Math.max(1, view.model.columns) : 1
                    groupName: slot.groupName
                    groupType: slot.groupType
                    testUrl: slot.testUrl
                    faceLayer: faces
                    faceX: slot.x
                    faceY: slot.y
                }
            }
        }
    }

    // The pinned header, over the list, pushed up by the next group's header.
    Item {
        id: pinned
        objectName: "pinnedHeader"
        visible: !view.empty && rowModel.pinnedIndex >= 0
        width: flick.width
        height: view.model ? view.model.headerHeight + 24 : 0
        y: -rowModel.pinnedPush
        clip: false
        readonly property var group: rowModel.pinnedGroup
        Rectangle { anchors.fill: parent; color: view.Theme.colors.surface }
        ProxiesListHeader {
            x: 16
            y: 16
            width: parent.width - 32
            height: view.model ? view.model.headerHeight : 0
            model: view.model
            groupName: pinned.group.name || ""
            groupType: pinned.group.type || ""
            groupIcon: pinned.group.icon || ""
            selectedName: pinned.group.selectedName || ""
            expanded: !!pinned.group.expanded
            onToggle: function(name) { view.handleChange(name) }
            onLocate: function(name) { view.scrollToGroupSelected(name) }
        }
    }
}
