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

    function test_loadsPageAndDialog() {
        var win = createTemporaryObject(windowComponent, test)
        verify(win)
        win.root.push(pageComponent)
        tryCompare(win.root.navigator, "busy", false)
        verify(win.root.navigator.currentItem)
        var answer = "pending"
        win.root.showMessage("Hello").then(function(v) { answer = v })
        tryCompare(win.root.dialogs, "openCount", 1)
        win.root.dialogs.topDialog().close(true)
        tryCompare(win.root.dialogs, "openCount", 0)
        tryVerify(function() { return answer === true })
        if (Qt.application.arguments.length >= 0 && win.root.Window.window)
            grabImage(win.contentItem).save(screens.path("smoke_" + (Theme.effects ? "rhi" : "software")))
    }
}
