import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Display

TestCase {
    id: test
    name: "PopupMenu"
    when: windowShown

    Component { id: windowComponent; DisplayWindow {} }

    property var log: []
    function entries() {
        return [
            {label: "Refresh", icon: "refresh", onPressed: function() { test.log.push("refresh:" + test.menuOpenAtAction) }},
            {label: "Sort", icon: "sort", subItems: [
                {label: "By name", onPressed: function() { test.log.push("name") }},
                {label: "By delay", onPressed: function() { test.log.push("delay") }}]},
            {label: "Not available"}
        ]
    }
    property bool menuOpenAtAction: false

    Component {
        id: boxComponent
        CommonPopupBox {
            id: box
            width: 40; height: 40
            Rectangle { width: 40; height: 40; color: "gray" }
            popup: Component { CommonPopupMenu { items: test.entries() } }
        }
    }

    function openAt(win, x, y) {
        var box = createTemporaryObject(boxComponent, win.area, {x: x, y: y})
        box.open()
        tryVerify(function() { return box.popupItem && box.popupItem.opened }, 2000)
        return box
    }
    function menuOf(box) { return box.popupItem.contentItem.item }
    function makeWindow(w, h) {
        var win = createTemporaryObject(windowComponent, test, {width: w || 480, height: h || 800})
        tryVerify(function() { return win.active })
        return win
    }

    function test_placement_clamps() {
        var win = makeWindow()
        var box = Qt.createQmlObject("import Zup.Display; CommonPopupBox {}", test)
        // Hangs down-left from the wanted corner.
        compare(box.placement(300, 100, 200, 150, 480, 800), Qt.point(100, 100))
        // Right and bottom keep 16 from the edges, never above or left of the area.
        compare(box.placement(560, 700, 200, 150, 480, 800), Qt.point(264, 634))
        compare(box.placement(100, -20, 200, 150, 480, 800), Qt.point(0, 0))
        // Crossed bounds (wider or taller than the area less 16) give 0.
        compare(box.placement(300, 300, 470, 790, 480, 800), Qt.point(0, 0))
        box.destroy()
    }

    function test_menu_at_right_and_bottom_edges() {
        var win = makeWindow()
        var box = openAt(win, 440, 760)
        var p = box.popupItem
        tryCompare(p, "progress", 1, 2000)
        compare(p.x + p.width, win.width - 16)
        compare(p.y + p.height, win.height - 16)
        compare(p.transformOrigin, Popup.TopRight)
    }

    function test_entrance_overshoots_with_clamped_opacity() {
        var win = makeWindow()
        var box = createTemporaryObject(boxComponent, win.area, {x: 300, y: 100})
        box.open()
        var p = box.popupItem
        var maxScale = 0
        var maxOpacity = 0
        var frames = 0
        p.scaleChanged.connect(function() { frames++; maxScale = Math.max(maxScale, p.scale); maxOpacity = Math.max(maxOpacity, p.opacity) })
        tryCompare(p, "progress", 1, 2000)
        var curve = p.enter.animations[0].easing.bezierCurve
        compare(curve.length, 6)
        fuzzyCompare(curve[1], 0.885, 1e-6)
        fuzzyCompare(curve[3], 1.275, 1e-6)
        compare(p.enter.animations[0].duration, 250)
        // With enough frames the overshoot shows (a loaded machine may draw only a few).
        if (frames >= 8) verify(maxScale > 1, "ease-out-back overshoots: " + maxScale + " in " + frames + " frames")
        verify(maxOpacity <= 1, "opacity is clamped")
        compare(p.opacity, 1)
        // Placed from the anchor: the box's top-right moved 48 right and 8 up.
        compare(p.x + p.width, 300 + 40 + 48)
        compare(p.y, 100 - 8)
    }

    function test_disabled_entry_and_close_then_act() {
        var win = makeWindow()
        log = []
        var box = openAt(win, 100, 100)
        var menu = menuOf(box)
        var entry = menu.list.entryAt(2)
        compare(entry.enabled, false)
        // The entry's colour is on-surface at alpha 77.
        compare(Math.round(entry.tint.a * 255), 77)
        mouseClick(entry)
        compare(log.length, 0)
        verify(box.isOpen)

        test.menuOpenAtAction = true
        var refresh = menu.list.entryAt(0)
        // The action sees the menu already closing.
        box.popupItem.aboutToHide.connect(function() { test.menuOpenAtAction = false })
        mouseClick(refresh)
        compare(log, ["refresh:false"])
        tryCompare(box, "isOpen", false, 2000)
    }

    function test_sub_menu_and_back_then_reopen_on_main() {
        var win = makeWindow()
        log = []
        var box = openAt(win, 300, 100)
        var menu = menuOf(box)
        var sort = menu.list.entryAt(1)
        mouseClick(sort)
        verify(box.isOpen, "an entry with sub-items keeps the menu open")
        compare(menu.list.subMenuShown, true)
        tryCompare(menu.list.slide, "value", 1, 2000)
        var back = findChild(menu.list, "subMenuBack")
        mouseClick(back)
        compare(menu.list.subMenuShown, false)
        tryCompare(menu.list.slide, "value", 0, 2000)

        // Into the sub-menu again and choose there.
        mouseClick(sort)
        tryCompare(menu.list.slide, "value", 1, 2000)
        var sub = menu.list.subMenu
        var byDelay = sub.entryAt(1)
        mouseClick(byDelay)
        compare(log, ["delay"])
        tryCompare(box, "isOpen", false, 2000)

        // Each opening starts on the main list.
        box.open()
        tryVerify(function() { return box.popupItem && box.popupItem.opened }, 2000)
        compare(menuOf(box).list.subMenuShown, false)
        box.close()
        tryCompare(box, "isOpen", false, 2000)
    }

    function test_keyboard() {
        var win = makeWindow()
        log = []
        var box = openAt(win, 300, 100)
        var menu = menuOf(box)
        menu.list.focusFirst()
        keyClick(Qt.Key_Down)
        verify(menu.list.entryAt(1).activeFocus)
        keyClick(Qt.Key_Down)
        verify(menu.list.entryAt(1).activeFocus, "the disabled entry is skipped")
        keyClick(Qt.Key_Return)
        compare(menu.list.subMenuShown, true)
        tryVerify(function() { return menu.list.subMenu && menu.list.subMenu.entryAt(0).activeFocus }, 2000)
        keyClick(Qt.Key_Escape)
        compare(menu.list.subMenuShown, false)
        verify(box.isOpen, "Escape in a sub-menu goes back only")
        keyClick(Qt.Key_Escape)
        tryCompare(box, "isOpen", false, 2000)
    }

    function test_resize_while_open_follows_target() {
        var win = makeWindow(480, 800)
        var box = createTemporaryObject(boxComponent, win.area, {y: 100})
        box.anchors.right = win.area.right
        box.anchors.rightMargin = 200
        box.open()
        tryCompare(box.popupItem, "progress", 1, 2000)
        var before = box.popupItem.x
        win.width = 700
        tryVerify(function() { return Math.abs(box.popupItem.x - (before + 220)) < 0.5 }, 2000,
                  "moved with its target: " + box.popupItem.x)
    }
}
