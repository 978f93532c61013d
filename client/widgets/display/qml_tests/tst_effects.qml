import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Display

TestCase {
    id: test
    name: "Effects"
    when: windowShown

    Component { id: windowComponent; DisplayWindow {} }
    property var win: null
    function initTestCase() {
        win = windowComponent.createObject(test)
        tryVerify(function() { return win.active })
    }
    function cleanupTestCase() { win.destroy() }

    Component {
        id: maskComponent
        DisabledMask {
            width: 300; height: 60
            Slider { objectName: "slider"; width: 300; from: 0; to: 100; value: 10 }
        }
    }
    function test_mask_toggle_keeps_state_and_focus() {
        var m = createTemporaryObject(maskComponent, win.area)
        var slider = findChild(m, "slider")
        win.requestActivate()
        tryVerify(function() { return win.active })
        slider.forceActiveFocus()
        slider.value = 73
        m.disabled = true
        compare(m.container.layer.enabled, m.Theme.effects)
        compare(findChild(m, "slider"), slider, "the same slider")
        compare(slider.value, 73)
        verify(slider.activeFocus)
        m.disabled = false
        compare(slider.value, 73)
        verify(slider.activeFocus)
    }

    function test_mask_greys() {
        if (!win.Theme.effects) skip("the software scene graph draws no shader effects")
        var m = createTemporaryObject(maskComponent, win.area)
        var r = Qt.createQmlObject('import QtQuick; Rectangle { width: 40; height: 40; color: "#ff0000" }', m.container)
        m.disabled = true
        waitForRendering(m)
        var img = grabImage(m)
        var px = img.pixel(20, 20)
        // 0.2126 * 255 + 30 = 84 on every channel.
        verify(Math.abs(px.r * 255 - 84) <= 2 && Math.abs(px.g * 255 - 84) <= 2 && Math.abs(px.b * 255 - 84) <= 2,
               "grey " + px)
    }

    property int clicks: 0
    Component {
        id: activateComponent
        ActivateBox {
            width: 120; height: 48
            Button { objectName: "button"; width: 120; height: 48; text: "Go"; onClicked: test.clicks++ }
        }
    }
    function test_activate_box() {
        clicks = 0
        var a = createTemporaryObject(activateComponent, win.area, {active: false})
        var button = findChild(a, "button")
        mouseClick(a)
        compare(clicks, 0, "pointer input is blocked")
        compare(button.enabled, true, "not disabled, so the style keeps its colours")
        waitForRendering(a)
        var blocked = grabImage(a)
        a.active = true
        waitForRendering(a)
        var open = grabImage(a)
        // Drawn the same blocked or not: full colour.
        for (var x = 10; x < 110; x += 25) {
            verify(Qt.colorEqual(blocked.pixel(x, 24), open.pixel(x, 24)), "pixel " + x + ": " + blocked.pixel(x, 24) + " vs " + open.pixel(x, 24))
        }
        mouseClick(a)
        compare(clicks, 1)
    }

    Component { id: primaryBox; PrimaryColorBox { primaryColor: "#1b5e20"; Rectangle { objectName: "inside"; width: 10; height: 10 } } }
    function test_primary_color_box_is_a_scope() {
        var p = createTemporaryObject(primaryBox, win.area)
        var inside = findChild(p, "inside")
        verify(inside.Theme.isScope === false)
        verify(!Qt.colorEqual(inside.Theme.colors.primary, win.Theme.colors.primary))
        compare(inside.Theme.dark, win.Theme.dark)
    }

    Component { id: schemeBox; ColorSchemeBox {} }
    function test_color_scheme_box() {
        var none = createTemporaryObject(schemeBox, win.area, {primaryColor: null})
        compare(none.showsPipette, true)
        var some = createTemporaryObject(schemeBox, win.area, {primaryColor: "#b71c1c", isSelected: true})
        compare(some.showsPipette, false)
        verify(some.card.overlayItem, "selected shows the check mark")
        some.mosaic.forceLayout()
        compare(some.mosaic.children[0].width, 36)
        compare(some.mosaic.children[0].height, 72)
        compare(some.mosaic.children[2].y, 36)
    }

    property int longPresses: 0
    Component {
        id: effectComponent
        EffectGestureDetector {
            width: 100; height: 100
            onLongPress: function() { test.longPresses++ }
            Rectangle { width: 100; height: 100; color: "orange" }
        }
    }
    function test_effect_gesture() {
        longPresses = 0
        var e = createTemporaryObject(effectComponent, win.area)
        mouseClick(e)
        compare(e.pressScale, 1, "a tap never shrinks")
        mousePress(e)
        tryCompare(e, "pressScale", 0.95, 3000)
        compare(longPresses, 1)
        mouseRelease(e)
        compare(e.pressScale, 1)
    }

    Component {
        id: buttonThemes
        Column {
            CommonMinFilledButtonTheme {
                Row { Button { objectName: "filled"; text: "Apply" } Button { objectName: "flat"; flat: true; text: "Flat" } }
            }
            CommonMinIconButtonTheme {
                ToolButton { objectName: "tool"; icon.name: "edit"; text: "e" }
            }
        }
    }
    function test_button_themes() {
        var c = createTemporaryObject(buttonThemes, win.area)
        var filled = findChild(c, "filled")
        tryCompare(filled, "leftPadding", 8)
        compare(filled.topPadding, 0)
        compare(filled.topInset, 0)
        verify(findChild(c, "flat").leftPadding !== 8 || findChild(c, "flat").topPadding !== 0, "flat buttons are not filled")
        var tool = findChild(c, "tool")
        compare(tool.leftPadding, 4)
        compare(tool.icon.width, tool.Theme.ap(20))
    }
}
