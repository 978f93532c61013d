// The editing page of a list of texts (ListInputPage) or of a text map (MapInputPage): a
// private working copy to add to, edit, select, delete, reorder and reset, handed back
// whole when the user goes back with nothing selected. The list page compares entries by
// text; the map page's entries are objects compared by identity, so an entry edited back
// to its old key and value still counts as a change. Selection lives in SelectionStore
// under a fresh key per page.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input

Item {
    id: page
    property string title
    property bool isMap: false
    // The list page's entries at start.
    property var items: []
    // The map page's entries at start: an object, or a list of {key, value} or [key, value].
    property var map: ({})
    // function(entry) -> text; the list page's entry is its text, the map page's {key, value}.
    property var titleBuilder: function(entry) { return isMap ? entry.key : entry }
    property var subtitleBuilder: function(entry) { return isMap ? entry.value : "" }
    // Set by the route that shows the page.
    property string sheetType: "page"
    property var sheet: null
    property var closeContainer: null

    readonly property string selectionKey: _key
    property string _key: InputUtils.id()
    property var entries: []
    property var originItems: []
    property var selection: []
    readonly property bool isSelecting: selection.length > 0
    readonly property bool dragging: dragState.index >= 0
    readonly property bool changed: !_sameEntries(entries, originItems)
    readonly property alias listView: list
    readonly property alias scaffold: frame
    property var _watch: null
    property var _closed: false

    function keyOf(entry) { return isMap ? entry.key : entry }
    function _sameEntries(a, b) {
        if (a.length !== b.length) return false
        for (var i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false
        return true
    }
    function _mapEntries(m) {
        var out = []
        if (Array.isArray(m)) {
            for (var i = 0; i < m.length; ++i) {
                var e = m[i]
                out.push(Array.isArray(e) ? {key: String(e[0]), value: String(e[1])} : {key: String(e.key), value: String(e.value)})
            }
        } else if (m) {
            for (var k in m) out.push({key: k, value: String(m[k])})
        }
        return out
    }
    // The list page: the list of texts; the map page: its entries as {key, value} in order.
    function result() {
        if (!isMap) return entries.slice()
        return entries.map(function(e) { return {key: e.key, value: e.value} })
    }
    function setSelection(list) { SelectionStore.write(_key, list) }
    function closeWithResult() {
        if (_closed) return
        _closed = true
        var value = result()
        if (closeContainer) { closeContainer(value); return }
        if (sheet && typeof sheet.close === "function") { sheet.close(value); return }
        var nav = BackDispatcher.navigatorOf(page)
        if (nav && typeof nav.popWith === "function") nav.popWith(value)
        else if (nav) nav.pop()
    }
    function handleBack() {
        if (isSelecting) { setSelection([]); return false }
        closeWithResult()
        return false
    }
    function handleSelected(entry) {
        var key = keyOf(entry)
        var next = selection.slice()
        var at = next.indexOf(key)
        if (at >= 0) next.splice(at, 1)
        else next.push(key)
        setSelection(next)
    }
    function handleSelectAll() {
        var all = []
        for (var i = 0; i < entries.length; ++i) { var k = keyOf(entries[i]); if (all.indexOf(k) < 0) all.push(k) }
        var hasAll = all.every(function(k) { return selection.indexOf(k) >= 0 })
        setSelection(hasAll ? [] : all)
    }
    function handleDelete() {
        var sel = selection
        entries = entries.filter(function(e) { return sel.indexOf(keyOf(e)) < 0 })
        setSelection([])
    }
    // Indices as a reorderable list gives them: newIndex counts the moved entry's old place.
    function handleReorder(oldIndex, newIndex) {
        if (oldIndex < newIndex) newIndex -= 1
        var next = entries.slice()
        var moved = next.splice(oldIndex, 1)[0]
        next.splice(newIndex, 0, moved)
        entries = next
    }
    function handleReset() {
        var root = Sections.findRoot(page)
        if (!root) return Promise.resolve(false)
        return root.showMessage(Texts.get("resetPageChangesTip")).then(function(ok) {
            if (ok === true) page.entries = page.originItems
            return ok === true
        })
    }
    function uniqueValidator(edited) {
        return function(v) {
            if (edited !== undefined && edited !== null && v === keyOf(edited)) return ""
            for (var i = 0; i < page.entries.length; ++i)
                if (keyOf(page.entries[i]) === v) return Texts.get("existsTip", [Texts.get(page.isMap ? "key" : "value")])
            return ""
        }
    }
    // Opens the add dialog (no entry) or the edit dialog of the entry; resolves when done.
    function handleAddOrEdit(entry) {
        var root = Sections.findRoot(page)
        if (!root) return Promise.resolve()
        var editing = entry !== undefined && entry !== null
        var props = {title: Texts.get(editing ? "edit" : "add")}
        if (isMap) {
            props.keyField = {label: Texts.get("key"), value: editing ? entry.key : "", validator: uniqueValidator(entry)}
            props.valueField = {label: Texts.get("value"), value: editing ? entry.value : ""}
        } else {
            props.valueField = {label: Texts.get("value"), value: editing ? entry : "", validator: uniqueValidator(entry)}
        }
        return root.showCommonDialog(addDialogComponent, {properties: props}).then(function(v) {
            if (v === undefined || v === null) return
            var next = page.entries.slice()
            var at = -1
            if (editing) {
                for (var i = 0; i < next.length; ++i) if (keyOf(next[i]) === keyOf(entry)) { at = i; break }
            }
            var made = page.isMap ? {key: v.key, value: v.value} : v
            if (at < 0) next.push(made)
            else next[at] = made
            page.entries = next
        })
    }

    Component.onCompleted: {
        if (isMap) entries = _mapEntries(map)
        else entries = items
        originItems = entries.slice()
        selection = SelectionStore.read(_key)
        _watch = SelectionStore.watch(_key, function(list) { page.selection = list })
    }
    Component.onDestruction: if (_watch) _watch.dispose()

    Component { id: addDialogComponent; AddDialog {} }

    CommonPopScope {
        id: scope
        anchors.fill: parent
        onPop: function() { return page.handleBack() }
        CommonScaffold {
            id: frame
            anchors.fill: parent
            title: page.title
            actions: page.isSelecting ? [deleteButton, selectAllButton]
                   : page.changed ? [resetButton, addButton] : [addButton]

            NullStatus {
                objectName: "noData"
                anchors.fill: parent
                visible: page.entries.length === 0
                label: Texts.get("noData")
                illustration: Component { DataEmptyIllustration {} }
            }
            ListView {
                id: list
                objectName: "entries"
                anchors.fill: parent
                visible: page.entries.length > 0
                topMargin: 16
                bottomMargin: 80
                leftMargin: 16
                rightMargin: 16
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                interactive: dragState.index < 0
                model: ListModel { id: rows }
                property bool _syncing: false
                delegate: Item {
                    id: slot
                    required property int index
                    required property int entryIndex
                    readonly property var entry: page.entries[entryIndex]
                    width: list.width - list.leftMargin - list.rightMargin
                    height: rowItem.implicitHeight
                    CommonSelectedInputListItem {
                        id: rowItem
                        objectName: "entryRow"
                        width: parent.width
                        height: parent.height
                        opacity: dragState.index >= 0 && dragState.startIndex === slot.index ? 0 : 1
                        transform: Translate {
                            y: dragState.shiftFor(slot.index)
                            Behavior on y { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }
                        }
                        title: slot.entry === undefined ? "" : String(page.titleBuilder(slot.entry))
                        subtitle: page.isMap && slot.entry !== undefined ? String(page.subtitleBuilder(slot.entry)) : ""
                        isSelected: slot.entry !== undefined && page.selection.indexOf(page.keyOf(slot.entry)) >= 0
                        isSelecting: page.isSelecting
                        isFirst: slot.index === 0
                        isLast: slot.index === rows.count - 1
                        selectAction: function() { page.handleSelected(slot.entry) }
                        editAction: function() { page.handleAddOrEdit(slot.entry) }
                        onPressAndHold: dragState.begin(slot, rowItem.pressY)
                        onPressYChanged: if (dragState.index >= 0) dragState.follow(rowItem.mapToItem(list, 0, rowItem.pressY).y)
                        onReleased: dragState.end()
                        onCanceled: dragState.end()
                    }
                }
            }
            // The floating copy of the dragged row, under the 1.02 decorator.
            Item {
                id: dragLayer
                anchors.fill: list
                z: 2
            }
        }
    }

    Component {
        id: decoratorComponent
        DragDecorator {
            id: deco
            property var entry
            property real rowWidth: 0
            width: rowWidth
            height: copy.implicitHeight
            CommonSelectedInputListItem {
                id: copy
                width: deco.rowWidth
                isDecorator: true
                title: deco.entry === undefined ? "" : String(page.titleBuilder(deco.entry))
                subtitle: page.isMap && deco.entry !== undefined ? String(page.subtitleBuilder(deco.entry)) : ""
                isSelected: deco.entry !== undefined && page.selection.indexOf(page.keyOf(deco.entry)) >= 0
            }
        }
    }

    // The drag of a row: the rows between its place and the one under the pointer move
    // aside (the pressed row keeps its pointer grab, which a model move would end), the
    // list scrolls near its edges, and the drop reorders the entries.
    QtObject {
        id: dragState
        property int index: -1
        property int startIndex: -1
        property real grabOffset: 0
        property real pointerY: 0
        property Item decorator: null
        property real rowHeight: 0
        // How far the row at `i` stands aside while a row is dragged from start to index.
        function shiftFor(i) {
            if (index < 0 || i === startIndex) return 0
            if (startIndex < index && i > startIndex && i <= index) return -rowHeight
            if (index < startIndex && i >= index && i < startIndex) return rowHeight
            return 0
        }
        function begin(slot, pressY) {
            startIndex = slot.index
            index = slot.index
            grabOffset = pressY
            rowHeight = slot.height
            var p = slot.mapToItem(dragLayer, 0, 0)
            decorator = decoratorComponent.createObject(dragLayer, {entry: slot.entry, rowWidth: slot.width, x: p.x, y: p.y})
            pointerY = slot.mapToItem(list, 0, pressY).y
        }
        function follow(y) {
            pointerY = y
            if (decorator) decorator.y = y - grabOffset
            // Rows are of one height, so the place under the pointer follows from it (the
            // neighbours may still be moving aside).
            var h = decorator ? decorator.height : 1
            var target = Math.max(0, Math.min(rows.count - 1, Math.floor((y + list.contentY) / Math.max(1, h))))
            if (target !== index) index = target
        }
        function end() {
            if (index < 0) return
            var from = startIndex, to = index
            index = -1
            startIndex = -1
            if (decorator) { decorator.destroy(); decorator = null }
            if (from !== to) page.handleReorder(from, to > from ? to + 1 : to)
        }
    }
    Timer {
        interval: 16
        repeat: true
        running: dragState.index >= 0
        onTriggered: {
            var edge = 48
            var y = dragState.pointerY
            if (y < edge && list.contentY > list.originY - list.topMargin) {
                list.contentY = Math.max(list.originY - list.topMargin, list.contentY - 8)
                dragState.follow(y)
            } else if (y > list.height - edge && list.contentY < list.contentHeight - list.height + list.bottomMargin) {
                list.contentY = Math.min(list.contentHeight - list.height + list.bottomMargin, list.contentY + 8)
                dragState.follow(y)
            }
        }
    }

    // The model mirrors the working entries.
    onEntriesChanged: {
        rows.clear()
        for (var k = 0; k < entries.length; ++k) rows.append({entryIndex: k})
    }

    // The actions wait here until the bar shows them.
    Item {
        visible: false
    IconButton { id: deleteButton; objectName: "delete"; label: Texts.get("delete"); iconName: "delete"; onClicked: page.handleDelete() }
    IconButton { id: resetButton; objectName: "resetPage"; label: Texts.get("reset"); iconName: "replay"; onClicked: page.handleReset() }
    CommonButton { id: selectAllButton; objectName: "selectAll"; text: Texts.get("selectAll"); highlighted: true; onClicked: page.handleSelectAll() }
    CommonButton { id: addButton; objectName: "add"; text: Texts.get("add"); flat: false; onClicked: page.handleAddOrEdit(undefined) }
    }
}
