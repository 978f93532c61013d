import QtQuick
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
