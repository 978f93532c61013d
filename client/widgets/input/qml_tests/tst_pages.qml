import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Input

// The list and map input pages: adding, editing, selecting, deleting, reordering,
// resetting, and the result handed back on back.
TestCase {
    id: test
    name: "InputPages"
    when: windowShown

    Component { id: windowComponent; InputWindow {} }
    Component { id: listPage; ListInputPage {} }
    Component { id: mapPage; MapInputPage {} }
    Component { id: basePage; Item {} }

    property var result: "pending"

    function openPage(component, props) {
        var win = createTemporaryObject(windowComponent, test, {width: 480, height: 800})
        tryVerify(function() { return win.active })
        result = "pending"
        // A page under it: the stack never pops its only page.
        win.root.push(basePage)
        tryCompare(win.root.navigator, "busy", false)
        win.root.push(component, props).then(function(v) { test.result = v })
        tryCompare(win.root.navigator, "busy", false)
        var page = win.root.navigator.currentItem
        if (page.entries.length > 0) tryVerify(function() { return page.listView.itemAtIndex(0) !== null })
        return {win: win, page: page, nav: win.root.navigator}
    }
    function row(s, i) {
        tryVerify(function() { return s.page.listView.itemAtIndex(i) !== null })
        var slot = s.page.listView.itemAtIndex(i)
        return slot ? s.win.find(slot, "entryRow") : null
    }
    function clickAction(s, name) {
        var b = s.win.find(s.page.scaffold, name)
        tryVerify(function() { return b.visible && b.width > 0 })
        waitForItemPolished(b.parent)
        mouseClick(b)
    }
    function shown(s, name) {
        var b = s.win.find(s.page.scaffold, name)
        return b !== null && b.visible
    }
    // The bar's actions once they are as wanted (a dialog's result lands after it closes).
    function expectActions(s, want, message) {
        tryVerify(function() { return JSON.stringify(actions(s)) === JSON.stringify(want) }, 5000,
                  (message || "") + " actions: " + JSON.stringify(actions(s)))
    }
    function actions(s) {
        return ["delete", "resetPage", "selectAll", "add"].filter(function(n) { return shown(s, n) })
    }
    function typeInto(field, text) {
        field.input.forceActiveFocus()
        // Under load the dialog's window may take its focus a frame later: keys sent before
        // then go nowhere.
        tryVerify(function() { return field.input.activeFocus })
        field.input.selectAll()
        if (text.length === 0) { keyClick(Qt.Key_Delete); return }
        for (var i = 0; i < text.length; ++i) keyClick(text[i])
    }
    // Two frames drawn: the polish pass after a change has run, so a dialog that changed size
    // stands where it will be clicked (its popup re-centres only when polished).
    function settled(s) {
        for (var i = 0; i < 2; ++i) {
            s.win.contentItem.update()
            verify(waitForRendering(s.win.contentItem, 5000), "frames drawn")
        }
    }
    function dialogOf(s) {
        tryCompare(s.win.root.dialogs, "openCount", 1)
        var d = s.win.root.dialogs.topDialog()
        tryCompare(d.parent.parent, "opacity", 1)
        return d
    }
    function closeDialogs(s) { tryCompare(s.win.root.dialogs, "openCount", 0) }
    function edit(s, i, text) {
        mouseClick(row(s, i))
        var d = dialogOf(s)
        if (text !== undefined) typeInto(d.valueInput, text)
        mouseClick(s.win.find(d, "confirm"))
        closeDialogs(s)
    }
    function toggle(s, i) { mouseClick(s.win.find(row(s, i), "check")) }

    function test_add_duplicate_refused_and_unchanged_edit_accepted() {
        var s = openPage(listPage, {title: "Bypass", items: ["a", "b"]})
        clickAction(s, "add")
        var d = dialogOf(s)
        compare(d.title, "Add")
        typeInto(d.valueInput, "a")
        mouseClick(s.win.find(d, "confirm"))
        wait(0)
        compare(d.valueInput.errorText, "Current Value already exists")
        compare(s.win.root.dialogs.openCount, 1, "refused: the dialog stays")
        keyClick(Qt.Key_Escape)
        closeDialogs(s)
        tryCompare(s.page, "entries", ["a", "b"], 5000, "a dismissed dialog changes nothing")
        // Editing a and submitting it unchanged is accepted and changes nothing.
        mouseClick(row(s, 0))
        d = dialogOf(s)
        compare(d.title, "Edit")
        compare(d.valueInput.text, "a")
        mouseClick(s.win.find(d, "confirm"))
        closeDialogs(s)
        tryCompare(s.page, "entries", ["a", "b"])
        expectActions(s, ["add"])
        // A new value is appended.
        clickAction(s, "add")
        d = dialogOf(s)
        typeInto(d.valueInput, "c")
        mouseClick(s.win.find(d, "confirm"))
        closeDialogs(s)
        tryCompare(s.page, "entries", ["a", "b", "c"])
        expectActions(s, ["resetPage", "add"])
    }

    function test_empty_list() {
        var s = openPage(listPage, {title: "Empty", items: []})
        verify(!s.win.find(s.page.scaffold, "entries").visible)
        var empty = s.win.find(s.page.scaffold, "noData")
        verify(empty.visible)
        compare(empty.label, "No data")
        verify(empty.illustrationItem !== null, "with the empty-data picture")
        expectActions(s, ["add"])
        BackDispatcher.back()
        tryCompare(s.nav, "depth", 1)
        tryVerify(function() { return test.result !== "pending" })
        compare(result, [])
    }

    function test_back_clears_selection_first() {
        var s = openPage(listPage, {title: "Sel", items: ["a", "b", "c"]})
        toggle(s, 1)
        compare(s.page.selection, ["b"])
        verify(row(s, 1).isSelected)
        expectActions(s, ["delete", "selectAll"])
        // While something is selected a tap on a row toggles it instead of editing.
        mouseClick(row(s, 0))
        wait(0)
        compare(s.win.root.dialogs.openCount, 0)
        compare(s.page.selection, ["b", "a"])
        BackDispatcher.back()
        tryCompare(s.page, "selection", [])
        compare(s.nav.depth, 2, "the first back only cleared the selection")
        compare(result, "pending")
        BackDispatcher.back()
        tryCompare(s.nav, "depth", 1)
        tryVerify(function() { return test.result !== "pending" })
        compare(result, ["a", "b", "c"])
    }

    function test_select_all_and_delete() {
        var s = openPage(listPage, {title: "All", items: ["a", "b", "c"]})
        toggle(s, 0)
        clickAction(s, "selectAll")
        compare(s.page.selection.slice().sort(), ["a", "b", "c"])
        clickAction(s, "selectAll")
        compare(s.page.selection, [], "all selected: Select all clears")
        toggle(s, 0)
        toggle(s, 2)
        clickAction(s, "delete")
        tryCompare(s.page, "entries", ["b"])
        compare(s.page.selection, [])
    }

    function test_equal_texts_select_delete_and_edit_together() {
        var s = openPage(listPage, {title: "Dup", items: ["a", "a", "b"]})
        toggle(s, 0)
        verify(row(s, 0).isSelected)
        verify(row(s, 1).isSelected, "selection is by text")
        verify(!row(s, 2).isSelected)
        clickAction(s, "delete")
        tryCompare(s.page, "entries", ["b"], 5000, "delete removes both")
        var t = openPage(listPage, {title: "Dup", items: ["a", "a", "b"]})
        edit(t, 1, "z")
        tryCompare(t.page, "entries", ["z", "a", "b"], 5000, "editing either replaces the first")
    }

    function test_reorder_by_long_press_and_reset() {
        var s = openPage(listPage, {title: "Order", items: ["1", "2", "3"]})
        var first = row(s, 0)
        var last = row(s, 2)
        var list = s.page.listView
        var from = first.mapToItem(list, first.width / 2, first.height / 2)
        var to = last.mapToItem(list, last.width / 2, last.height - 4)
        mousePress(list, from.x, from.y)
        tryVerify(function() { return s.page.dragging }, 3000)
        for (var k = 1; k <= 10; ++k) mouseMove(list, from.x, from.y + (to.y - from.y) * k / 10)
        mouseRelease(list, to.x, to.y)
        tryCompare(s.page, "dragging", false)
        tryCompare(s.page, "entries", ["2", "3", "1"])
        expectActions(s, ["resetPage", "add"])
        // Reset asks first; a cancel keeps the order, a confirmation restores it.
        clickAction(s, "resetPage")
        mouseClick(s.win.find(dialogOf(s), "cancel"))
        closeDialogs(s)
        tryCompare(s.page, "entries", ["2", "3", "1"])
        clickAction(s, "resetPage")
        mouseClick(s.win.find(dialogOf(s), "confirm"))
        closeDialogs(s)
        tryCompare(s.page, "entries", ["1", "2", "3"])
        expectActions(s, ["add"])
    }

    function test_reorder_indices_data() {
        return [
            {tag: "first below the last", from: 0, to: 3, want: ["2", "3", "1"]},
            {tag: "last to the top", from: 2, to: 0, want: ["3", "1", "2"]},
            {tag: "onto itself", from: 1, to: 1, want: ["1", "2", "3"]},
            {tag: "one down", from: 0, to: 2, want: ["2", "1", "3"]},
        ]
    }
    function test_reorder_indices(data) {
        var s = openPage(listPage, {title: "Order", items: ["1", "2", "3"]})
        s.page.handleReorder(data.from, data.to)
        tryCompare(s.page, "entries", data.want)
    }

    function test_edited_back_list_by_text_map_by_identity() {
        var s = openPage(listPage, {title: "List", items: ["a", "b"]})
        edit(s, 0, "x")
        expectActions(s, ["resetPage", "add"])
        edit(s, 0, "a")
        tryCompare(s.page, "entries", ["a", "b"])
        expectActions(s, ["add"], "the list page compares by text")
        var m = openPage(mapPage, {title: "Hosts", map: {"k1": "v1", "k2": "v2"}})
        compare(m.page.entries.length, 2)
        mouseClick(row(m, 0))
        var d = dialogOf(m)
        compare(d.keyInput.text, "k1")
        compare(d.valueInput.text, "v1")
        mouseClick(m.win.find(d, "confirm"))
        closeDialogs(m)
        // The page replaces its entries array when a dialog's result lands, which can be after
        // the dialog has closed: read the property afresh each time.
        tryVerify(function() { return m.page.entries[0].key === "k1" }, 5000, "first key")
        expectActions(m, ["resetPage", "add"], "an entry edited back still counts as changed")
    }

    function test_map_page_keys_and_order() {
        var s = openPage(mapPage, {title: "Hosts", map: [["b.example", "1.1.1.1"], ["a.example", "2.2.2.2"], ["c", "3"]]})
        compare(row(s, 0).title, "b.example")
        compare(row(s, 0).subtitle, "1.1.1.1")
        // A key already there is refused; the value has only the empty check.
        clickAction(s, "add")
        var d = dialogOf(s)
        typeInto(d.keyInput, "a.example")
        typeInto(d.valueInput, "x")
        mouseClick(s.win.find(d, "confirm"))
        wait(0)
        compare(d.keyInput.errorText, "Current Key already exists")
        typeInto(d.keyInput, "d")
        // The error line went away: the dialog shrank.
        settled(s)
        mouseClick(s.win.find(d, "confirm"))
        closeDialogs(s)
        tryVerify(function() { return s.page.entries.length === 4 }, 5000, "entries after the add")
        s.page.handleReorder(0, 4)
        BackDispatcher.back()
        tryVerify(function() { return test.result !== "pending" })
        compare(result, [{key: "a.example", value: "2.2.2.2"}, {key: "c", value: "3"}, {key: "d", value: "x"},
                         {key: "b.example", value: "1.1.1.1"}])
    }

    function test_selection_key_is_fresh_per_page() {
        var s = openPage(listPage, {title: "One", items: ["a"]})
        toggle(s, 0)
        compare(s.page.selection, ["a"])
        var first = s.page
        s.win.root.push(listPage, {title: "Two", items: ["a"]})
        tryCompare(s.nav, "busy", false)
        var second = s.nav.currentItem
        verify(second !== first)
        verify(first.selectionKey !== second.selectionKey)
        compare(second.selection, [], "pages never share a selection")
        var key = second.selectionKey
        verify(SelectionStore.hasKey(key))
        BackDispatcher.back()
        tryCompare(s.nav, "depth", 2)
        tryVerify(function() { return !SelectionStore.hasKey(key) }, 3000)
        compare(first.selection, ["a"])
    }

    function test_tab_reaches_rows_and_actions() {
        var s = openPage(listPage, {title: "Tab", items: ["a", "b"]})
        row(s, 0).forceActiveFocus()
        keyClick(Qt.Key_Tab)
        // The row's check box, then the next row.
        compare(s.win.activeFocusItem.objectName, "check")
        keyClick(Qt.Key_Tab)
        compare(s.win.activeFocusItem, row(s, 1))
        keyClick(Qt.Key_Return)
        var d = dialogOf(s)
        compare(d.valueInput.text, "b", "Enter on a row opens its editor")
    }
}
