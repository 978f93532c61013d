import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Home
import Zup.Frame

// The home page's layouts and page switching, the back handling, the title bar on a fake
// window and the side width.
TestCase {
    id: test
    name: "Home"
    when: windowShown

    readonly property var allItems: [
        {label: "dashboard", icon: "space_dashboard", keep: false}, {label: "proxies", icon: "article", keep: true},
        {label: "purchase", icon: "card_giftcard", keep: true}, {label: "referer", icon: "currency_yuan", keep: true},
        {label: "userInfo", icon: "people", keep: true}, {label: "tools", icon: "settings", keep: true}
    ]

    Component {
        id: hostComponent
        ApplicationWindow {
            id: win
            width: 1000
            height: 700
            visible: true
            property alias home: homePage
            property alias asynchronousPages: homePage.asynchronousPages
            property alias root: appRoot
            property var exits: 0
            Theme.seedColor: "#6750A4"
            Theme.variant: "tonalSpot"
            color: Theme.colors.surface
            AppRoot {
                id: appRoot
                HomePage {
                    id: homePage
                    parent: appRoot.content
                    anchors.fill: parent
                    items: test.allItems
                    controller: ({handleBackOrExit: function() { win.exits++ }})
                    onPageSelected: function(label) { currentLabel = label }
                }
            }
            Component.onCompleted: requestActivate()
        }
    }

    function makeHost(w) {
        var win = createTemporaryObject(hostComponent, test, {width: w})
        tryVerify(function() { return win.active })
        waitForRendering(win.contentItem)
        return win
    }

    // The program's start makes the pages between frames: the page and its loader come after
    // the turn that made the home page, not in it; elsewhere the page is there at once.
    function test_pages_made_at_once_or_between_frames_data() {
        return [{tag: "at once", asynchronous: false}, {tag: "between frames", asynchronous: true}]
    }
    function test_pages_made_at_once_or_between_frames(data) {
        var win = createTemporaryObject(hostComponent, test, {width: 1000, asynchronousPages: data.asynchronous})
        var scope = findChild(win.home, "pageScope_dashboard")
        verify(scope !== null)
        compare(scope.asynchronous, data.asynchronous)
        var made = findChild(win.home, "dashboardPage") !== null
        compare(made, !data.asynchronous, data.asynchronous ? "the page was made in the home page's own turn"
                                                            : "the page was not made with the home page")
        tryVerify(function() { return findChild(win.home, "dashboardPage") !== null }, 20000)
        // Made between frames, the page can be found a turn before the scope holds its item.
        var pageLoader = null
        tryVerify(function() { pageLoader = scope.item ? findChild(scope.item, "pageLoader") : null; return pageLoader !== null }, 20000)
        compare(pageLoader.asynchronous, data.asynchronous)
        // A page shown later comes the same way; it ends loaded or failed (this test links no
        // tools page), never stuck loading.
        mouseClick(findChild(win.home, "nav_tools"))
        compare(win.home.currentLabel, "tools")
        var tools = findChild(win.home, "pageScope_tools")
        tryVerify(function() { return tools.item !== null }, 20000)
        var loader = findChild(tools.item, "pageLoader")
        compare(loader.asynchronous, data.asynchronous)
        tryVerify(function() { return loader.status === Loader.Ready || loader.status === Loader.Error }, 20000)
    }

    function test_view_mode_boundaries_data() {
        return [{tag: "600", w: 600, mode: "mobile"}, {tag: "600.5", w: 600.5, mode: "laptop"},
                {tag: "840", w: 840, mode: "laptop"}, {tag: "841", w: 841, mode: "desktop"}]
    }
    function test_view_mode_boundaries(data) {
        var win = makeHost(900)
        var home = win.home
        home.viewWidth = data.w
        compare(home.viewMode, data.mode)
        compare(findChild(home, "bottomBar").visible, data.mode === "mobile")
        compare(findChild(home, "sideBar").visible, data.mode !== "mobile")
        // The side width: none in mobile, the rail's width otherwise.
        if (data.mode === "mobile") compare(home.sideWidth, 0)
        else verify(home.sideWidth >= 80)
    }

    function test_pages_follow_the_label_and_slide_only_in_mobile() {
        var win = makeHost(480)
        var home = win.home
        compare(home.mobile, true)
        mouseClick(findChild(home, "nav_tools"))
        compare(home.currentLabel, "tools")
        verify(home.sliding, "the mobile layout slides to the page")
        tryCompare(home, "position", 5)
        compare(home.shownIndex, 5)
        // Without isAnimateToPage it jumps.
        home.isAnimateToPage = false
        home.currentLabel = "purchase"
        verify(!home.sliding)
        compare(home.position, 2)
        // Wide layouts never animate.
        home.isAnimateToPage = true
        win.width = 1000
        home.viewWidth = 1000
        compare(home.mobile, false)
        home.currentLabel = "userInfo"
        verify(!home.sliding)
        compare(home.position, 4)
        // A label without an item shows the first page and highlights it.
        home.currentLabel = "profiles"
        compare(home.shownIndex, 0)
        compare(home.currentIndex, 0)
    }

    function test_item_count_change_jumps_and_sign_out_keeps_page_and_highlight_together() {
        var win = makeHost(480)
        var home = win.home
        home.isAnimateToPage = false
        home.currentLabel = "userInfo"
        compare(home.shownIndex, 4)
        home.isAnimateToPage = true
        // Proxies go away: the count changes and the view jumps to the same label's page.
        home.items = test.allItems.filter(function(i) { return i.label !== "proxies" })
        verify(!home.sliding)
        compare(home.shownIndex, 3)
        compare(home.items[home.shownIndex].label, "userInfo")
        // Signed out while on "referer": the item leaves, highlight and page both go to 0.
        home.currentLabel = "referer"
        tryCompare(home, "sliding", false)
        home.items = home.items.filter(function(i) { return i.label !== "referer" })
        compare(home.currentIndex, 0)
        compare(home.shownIndex, home.currentIndex)
    }

    Component { id: innerPage; Rectangle { objectName: "innerPage"; color: "red" } }

    function test_back_closes_the_inner_page_then_exits() {
        var win = makeHost(1000)
        var home = win.home
        home.currentLabel = "tools"
        var frame = home.pageAt(home.shownIndex)
        verify(frame.stack !== null, "a wide layout gives each page a stack")
        frame.stack.push(innerPage)
        tryCompare(frame.stack, "busy", false)
        compare(frame.stack.depth, 2)
        keyClick(Qt.Key_Escape)
        tryCompare(frame.stack, "depth", 1)
        compare(win.exits, 0)
        keyClick(Qt.Key_Escape)
        tryCompare(win, "exits", 1)
    }

    // A window stand-in whose state the test changes from outside.
    Component {
        id: fakeControl
        QtObject {
            property bool maximized: false
            property bool fullScreen: false
            property bool pinned: false
            property int moves: 0
            property int minimized: 0
            function maximize() { maximized = true }
            function restore() { maximized = false }
            function minimize() { minimized++ }
            function setPinned(on) { pinned = on }
            function startMove() { if (!fullScreen) moves++ }
        }
    }
    Component {
        id: headerHost
        ApplicationWindow {
            width: 600; height: 200; visible: true
            property alias container: container
            Theme.seedColor: "#6750A4"
            WindowHeaderContainer {
                id: container
                anchors.fill: parent
                Rectangle { objectName: "below"; anchors.fill: parent; color: "white" }
            }
        }
    }

    function test_header_follows_the_window_and_acts_on_it() {
        var win = createTemporaryObject(headerHost, test)
        var control = createTemporaryObject(fakeControl, test)
        var closes = 0
        win.container.control = control
        win.container.closeAction = function() { closes++ }
        waitForRendering(win.contentItem)
        var header = win.container.header
        compare(header.height, 40)
        compare(findChild(win.container, "below").parent.y, 40)
        var maxButton = findChild(header, "maximizeButton")
        compare(maxButton.iconName, "crop_square")
        // Maximised from outside (a system shortcut): the icon follows.
        control.maximized = true
        compare(maxButton.iconName, "filter_none")
        mouseClick(maxButton)
        compare(control.maximized, false)
        compare(maxButton.iconName, "crop_square")
        // Double click on the drag area toggles; a drag moves the window, not in full screen.
        var drag = findChild(header, "dragArea")
        mouseDoubleClickSequence(drag, 100, 20)
        compare(control.maximized, true)
        mouseDrag(drag, 100, 20, 40, 5)
        compare(control.moves, 1)
        control.fullScreen = true
        mouseDrag(drag, 100, 20, 40, 5)
        compare(control.moves, 1)
        // The pin twice returns to normal stacking.
        var pin = findChild(header, "pinButton")
        mouseClick(pin)
        compare(control.pinned, true)
        mouseClick(pin)
        compare(control.pinned, false)
        mouseClick(findChild(header, "minimizeButton"))
        compare(control.minimized, 1)
        mouseClick(findChild(header, "closeButton"))
        compare(closes, 1)
        // Every icon button says what it does.
        var names = ["pinButton", "minimizeButton", "maximizeButton", "closeButton"]
        for (var i = 0; i < names.length; ++i) verify(findChild(header, names[i]).accessibleName.length > 0, names[i])
    }

    function test_real_window_control_reads_the_window() {
        var win = createTemporaryObject(headerHost, test)
        var control = Qt.createQmlObject("import Zup.Frame; WindowControl {}", test)
        control.window = win
        compare(control.maximized, false)
        compare(control.pinned, false)
        control.setPinned(true)
        compare(control.pinned, true)
        verify((win.flags & Qt.WindowStaysOnTopHint) !== 0)
        control.setPinned(false)
        compare(control.pinned, false)
        verify((win.flags & Qt.WindowStaysOnTopHint) === 0)
        // Maximised by someone else: it follows.
        win.showMaximized()
        tryCompare(control, "maximized", true)
        win.showNormal()
        tryCompare(control, "maximized", false)
        control.destroy()
    }
}
