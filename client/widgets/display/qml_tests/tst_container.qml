import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Display

TestCase {
    id: test
    name: "ContainerTransform"
    when: windowShown

    Component { id: windowComponent; DisplayWindow {} }

    property var closedWith: "none"
    Component {
        id: rowPage
        Item {
            property alias list: column
            Column {
                id: column
                y: 40
                width: parent.width
                Repeater { model: 3; Rectangle { width: column.width; height: 56; color: "#ddd" } }
                OpenContainer {
                    id: oc
                    objectName: "container"
                    width: parent.width
                    onClosed: function(value) { test.closedWith = value }
                    closedBuilder: Component {
                        Rectangle {
                            property var openContainer
                            property int counter: 0
                            implicitHeight: 56
                            color: "#c8e6c9"
                            Text { anchors.centerIn: parent; text: "Open settings " + parent.counter }
                        }
                    }
                    openBuilder: Component {
                        Rectangle {
                            property var closeContainer
                            color: "#e3f2fd"
                            Button { objectName: "done"; anchors.centerIn: parent; text: "Done"; onClicked: parent.closeContainer(42) }
                        }
                    }
                }
            }
        }
    }

    function setup() {
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        win.root.push(rowPage)
        tryCompare(win.root.navigator, "busy", false)
        var page = win.root.navigator.currentItem
        var oc = findChild(page, "container")
        closedWith = "none"
        return {win: win, page: page, oc: oc, nav: win.root.navigator}
    }

    function test_open_grows_from_row_and_value_reaches_onClosed() {
        var s = setup()
        s.oc.closedItem.counter = 7
        var rowRect = s.oc.mapToItem(s.nav, 0, 0)
        s.oc.openContainer()
        var route = s.oc.route
        verify(route)
        // The row's place is held by a placeholder of its size.
        compare(s.oc.placeholderSize.width, s.oc.width)
        compare(s.oc.height, 56)
        fuzzyCompare(route.begin.y, rowRect.y, 0.5)
        fuzzyCompare(route.rect.width, s.oc.width, 0.5)
        tryCompare(route, "status", "completed", 2000)
        compare(route.rect.width, s.nav.width)
        compare(s.oc.isVisible, false)
        compare(s.oc.placeholderSize, null)
        route.close(42)
        tryCompare(s.oc, "route", null, 2000)
        compare(closedWith, 42)
        compare(s.oc.isVisible, true)
        compare(s.oc.closedItem.counter, 7, "the row kept its state")
    }

    function test_closed_early_reverses_without_jump() {
        var s = setup()
        // A slow transition keeps the middle of the animation on screen for about five
        // seconds, so a loaded machine that draws a frame a second still samples it there.
        s.oc.transitionDuration = 8000
        s.oc.openContainer()
        var route = s.oc.route
        tryVerify(function() { return route.t > 0.2 && route.t < 0.8 }, 10000)
        var h = route.rect.height
        var opacity = route.openOpacity
        route.close(undefined)
        verify(route.interrupted)
        verify(Math.abs(route.rect.height - h) < 40, "no jump: " + h + " -> " + route.rect.height)
        // After an interruption the sequences are not flipped.
        compare(route.flip, false)
        tryCompare(s.oc, "route", null, 15000)
        compare(closedWith, undefined)
    }

    function test_remeasures_a_moved_row() {
        var s = setup()
        s.oc.openContainer()
        var route = s.oc.route
        tryCompare(route, "status", "completed", 2000)
        // The list scrolled while the page was open.
        s.page.list.y = 140
        route.close(undefined)
        tryCompare(route, "status", "reverse", 2000)
        var now = s.oc.mapToItem(s.nav, 0, 0)
        fuzzyCompare(route.begin.y, now.y, 0.5)
        // Closing without interruption fades the page out in the first fifth (flipped).
        compare(route.flip, true)
        tryCompare(s.oc, "route", null, 2000)
    }

    function test_back_closes_with_undefined() {
        var s = setup()
        closedWith = "none"
        s.oc.openContainer()
        tryCompare(s.oc.route, "status", "completed", 2000)
        verify(BackDispatcher.back())
        tryCompare(s.oc, "route", null, 2000)
        compare(closedWith, undefined)
        compare(s.nav.depth, 1, "back closed the container, not the page")
    }

    function test_route_removed_restores_row() {
        var s = setup()
        s.oc.openContainer()
        tryCompare(s.oc.route, "status", "completed", 2000)
        compare(s.oc.isVisible, false)
        s.oc.route.destroy()
        tryCompare(s.oc, "isVisible", true, 2000)
    }
}
