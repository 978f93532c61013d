import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Input

// Settings rows: the delegates' taps and results, the section builder, keyboard focus.
TestCase {
    id: test
    name: "Rows"
    when: windowShown

    Component { id: windowComponent; InputWindow {} }

    property var log: []
    Component {
        id: rowsPage
        Item {
            property alias list: column
            property alias group: radioGroup
            property alias switchRow: switchRow
            property alias inputRow: inputRow
            property alias optionsRow: optionsRow
            property alias openRow: openRow
            property alias plainRow: plainRow
            property alias radioA: radioA
            Column {
                id: column
                width: parent.width
                ListItem {
                    id: plainRow
                    width: parent.width
                    title: "Plain"
                    onTapped: test.log.push("plain")
                }
                ListItem {
                    id: switchRow
                    width: parent.width
                    title: "Switch"
                    subtitle: "On"
                    delegate: SwitchDelegate { value: true; onChanged: function(v) { test.log.push(v) } }
                }
                ListItem {
                    id: inputRow
                    width: parent.width
                    title: "Input"
                    delegate: InputDelegate { title: "Port"; value: "7890"; onChanged: function(v) { test.log.push(v) } }
                }
                ListItem {
                    id: optionsRow
                    width: parent.width
                    title: "Options"
                    delegate: OptionsDelegate {
                        title: "Mode"; options: ["rule", "global", "direct"]; value: "global"
                        onChanged: function(v) { test.log.push(v) }
                    }
                }
                ListItem {
                    id: openRow
                    width: parent.width
                    title: "Open"
                    delegate: OpenDelegate {
                        blur: false
                        page: Component {
                            Rectangle {
                                objectName: "openedPage"
                                property var closeContainer: null
                                property string sheetType
                                color: "#e3f2fd"
                                Button {
                                    objectName: "done"
                                    anchors.centerIn: parent
                                    text: "Done"
                                    onClicked: {
                                        if (parent.closeContainer) parent.closeContainer(42)
                                        else BackDispatcher.navigatorOf(parent).popWith(42)
                                    }
                                }
                            }
                        }
                        onChanged: function(v) { test.log.push(v) }
                    }
                }
                RadioGroup {
                    id: radioGroup
                    width: parent.width
                    value: "a"
                    onChanged: function(v) { test.log.push("group:" + v) }
                    ListItem {
                        id: radioA
                        width: parent.width
                        title: "A"
                        delegate: RadioDelegate { value: "a"; onTapped: test.log.push("row:a") }
                    }
                    ListItem {
                        width: parent.width
                        title: "B"
                        delegate: RadioDelegate { value: "b"; onTapped: test.log.push("row:b") }
                    }
                }
            }
        }
    }

    function setup(w) {
        var win = createTemporaryObject(windowComponent, test, {width: w || 480, height: 800})
        tryVerify(function() { return win.active })
        win.root.push(rowsPage)
        tryCompare(win.root.navigator, "busy", false)
        log = []
        return {win: win, page: win.root.navigator.currentItem}
    }

    function test_switch_row_reports_once() {
        var s = setup()
        // A tap on the row reports the negated value once.
        mouseClick(s.page.switchRow, 40, s.page.switchRow.height / 2)
        compare(log, [false])
        // A tap on the switch reports its new value once, never the row's as well.
        log = []
        var sw = s.page.switchRow.switchItem
        mouseClick(sw, sw.width / 2, sw.height / 2)
        compare(log, [false])
        // The switch still shows the caller's value (the row stores nothing).
        compare(sw.checked, true)
    }

    function test_plain_row_calls_tapped() {
        var s = setup()
        mouseClick(s.page.plainRow)
        compare(log, ["plain"])
    }

    function test_input_dialog_results_data() {
        return [
            {tag: "dismissed by a tap outside", how: "barrier", want: undefined},
            {tag: "dismissed by Escape", how: "escape", want: undefined},
            {tag: "submitted unchanged", how: "submit", want: "7890"},
        ]
    }
    function test_input_dialog_results(data) {
        var s = setup()
        mouseClick(s.page.inputRow)
        tryCompare(s.win.root.dialogs, "openCount", 1)
        var dialog = s.win.root.dialogs.topDialog()
        compare(dialog.title, "Port")
        compare(dialog.field.text, "7890")
        tryCompare(dialog.parent.parent, "opacity", 1)
        if (data.how === "barrier") mouseClick(s.win.contentItem, 5, 5)
        else if (data.how === "escape") keyClick(Qt.Key_Escape)
        else mouseClick(s.win.find(dialog, "submit"))
        tryCompare(s.win.root.dialogs, "openCount", 0)
        tryCompare(test, "log", [data.want])
    }

    function test_options_dialog_radio_and_row_data() {
        return [
            {tag: "the selected radio again gives undefined", row: 1, on: "radio", want: undefined},
            {tag: "the selected option's row gives the option", row: 1, on: "row", want: "global"},
            {tag: "another radio gives its option", row: 2, on: "radio", want: "direct"},
            {tag: "another row gives its option", row: 0, on: "row", want: "rule"},
        ]
    }
    function test_options_dialog_radio_and_row(data) {
        var s = setup()
        mouseClick(s.page.optionsRow)
        tryCompare(s.win.root.dialogs, "openCount", 1)
        var dialog = s.win.root.dialogs.topDialog()
        tryCompare(dialog.parent.parent, "opacity", 1)
        var rows = s.win.findAll(dialog, "listItemRow")
        compare(rows.length, 3)
        var radios = s.win.findAll(dialog, "radio")
        compare(radios[1].checked, true, "the current value's radio is selected")
        if (data.on === "radio") mouseClick(radios[data.row])
        else mouseClick(rows[data.row], rows[data.row].width - 30, rows[data.row].height / 2)
        tryCompare(s.win.root.dialogs, "openCount", 0)
        tryCompare(test, "log", [data.want])
    }

    function test_radio_rows_in_a_group() {
        var s = setup()
        var radio = s.page.radioA.radioItem
        verify(radio.checked)
        // The row's tap goes to the delegate, the radio's to the group: undefined for the
        // selected one, the value for another.
        mouseClick(s.page.radioA, s.page.radioA.width - 30, s.page.radioA.height / 2)
        mouseClick(radio)
        compare(log, ["row:a", "group:undefined"])
        verify(radio.checked, "the group's value decides, not the tap")
    }

    function test_open_delegate_by_view_width_data() {
        return [
            {tag: "600: container transform", w: 600, transform: true},
            {tag: "601: pushed full page", w: 601, transform: false},
        ]
    }
    function test_open_delegate_by_view_width(data) {
        var s = setup(data.w)
        var nav = s.win.root.navigator
        mouseClick(s.page.openRow)
        var container = s.page.openRow.container
        verify(container)
        if (data.transform) {
            tryVerify(function() { return container.route !== null })
            compare(container.transitionDuration, 300)
            tryCompare(container.route, "status", "completed", 3000)
            compare(nav.depth, 1, "no page pushed")
            mouseClick(s.win.find(container.route, "done"))
            tryCompare(container, "route", null, 3000)
        } else {
            tryCompare(nav, "depth", 2)
            compare(container.route, null, "no container transform")
            tryCompare(nav, "busy", false)
            compare(nav.currentItem.objectName, "openedPage")
            compare(nav.currentItem.width, nav.width, "a full page, not a side sheet")
            mouseClick(s.win.find(nav.currentItem, "done"))
            tryCompare(nav, "depth", 1)
        }
        tryCompare(test, "log", [42])
    }

    function test_open_delegate_closed_without_value() {
        var s = setup(900)
        mouseClick(s.page.openRow)
        tryCompare(s.win.root.navigator, "depth", 2)
        tryCompare(s.win.root.navigator, "busy", false)
        BackDispatcher.back()
        tryCompare(s.win.root.navigator, "depth", 1)
        tryCompare(test, "log", [undefined])
    }

    Component { id: headerProbe; ListHeader {} }
    function test_generate_section() {
        var a = {name: "a"}, b = {name: "b"}
        compare(Sections.generateSection([], "Title"), [], "no orphan header")
        compare(Sections.generateSection([], undefined), [])
        var one = Sections.generateSection([a], "Title")
        compare(one.length, 2)
        compare(one[0].header, true)
        compare(one[0].title, "Title")
        compare(one[0].isFirst, false)
        verify(one[1] === a, "the item, no divider")
        var two = Sections.generateSection([a, b], "T", true)
        compare(two.length, 4)
        compare(two[0].isFirst, true)
        verify(two[1] === a)
        compare(two[2].divider, true)
        verify(two[3] === b)
        var untitled = Sections.generateSection([a, b])
        compare(untitled.length, 3, "no header without a title")
        // The first section's header has 8 on top instead of 24 (scaled by the text scale).
        var win = createTemporaryObject(windowComponent, test)
        var first = createTemporaryObject(headerProbe, win.contentItem, {title: "T", isFirst: true})
        var other = createTemporaryObject(headerProbe, win.contentItem, {title: "T"})
        compare(first.resolvedPadding.top, first.Theme.ap(8))
        compare(other.resolvedPadding.top, other.Theme.ap(24))
        compare(other.resolvedPadding.left, other.Theme.ap(16))
        compare(first.titleItem.y, first.Theme.ap(8))
    }

    Component {
        id: listViewPage
        SettingsListView {
            items: Sections.generateSection([rowA, rowB], "Section", true)
                   .concat(Sections.generateSection([rowC], "Other"))
                   .concat(Sections.generateSection([], "Empty"))
            Component { id: rowA; ListItem { title: "Row A" } }
            Component { id: rowB; ListItem { title: "Row B"; delegate: SwitchDelegate { value: false } } }
            Component { id: rowC; ListItem { title: "Row C" } }
        }
    }
    function test_list_view_and_tab_order() {
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        win.root.push(listViewPage)
        tryCompare(win.root.navigator, "busy", false)
        var view = win.root.navigator.currentItem
        compare(view.count, 6, "header, row, divider, row, header, row")
        compare(view.bottomMargin, 16)
        var rows = win.findAll(view, "listItemRow")
        compare(rows.length, 3)
        // Tab walks the rows and the switch in order.
        rows[0].forceActiveFocus()
        var seen = [rows[0].Accessible.name]
        for (var i = 0; i < 3; ++i) {
            keyClick(Qt.Key_Tab)
            seen.push(win.activeFocusItem.Accessible.name)
        }
        compare(seen, ["Row A", "Row B", "Row B", "Row C"])
    }

    Component { id: inputRowComponent; CommonSelectedInputListItem { width: 300; title: "entry" } }
    function test_grouped_input_rows_data() {
        return [
            {tag: "first and last: all corners, no divider", first: true, last: true, deco: false, top: 24, bottom: 24, divider: false},
            {tag: "first: top corners, a divider", first: true, last: false, deco: false, top: 24, bottom: 0, divider: true},
            {tag: "middle: square, a divider", first: false, last: false, deco: false, top: 0, bottom: 0, divider: true},
            {tag: "last: bottom corners, no divider", first: false, last: true, deco: false, top: 0, bottom: 24, divider: false},
            {tag: "the dragged copy: square, no divider", first: true, last: true, deco: true, top: 0, bottom: 0, divider: false},
        ]
    }
    function test_grouped_input_rows(data) {
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        var calls = []
        var row = createTemporaryObject(inputRowComponent, win.contentItem, {
            isFirst: data.first, isLast: data.last, isDecorator: data.deco,
            selectAction: function() { calls.push("select") }, editAction: function() { calls.push("edit") }
        })
        compare(row.topRadius, data.top)
        compare(row.bottomRadius, data.bottom)
        compare(win.find(row, "divider").visible, data.divider)
        mouseClick(row, 40, row.height / 2)
        row.isSelecting = true
        mouseClick(row, 40, row.height / 2)
        // The copy takes no taps; a row opens its editor, and toggles while rows are selected.
        compare(calls, data.deco ? [] : ["edit", "select"])
    }
}
