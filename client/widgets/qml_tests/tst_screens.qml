import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets

// Screenshots for a person to look at (<build>/screenshots/zup_widgets_quick/): the sample
// page normal and searching, a bottom sheet, a side sheet over the blurred page and a
// message dialog, at 480 x 800 and 1280 x 800, light and dark.
TestCase {
    id: test
    name: "Screens"
    when: windowShown

    Component { id: windowComponent; TestWindow {} }
    Component { id: pageComponent; SamplePage {} }
    Component {
        id: sheetContent
        AdaptiveSheetScaffold {
            title: "Proxy settings"
            Column {
                width: parent ? parent.width : 0
                padding: 16
                spacing: 8
                Repeater {
                    model: ["Tab", "List", "Expand"]
                    RadioButton { text: modelData; checked: index === 0 }
                }
                Switch { text: "Show delay" ; checked: true }
            }
        }
    }

    function shoot(win, name) {
        // two frames so animations and layouts settle
        waitForRendering(win.contentItem)
        wait(50)
        grabImage(win.contentItem.parent).save(screens.path(name))
    }
    function setup(data) {
        var win = createTemporaryObject(windowComponent, test, {width: data.w, height: 800, darkTheme: data.dark})
        tryVerify(function() { return win.active })
        win.root.push(pageComponent)
        tryCompare(win.root.navigator, "busy", false)
        return win
    }
    function test_screens_data() {
        var out = []
        var sizes = [480, 1280]
        for (var i = 0; i < sizes.length; ++i) {
            out.push({tag: sizes[i] + "_light", w: sizes[i], dark: false})
            out.push({tag: sizes[i] + "_dark", w: sizes[i], dark: true})
        }
        return out
    }
    function test_screens(data) {
        var win = setup(data)
        var page = win.root.navigator.currentItem
        shoot(win, "page_" + data.tag)

        page.searchState.onSearch("")
        page._update(function(s) { return Ui.copySearchState(s, {query: ""}) })
        tryVerify(function() { return page.searchField.activeFocus })
        keyClick("h"); keyClick("o")
        shoot(win, "page_searching_" + data.tag)
        page.handleExitSearching()

        var closed = false
        win.root._openBottom(sheetContent, false).then(function() { closed = true })
        wait(400)
        shoot(win, "bottom_sheet_" + data.tag)
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return closed })

        win.root._openSide(sheetContent, 360, true)
        tryVerify(function() { return win.root.sheetLayer.children.length === 1 && win.root.sheetLayer.children[0].progress === 1 })
        shoot(win, "side_sheet_" + data.tag)
        win.root.sheetLayer.children[0].close(undefined)
        tryCompare(win.root.sheetLayer.children, "length", 0)

        win.root.showMessage("Delete the profile <b>Office</b>? Its rules and scripts go with it.",
                             {title: "Delete profile"})
        tryCompare(win.root.dialogs, "openCount", 1)
        wait(300)
        shoot(win, "message_" + data.tag)
    }
}
