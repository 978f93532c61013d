import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets

// The page frame: search mode, the action spacing, a given bar, keyboard reach.
TestCase {
    id: test
    name: "Scaffold"
    when: windowShown

    Component { id: windowComponent; TestWindow {} }
    Component { id: pageComponent; SamplePage {} }
    Component { id: rootPage; Item {} }
    Component {
        id: givenBarPage
        CommonScaffold {
            searchState: ({onSearch: function() {}, autoAddSearch: true, query: "x"})
            appBar: Rectangle { objectName: "givenBar"; color: "teal" }
        }
    }
    QtObject {
        id: fakeController
        property int blocks: 0
        function backBlock() { blocks++ }
        function unBackBlock() { blocks-- }
    }

    function find(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        for (var i = 0; i < item.children.length; ++i) {
            var found = find(item.children[i], name)
            if (found) return found
        }
        return null
    }
    function openPage() {
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        win.root.push(rootPage)
        win.root.push(pageComponent)
        tryCompare(win.root.navigator, "busy", false)
        compare(win.root.navigator.depth, 2)
        return {win: win, page: win.root.navigator.currentItem}
    }
    function startSearch(page) {
        var button = find(page, "searchButton")
        verify(button && button.visible, "search button shown")
        mouseClick(button)
        verify(page.searching)
        tryVerify(function() { return page.searchField.activeFocus })
    }
    function type(page, text) {
        for (var i = 0; i < text.length; ++i) keyClick(text[i])
    }

    function init() { Ui.appController = fakeController }
    function cleanup() { Ui.appController = null }

    function test_search_data() {
        return [
            {tag: "close with text", text: "ab", how: "close", searching: true, reports: ["a", "ab", ""]},
            {tag: "close empty", text: "", how: "close", searching: false, reports: []},
            {tag: "back arrow", text: "ab", how: "leading", searching: false, reports: ["a", "ab", ""]},
            {tag: "back action", text: "ab", how: "back", searching: false, reports: ["a", "ab", ""]},
            {tag: "handleExitSearching", text: "ab", how: "exit", searching: false, reports: ["a", "ab", ""]},
            {tag: "changed configuration", text: "ab", how: "config", searching: false, reports: ["a", "ab"]},
            {tag: "equal configuration", text: "ab", how: "sameConfig", searching: true, reports: ["a", "ab"]},
        ]
    }
    function test_search(data) {
        var o = openPage()
        var page = o.page
        startSearch(page)
        type(page, data.text)
        if (data.how === "close") mouseClick(find(page, "closeButton"))
        else if (data.how === "leading") mouseClick(find(page, "leading"))
        else if (data.how === "back") verify(BackDispatcher.back())
        else if (data.how === "exit") page.handleExitSearching()
        else if (data.how === "config") page.autoAddSearch = false
        else if (data.how === "sameConfig") page.rev++
        compare(page.searching, data.searching)
        compare(JSON.stringify(page.searches), JSON.stringify(data.reports))
        // Search mode never pops the page.
        compare(o.win.root.navigator.depth, 2)
    }

    function test_closeTwiceLeaves() {
        var page = openPage().page
        startSearch(page)
        type(page, "q")
        mouseClick(find(page, "closeButton"))
        verify(page.searching)
        compare(page.searchField.text, "")
        mouseClick(find(page, "closeButton"))
        verify(!page.searching)
        compare(JSON.stringify(page.searches), JSON.stringify(["q", ""]))
    }

    function test_backLeavesSearchThenPops() {
        var o = openPage()
        startSearch(o.page)
        verify(BackDispatcher.back())
        verify(!o.page.searching)
        compare(o.win.root.navigator.depth, 2)
        BackDispatcher.back()
        tryCompare(o.win.root.navigator, "depth", 1)
    }

    function test_backBlockWhileSearching() {
        var page = openPage().page
        compare(fakeController.blocks, 0)
        startSearch(page)
        tryCompare(fakeController, "blocks", 1)
        page.handleExitSearching()
        tryCompare(fakeController, "blocks", 0)
    }

    function test_noAutoAddSearch() {
        var page = openPage().page
        page.autoAddSearch = false
        verify(!find(page, "searchButton").visible || find(page, "searchButton").parent.visible === false)
        verify(find(page, "refresh").parent === find(page, "actions"))
    }

    function test_givenAppBar() {
        var win = createTemporaryObject(windowComponent, test)
        win.root.push(givenBarPage)
        tryCompare(win.root.navigator, "busy", false)
        var page = win.root.navigator.currentItem
        var bar = find(page, "givenBar")
        verify(bar)
        compare(bar.height, 56)
        verify(!find(page, "searchField").visible)
        verify(!find(page, "topBar").visible || !find(page, "topBar").parent.parent.visible)
    }

    function test_genActions_data() {
        return [
            {tag: "none", n: 0, space: undefined, want: "8"},
            {tag: "one", n: 1, space: undefined, want: "w0 8"},
            {tag: "three", n: 3, space: undefined, want: "w0 4 w1 4 w2 8"},
            {tag: "three spaced 8", n: 3, space: 8, want: "w0 8 w1 8 w2 8"},
            {tag: "absent space", n: 2, space: null, want: "w0 4 w1 8"},
        ]
    }
    function test_genActions(data) {
        var widgets = []
        for (var i = 0; i < data.n; ++i) widgets.push({name: "w" + i})
        var out = Ui.genActions(widgets, data.space)
        compare(out.map(function(e) { return e.gap !== undefined ? String(e.gap) : e.name }).join(" "), data.want)
    }

    function test_actionRowFollowsGenActions() {
        var page = openPage().page
        var row = find(page, "actions")
        // search, refresh, more: 48 each, two gaps of 4 and the trailing 8
        compare(row.width, 3 * 48 + 2 * 4 + 8)
    }

    function test_tabReachesEveryControl() {
        var page = openPage().page
        var want = ["searchButton", "refresh", "more", "nameField", "allowLan", "save"]
        var seen = {}
        for (var i = 0; i < 20; ++i) {
            keyClick(Qt.Key_Tab)
            var focus = page.Window.window.activeFocusItem
            for (var at = focus; at; at = at.parent) {
                if (at.objectName) { seen[at.objectName] = true; break }
            }
        }
        for (var k = 0; k < want.length; ++k) verify(seen[want[k]], want[k] + " reached by Tab")
    }

    function test_iconButtonsAreNamed() {
        var page = openPage().page
        startSearch(page)
        var buttons = []
        var walk = function(item) {
            if (item.iconName !== undefined && item.accessibleName !== undefined) buttons.push(item)
            for (var i = 0; i < item.children.length; ++i) walk(item.children[i])
        }
        walk(page)
        verify(buttons.length >= 3)
        for (var i = 0; i < buttons.length; ++i) verify(buttons[i].accessibleName.length > 0, buttons[i].iconName)
    }
}
