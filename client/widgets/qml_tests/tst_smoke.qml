import QtQuick
// The test window is made here, so its theme scope reaches the controls' style through this
// file's imports.
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets

// Loads the frame with a page and a dialog; under the software scene graph it must still
// load, with the effects off.
TestCase {
    id: test
    name: "Smoke"
    when: windowShown

    Component { id: windowComponent; TestWindow {} }
    Component { id: pageComponent; SamplePage {} }

    // The first visible text item under `item` that reads `text`, or null.
    function findText(item, text) {
        if (!item) return null
        if (item.visible !== false && item.text === text && item.hasOwnProperty("font")) return item
        var kids = item.children || []
        for (var i = 0; i < kids.length; ++i) {
            var found = findText(kids[i], text)
            if (found) return found
        }
        if (item.contentItem && item.contentItem !== item) return findText(item.contentItem, text)
        return null
    }

    // The relative luminance of a colour, for a contrast ratio.
    function luminance(c) {
        function lin(v) { return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
        return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b)
    }

    function test_highlightedLabelReadable_data() {
        return [{tag: "light", dark: false}, {tag: "dark", dark: true}]
    }
    // A highlighted button's label stands out from its fill in either scheme: the strongest
    // contrast over the label's box is that of text, not of a faint tint.
    function test_highlightedLabelReadable(data) {
        var win = createTemporaryObject(windowComponent, test, {width: 480, height: 800, darkTheme: data.dark})
        tryVerify(function() { return win.active })
        win.root.push(pageComponent)
        tryCompare(win.root.navigator, "busy", false)
        var save = findChild(win.root.navigator.currentItem, "save")
        verify(save && save.visible)
        // The scheme's change reaches the drawing a frame or two later.
        var at = save.mapToItem(win.contentItem, 0, 0)
        var shot = null, fill = null
        tryVerify(function() {
            shot = grabImage(win.contentItem)
            fill = shot.pixel(at.x + 3, at.y + save.height / 2)
            return Qt.colorEqual(fill, save.Theme.colors.primary)
        }, 5000, "the button is filled with the primary colour")
        var label = save.contentItem.mapToItem(win.contentItem, 0, 0)
        var lf = luminance(fill), best = 1
        for (var y = Math.ceil(label.y); y < label.y + save.contentItem.height; ++y) {
            for (var x = Math.ceil(label.x); x < label.x + save.contentItem.width; ++x) {
                var l = luminance(shot.pixel(x, y))
                best = Math.max(best, (Math.max(l, lf) + 0.05) / (Math.min(l, lf) + 0.05))
            }
        }
        verify(best >= 4.5, "the label's contrast with its fill " + fill + " is " + best.toFixed(2))
    }

    function test_loadsPageAndDialog() {
        var win = createTemporaryObject(windowComponent, test)
        verify(win)
        win.root.push(pageComponent)
        tryCompare(win.root.navigator, "busy", false)
        var page = win.root.navigator.currentItem
        verify(page)
        compare(page.title, "Sample page")
        // The page's body is laid out inside the window and drawn: the highlighted save button
        // shows the primary colour, not the window's surface behind it.
        var save = findChild(page, "save")
        verify(save && save.visible)
        var centre = save.mapToItem(win.contentItem, save.width / 2, save.height / 2)
        verify(centre.x > 0 && centre.x < win.width && centre.y > 0 && centre.y < win.height,
               "save button at " + centre.x + "," + centre.y)
        verify(findText(page, "Office"), "the profile rows are shown")
        var shot = grabImage(win.contentItem)
        // Beside the label, inside the button: its fill, not the page behind it (the style's
        // raised background draws nothing under the software scene graph).
        var edge = save.mapToItem(win.contentItem, 4, save.height / 2)
        verify(!Qt.colorEqual(shot.pixel(edge.x, edge.y), Theme.colors.surface),
               "the save button is not drawn: " + shot.pixel(edge.x, edge.y))
        // So is a button given a colour of its own, which the style draws through its layer
        // at any elevation.
        var coloured = findChild(page, "coloured")
        verify(coloured && coloured.visible)
        var side = coloured.mapToItem(win.contentItem, 4, coloured.height / 2)
        var beside = coloured.mapToItem(win.contentItem, -6, coloured.height / 2)
        verify(!Qt.colorEqual(shot.pixel(side.x, side.y), shot.pixel(beside.x, beside.y)),
               "the coloured button is not drawn: " + shot.pixel(side.x, side.y))
        // The switch's handle: the track's left end (unchecked) holds it.
        var lan = findChild(page, "allowLan")
        var knob = lan.indicator.mapToItem(win.contentItem, lan.indicator.height / 2, lan.indicator.height / 2)
        verify(!Qt.colorEqual(shot.pixel(knob.x, knob.y), shot.pixel(knob.x + lan.indicator.width / 2, knob.y)),
               "the switch's handle is not drawn")
        // A menu's card hides the page under it, also beside its entries' texts.
        var menu = findChild(page, "moreMenu")
        var row = findText(page, "Office")
        var at = row.mapToItem(page, 0, 0)
        menu.popup(page, 24, at.y)
        tryCompare(menu, "opened", true)
        var under = menu.contentItem.mapToItem(win.contentItem, 2, 12)
        var open = grabImage(win.contentItem)
        verify(!Qt.colorEqual(open.pixel(under.x, under.y), shot.pixel(under.x, under.y)),
               "the menu's card is not drawn: " + open.pixel(under.x, under.y))
        menu.close()
        tryCompare(menu, "visible", false)
        var answer = "pending"
        win.root.showMessage("Hello").then(function(v) { answer = v })
        tryCompare(win.root.dialogs, "openCount", 1)
        var dialog = win.root.dialogs.topDialog()
        tryVerify(function() { return findText(dialog, "Hello") !== null }, 5000, "the dialog shows its message")
        dialog.close(true)
        tryCompare(win.root.dialogs, "openCount", 0)
        tryVerify(function() { return answer === true })
        grabImage(win.contentItem).save(screens.path("smoke_" + (Theme.effects ? "rhi" : "software")))
    }
}
