import QtQuick
import QtTest
import Zup.Display

TestCase {
    id: test
    name: "GridItem"
    when: windowShown

    Component {
        id: gridComponent
        Grid {
            width: 200
            crossAxisCount: 2
            Rectangle { GridItem.crossAxisCellCount: 1; GridItem.mainAxisCellCount: 1; color: "red" }
            Rectangle { GridItem.crossAxisCellCount: 1; GridItem.mainAxisCellCount: 1; color: "green" }
            Rectangle { GridItem.crossAxisCellCount: 2; GridItem.mainAxisCellCount: 1; color: "blue" }
        }
    }

    function test_places_children() {
        var g = createTemporaryObject(gridComponent, test)
        g.forceLayout()
        var c = g.children
        compare(Qt.point(c[0].x, c[0].y), Qt.point(0, 0))
        compare(Qt.point(c[1].x, c[1].y), Qt.point(100, 0))
        compare(Qt.point(c[2].x, c[2].y), Qt.point(0, 100))
        compare(c[2].width, 200)
        compare(g.implicitHeight, 200)
        compare(g.overflowed, false)
        compare(g.clip, false)
    }

    function test_relayout_only_when_a_count_changes() {
        var g = createTemporaryObject(gridComponent, test)
        g.forceLayout()
        var before = g.layoutCount
        g.children[2].GridItem.crossAxisCellCount = 2
        g.crossAxisCount = 2
        g.forceLayout()
        compare(g.layoutCount, before, "equal counts cause no layout")
        g.children[2].GridItem.crossAxisCellCount = 1
        g.forceLayout()
        compare(g.layoutCount, before + 1)
        compare(Qt.point(g.children[2].x, g.children[2].y), Qt.point(0, 100))
        compare(g.children[2].width, 100)
    }

    function test_clips_only_when_overflowed() {
        var g = createTemporaryObject(gridComponent, test)
        g.forceLayout()
        g.height = 150
        compare(g.overflowed, true)
        compare(g.clip, true)
        g.height = 200
        compare(g.overflowed, false)
        compare(g.clip, false)
    }

    Component { id: frame; Rectangle { property Item inner; border.width: 2; color: "transparent" } }
    function test_wrap_keeps_spans() {
        var g = createTemporaryObject(gridComponent, test)
        var old = g.children[2]
        var wrapped = old.GridItem.wrap(function(child) {
            var f = frame.createObject(g, {inner: child})
            return f
        })
        verify(wrapped)
        compare(wrapped.GridItem.crossAxisCellCount, 2)
        compare(wrapped.GridItem.mainAxisCellCount, 1)
        compare(wrapped.inner, old)
    }

    Component {
        id: naturalGrid
        Grid {
            width: 300
            crossAxisCount: 3
            mainAxisSpacing: 10
            crossAxisSpacing: 10
            Rectangle { implicitHeight: 30; color: "gray" }
            Rectangle { GridItem.crossAxisCellCount: 2; implicitHeight: 50; color: "gray" }
        }
    }
    function test_natural_height_and_spacing() {
        var g = createTemporaryObject(naturalGrid, test)
        g.forceLayout()
        var c = g.children
        // pitch (300 + 10) / 3; the wide item goes beside the first, its own height kept.
        fuzzyCompare(c[1].x, 310 / 3, 1e-9)
        fuzzyCompare(c[1].width, 2 * 310 / 3 - 10, 1e-9)
        compare(c[1].height, 50)
        compare(g.implicitHeight, 50)
    }
}
