import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Settings

TestCase {
    id: test
    name: "SettingsSmoke"
    when: windowShown
    Component { id: windowComponent; SettingsWindow {} }
    Component { id: toolsPage; ToolsPage {} }

    function test_toolsLoads() {
        SettingsStore.reset()
        var win = createTemporaryObject(windowComponent, test)
        win.root.push(toolsPage)
        tryCompare(win.root.navigator, "busy", false)
        verify(win.find(win.root.navigator.currentItem, "toolsList") !== null)
    }
}
