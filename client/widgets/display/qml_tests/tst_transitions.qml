import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Display

TestCase {
    id: test
    name: "Transitions"
    when: windowShown
    width: 400
    height: 400

    Component { id: labelComponent; Rectangle { implicitWidth: 80; implicitHeight: 20; color: "orange" } }
    Component { id: otherComponent; Rectangle { implicitWidth: 60; implicitHeight: 60; color: "red" } }

    Component {
        id: throughBox
        FadeThroughBox { width: 200; height: 100; sourceComponent: labelComponent }
    }
    Component {
        id: scaleBox
        FadeScaleBox { width: 200; height: 100; sourceComponent: labelComponent }
    }
    Component {
        id: rotationBox
        FadeRotationScaleBox { width: 200; height: 100; sourceComponent: labelComponent }
    }

    function test_same_key_updates_in_place() {
        var box = createTemporaryObject(throughBox, test, {key: "a"})
        var first = box.current
        verify(first)
        compare(first.a, 1, "the first child shows without a transition")
        box.key = "a"
        compare(box.current, first)
        compare(box.childCount, 1)
        box.key = "b"
        verify(box.current !== first)
        compare(box.childCount, 2, "the old child stays while it leaves")
        tryCompare(box, "childCount", 1)
        compare(box.current.a, 1)
    }

    function test_fade_scale_dips_below_40_percent() {
        var box = createTemporaryObject(scaleBox, test, {key: 1})
        box.key = 2
        var entering = box.current
        var lowest = 1
        var frames = 0
        var opacityInRange = true
        entering.scaleChanged.connect(function() {
            frames++
            lowest = Math.min(lowest, entering.scale)
            opacityInRange = opacityInRange && entering.opacity >= 0 && entering.opacity <= 1
        })
        tryVerify(function() { return entering.a === 1 }, 2000)
        // The entering curve is ease-in-back, which is below 0 early, so the scale
        // 0.4 + 0.6 a is below 0.4 there.
        compare(box.enterCurve, [0.6, -0.28, 0.735, 0.045])
        verify(Curves.transform("easeInBack", 0.1) < 0)
        if (frames >= 8) verify(lowest < 0.4, "lowest scale " + lowest + " in " + frames + " frames")
        verify(opacityInRange, "opacity stays clamped")
    }

    function test_fade_rotation_scale_turns_in() {
        var box = createTemporaryObject(rotationBox, test, {key: 1})
        box.key = 2
        var entering = box.current
        var seen = []
        entering.rotationChanged.connect(function() { seen.push(entering.rotation) })
        tryVerify(function() { return entering.a === 1 }, 2000)
        fuzzyCompare(entering.rotation, 360, 1e-6)
        verify(seen.length > 0 && seen[0] < 340, "starts near 0.8 turns: " + seen[0])
    }

    Component {
        id: crossSlide
        AnimatedCrossSlide {
            id: slide
            width: 200
            duration: 250
            property int firstTaps: 0
            first: Button {
                objectName: "firstButton"
                width: 200; height: 40; text: "first"
                onClicked: slide.firstTaps++
            }
            second: Rectangle {
                objectName: "secondBox"
                width: 200; height: 120
                color: "steelblue"
                Button { objectName: "secondButton"; text: "second"; focus: true }
            }
        }
    }

    function test_cross_slide_created_on_second() {
        var slide = createTemporaryObject(crossSlide, test, {crossState: "showSecond"})
        compare(slide.value, 1)
        compare(slide.sliding, false)
        compare(slide.height, 120)
        compare(slide.secondHolder.opacity, 1)
        compare(slide.firstHolder.visible, false)
    }

    function test_cross_slide_reverses_midway() {
        var slide = createTemporaryObject(crossSlide, test, {crossState: "showFirst"})
        compare(slide.height, 40)
        slide.crossState = "showSecond"
        tryVerify(function() { return slide.value > 0.3 && slide.value < 0.7 }, 2000)
        var at = slide.value
        slide.crossState = "showFirst"
        verify(Math.abs(slide.value - at) < 0.1, "continues from " + at + ", not from an end: " + slide.value)
        verify(slide.sliding)
        tryCompare(slide, "value", 0, 2000)
        tryCompare(slide, "height", 40, 2000)
        compare(slide.crossStateText("showFirst"), "CrossSlideState.showFirst")
    }

    function test_cross_slide_inactive_child_takes_no_input() {
        var slide = createTemporaryObject(crossSlide, test, {crossState: "showSecond"})
        var firstButton = findChild(slide, "firstButton")
        verify(firstButton)
        // Still in the tree, keeping its state, but out of reach.
        verify(firstButton.parent !== null)
        compare(slide.firstHolder.enabled, false)
        compare(slide.firstHolder.Accessible.ignored, true)
        mouseClick(slide, 20, 20)
        compare(slide.firstTaps, 0)
        var secondButton = findChild(slide, "secondButton")
        secondButton.forceActiveFocus()
        for (var i = 0; i < 4; ++i) {
            keyClick(Qt.Key_Tab)
            verify(!firstButton.activeFocus, "Tab reached the inactive child")
        }
    }

    Component {
        id: enterBox
        FadeScaleEnterBox { Rectangle { width: 50; height: 50; color: "green" } }
    }
    function test_enter_box_plays_once() {
        var box = createTemporaryObject(enterBox, test)
        tryCompare(box, "progress", 1, 2000)
    }
}
