import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Input

// The segmented tab bar, the charts and the colour wheel as a user drives them.
TestCase {
    id: test
    name: "InputWidgets"
    when: windowShown

    Component { id: windowComponent; InputWindow {} }
    property var log: []

    Component {
        id: barPage
        Item {
            property alias bar: tabBar
            property alias before: beforeButton
            property string current: "rule"
            Button { id: beforeButton; text: "Before" }
            CommonTabBar {
                id: tabBar
                y: 60
                x: 20
                width: 302 + 16
                entries: [{value: "rule", text: "Rule"}, {value: "global", text: "Global"}, {value: "direct", text: "Direct"}]
                groupValue: parent.current
                thumbColor: "white"
                onValueChanged: function(v) { test.log.push(v) }
            }
        }
    }
    function openBar(props) {
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        var page = barPage.createObject(win.contentItem, props || {})
        log = []
        waitForRendering(page.bar)
        return {win: win, page: page, bar: page.bar, ctl: page.bar.control}
    }
    // The centre of display segment i in the bar's coordinates.
    function segmentX(bar, i) { return bar.padding.left + i * (bar.segmentWidth + 1) + bar.segmentWidth / 2 }

    function test_tap_reports_and_thumb_follows_the_caller() {
        var s = openBar()
        compare(s.bar.segmentWidth, 100)
        compare(s.ctl.highlightedIndex, 0)
        var segments = s.win.findAll(s.bar, "segment")
        var xs = segments.map(function(it) { return it.x })
        mouseClick(s.bar, segmentX(s.bar, 0), 14)
        compare(log, [], "the selected segment reports nothing")
        mouseClick(s.bar, segmentX(s.bar, 1), 14)
        compare(log, ["global"])
        compare(s.ctl.highlighted, "rule", "a tap does not move the thumb")
        var painted = s.ctl.paintCount
        s.page.current = "global"
        verify(s.ctl.animating)
        tryCompare(s.ctl, "animating", false, 3000)
        compare(s.ctl.thumbRect, Qt.rect(100, 0, 102, 28))
        verify(s.ctl.paintCount > painted + 1, "the thumb moved by repaints")
        compare(segments.map(function(it) { return it.x }), xs, "no segment moved")
        compare(segments[1].Accessible.selected, true)
        compare(segments[0].Accessible.selected, false)
    }

    function test_thumb_drag_reports_once() {
        var s = openBar()
        mousePress(s.bar, segmentX(s.bar, 0), 14)
        for (var k = 1; k <= 10; ++k) mouseMove(s.bar, segmentX(s.bar, 0) + k * 20, 14)
        verify(s.ctl.thumbDragging)
        compare(s.ctl.highlighted, "direct")
        compare(log, [], "nothing reported before the release")
        mouseRelease(s.bar, segmentX(s.bar, 2), 14)
        compare(log, ["direct"])
        tryCompare(s.ctl, "animating", false, 3000)
        compare(s.ctl.thumbScale, 1)
    }

    function test_press_dims_and_drag_out_restores() {
        var s = openBar()
        var segments = s.win.findAll(s.bar, "segment")
        mousePress(s.bar, segmentX(s.bar, 1), 14)
        compare(s.ctl.pressed, "global")
        mouseMove(s.bar, segmentX(s.bar, 1) + 10, 20)
        mouseMove(s.bar, segmentX(s.bar, 1) + 10, 140)
        compare(s.ctl.pressed, undefined, "more than 50 outside the bar")
        mouseRelease(s.bar, segmentX(s.bar, 1) + 10, 140)
        compare(log, [])
        verify(segments.length === 3)
    }

    function test_right_to_left() {
        var s = openBar()
        s.bar.LayoutMirroring.enabled = true
        compare(s.ctl.rightToLeft, true)
        compare(s.ctl.highlightedIndex, 2, "the first entry is at the right end")
        mouseClick(s.bar, segmentX(s.bar, 0), 14)
        compare(log, ["direct"])
    }

    function test_group_value_outside_the_keys() {
        var s = openBar({current: "none"})
        compare(s.ctl.highlightedIndex, -1)
        compare(s.ctl.thumbRect.width, 0, "no thumb")
        mouseClick(s.bar, segmentX(s.bar, 0), 14)
        compare(log, ["rule"])
    }

    function test_keyboard_and_focus() {
        var s = openBar()
        s.page.before.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(s.bar.activeFocus, "Tab reaches the bar")
        keyClick(Qt.Key_Left)
        compare(log, [], "nothing left of the first")
        keyClick(Qt.Key_Right)
        compare(log, ["global"])
        s.bar.disabledValues = ["global"]
        keyClick(Qt.Key_Right)
        compare(log, ["global", "direct"], "disabled values are skipped")
        mouseClick(s.bar, segmentX(s.bar, 1), 14)
        compare(log, ["global", "direct"], "a disabled segment reports nothing")
    }

    Component {
        id: chartsPage
        Item {
            property alias line: lineChart
            property alias donut: donutChart
            LineChart { id: lineChart; width: 240; height: 120; color: "#6750A4"; duration: 300 }
            DonutChart { id: donutChart; y: 130; width: 120; height: 120; duration: 300 }
        }
    }
    function test_charts_take_values_not_identity() {
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        var page = chartsPage.createObject(win.contentItem)
        var line = page.line, donut = page.donut
        line.points = [{x: 0, y: 0}, {x: 1, y: 2}, {x: 2, y: 1}]
        donut.segments = [{value: 10, color: "red"}, {value: 20, color: "blue"}]
        compare(line.running, false, "the first data show at once")
        tryVerify(function() { return line.paintCount > 0 && donut.paintCount > 0 })
        // A new list with the same values is not a new data set.
        line.points = [{x: 0, y: 0}, {x: 1, y: 2}, {x: 2, y: 1}]
        donut.segments = [{value: 10, color: "red"}, {value: 20, color: "blue"}]
        compare(line.running, false)
        compare(donut.running, false)
        // Other values glide over the duration on frame ticks.
        line.points = [{x: 0, y: 2}, {x: 1, y: 0}]
        donut.segments = [{value: 1000, color: "red"}, {value: 20, color: "blue"}]
        verify(line.running)
        verify(donut.running)
        var painted = line.paintCount
        tryCompare(line, "running", false, 3000)
        tryCompare(donut, "running", false, 3000)
        compare(line.progress, 1)
        verify(line.paintCount > painted + 1)
        // Zero duration: at once.
        line.duration = 0
        line.points = [{x: 0, y: 1}, {x: 1, y: 1}]
        compare(line.running, false)
        compare(line.progress, 1)
        compare(donut.strokeWidth, donut.Theme.ap(10))
    }

    Component {
        id: palettePage
        Item {
            property alias palette: wheel
            property alias notifier: note
            property alias before: beforeButton
            QtObject { id: note; property color value: Qt.hsva(0.5, 0.5, 0.5, 0) }
            Button { id: beforeButton; text: "Before" }
            Palette { id: wheel; y: 60; width: 250; height: 250; color: note }
        }
    }
    function openPalette() {
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        var page = palettePage.createObject(win.contentItem)
        waitForRendering(page.palette)
        return {win: win, page: page, wheel: page.palette, note: page.notifier}
    }

    function test_palette_presses_data() {
        return [
            {tag: "ring at 3 o'clock", x: 240, y: 125, hue: 0},
            {tag: "ring at 6 o'clock", x: 125, y: 240, hue: 0.25},
            {tag: "ring at 12 o'clock", x: 125, y: 10, hue: 0.75},
        ]
    }
    function test_palette_presses(data) {
        var s = openPalette()
        mouseClick(s.wheel, data.x, data.y)
        fuzzyCompare(s.note.value.hsvHue, data.hue, 0.01)
        fuzzyCompare(s.note.value.hsvSaturation, 0.5, 0.01)
        compare(s.note.value.a, 0, "the alpha it came in with")
    }

    function test_palette_gap_and_drags() {
        var s = openPalette()
        var before = s.note.value
        // The gap between the square's corner and the ring, then a drag onto the ring.
        mousePress(s.wheel, 125 + 70, 125 + 70)
        mouseMove(s.wheel, 240, 125)
        mouseRelease(s.wheel, 240, 125)
        compare(s.note.value, before, "a press in the gap changes nothing")
        mousePress(s.wheel, 250, 250)
        mouseMove(s.wheel, 125, 10)
        mouseRelease(s.wheel, 125, 10)
        compare(s.note.value, before, "outside the ring neither")
        // From the square onto the ring: saturation and value pinned, the hue kept.
        mousePress(s.wheel, 125, 125)
        mouseMove(s.wheel, 200, 125)
        mouseMove(s.wheel, 240, 125)
        mouseRelease(s.wheel, 240, 125)
        fuzzyCompare(s.note.value.hsvSaturation, 1, 0.01)
        fuzzyCompare(s.note.value.hsvHue, 0.5, 0.01)
        // From the ring into the square: the hue follows the angle.
        mousePress(s.wheel, 125, 240)
        mouseMove(s.wheel, 125, 200)
        mouseMove(s.wheel, 60, 125)
        mouseRelease(s.wheel, 60, 125)
        fuzzyCompare(s.note.value.hsvHue, 0.5, 0.01)
        fuzzyCompare(s.note.value.hsvSaturation, 1, 0.01)
        compare(s.note.value.a, 0)
        // The top-left corner of the square is white.
        var a = s.wheel.control.halfSide
        mouseClick(s.wheel, 125 - a + 1, 125 - a + 1)
        verify(s.note.value.hsvSaturation < 0.02 && s.note.value.hsvValue > 0.98)
    }

    function test_palette_takes_focus_and_ignores_keys() {
        var s = openPalette()
        s.page.before.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(s.wheel.activeFocus)
        var before = s.note.value
        keyClick(Qt.Key_Left)
        keyClick(Qt.Key_Up)
        compare(s.note.value, before)
        // The ring is painted once into its image, however often the hue changes.
        mouseClick(s.wheel, 240, 125)
        mouseClick(s.wheel, 125, 240)
        waitForRendering(s.wheel)
        compare(s.win.find(s.wheel, "track").ringBuilds, 1)
    }
}
