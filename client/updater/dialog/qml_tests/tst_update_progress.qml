import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Updater
import Zup.UpdaterTesting

// The update progress dialog over the flow's real state holder: texts and bar per state,
// cancel that keeps the dialog open, the close after ready or failed, and screenshots
// (<build>/screenshots/zup_update_dialog_quick/) at two widths, light and dark.
TestCase {
    id: test
    name: "UpdateProgress"
    when: windowShown

    Component { id: windowComponent; UpdateTestWindow {} }
    Component { id: driverComponent; UpdateProgressDriver {} }
    Component { id: progressComponent; UpdateProgressDialog {} }

    function find(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        for (var i = 0; i < item.children.length; ++i) {
            var found = find(item.children[i], name)
            if (found) return found
        }
        return null
    }

    // Opens the dialog as the flow does (not dismissible); gives [window, driver, dialog, result holder].
    function open(w, dark) {
        var win = createTemporaryObject(windowComponent, test, {width: w, height: 800, darkTheme: !!dark})
        tryVerify(function() { return win.active })
        var driver = createTemporaryObject(driverComponent, test)
        var result = {value: "pending"}
        win.root.showCommonDialog(progressComponent, {dismissible: false, properties: {model: driver.model}})
            .then(function(v) { result.value = v })
        tryCompare(win.root.dialogs, "openCount", 1)
        var dialog = win.root.dialogs.topDialog()
        tryCompare(dialog.parent.parent, "opacity", 1)
        return [win, driver, dialog, result]
    }

    function test_states_data() {
        return [
            {tag: "idle", step: function(d) {}, status: "Preparing download\u2026", fill: -1},
            {tag: "downloading known", step: function(d) { d.downloading(512 * 1024, 2 * 1024 * 1024) },
             status: "512KB / 2MB", fill: 0.25},
            {tag: "downloading resumed", step: function(d) { d.downloading(3 * 1024 * 1024, 4 * 1024 * 1024) },
             status: "3MB / 4MB", fill: 0.75},
            {tag: "downloading unknown", step: function(d) { d.downloading(1536, 0) }, status: "1.5KB", fill: -1},
            {tag: "verifying", step: function(d) { d.verifying() }, status: "Verifying update package", fill: -1},
        ]
    }
    function test_states(data) {
        var o = open(480)
        var driver = o[1], dialog = o[2]
        data.step(driver)
        compare(dialog.title, "Downloading update")
        compare(find(dialog, "progressLabel").text, "2.58.0 (20261201)")
        compare(find(dialog, "progressStatus").text, data.status)
        compare(find(dialog, "cancel").text, "Cancel")
        var bar = find(dialog, "progressBar")
        compare(bar.width, 300)
        compare(bar.radius, 4)
        if (data.fill < 0) {
            verify(find(dialog, "progressRunner").visible)
            verify(!find(dialog, "progressFill").visible)
        } else {
            verify(find(dialog, "progressFill").visible)
            fuzzyCompare(find(dialog, "progressFill").width, 300 * data.fill, 0.5)
        }
    }

    function test_cancelKeepsTheDialogOpen() {
        var o = open(480)
        var win = o[0], driver = o[1], dialog = o[2], result = o[3]
        driver.downloading(1024, 4096)
        mouseClick(find(dialog, "cancel"))
        compare(driver.cancels, 1)
        mouseClick(win.contentItem, 5, 5)  // the barrier does not dismiss it either
        keyClick(Qt.Key_Escape)
        // A closing pop-up stops being "opened" at once, before its exit transition.
        verify(win.root.dialogs._open[0].opened)
        compare(win.root.dialogs.openCount, 1)
        compare(result.value, "pending")
        driver.failed()
        tryCompare(win.root.dialogs, "openCount", 0)
        tryVerify(function() { return result.value === true })
    }

    function test_closesItselfOnTheEnd_data() {
        return [
            {tag: "ready", end: function(d) { d.ready() }},
            {tag: "failed", end: function(d) { d.failed() }},
        ]
    }
    function test_closesItselfOnTheEnd(data) {
        var o = open(480)
        var win = o[0], driver = o[1], dialog = o[2], result = o[3]
        driver.verifying()
        data.end(driver)
        verify(dialog.closing)
        tryCompare(win.root.dialogs, "openCount", 0)
        tryVerify(function() { return result.value === true })
    }

    function shoot(win, name) {
        waitForRendering(win.contentItem)
        wait(50)
        grabImage(win.contentItem.parent).save(screens.path(name))
    }
    function cleanup() { Texts.locale = "en" }
    function test_screens_data() {
        var out = []
        var sizes = [480, 1280]
        for (var i = 0; i < sizes.length; ++i) {
            out.push({tag: sizes[i] + "_light", w: sizes[i], dark: false})
            out.push({tag: sizes[i] + "_dark", w: sizes[i], dark: true})
        }
        // The languages with the longest texts, light.
        var locales = ["ru", "zh_CN"]
        for (var l = 0; l < locales.length; ++l) {
            out.push({tag: locales[l] + "_400", w: 400, dark: false, locale: locales[l]})
            out.push({tag: locales[l] + "_1200", w: 1200, dark: false, locale: locales[l]})
        }
        return out
    }
    function test_screens(data) {
        if (data.locale) Texts.locale = data.locale
        var o = open(data.w, data.dark)
        var win = o[0], driver = o[1]
        driver.downloading(37 * 1024 * 1024 + 512 * 1024, 96 * 1024 * 1024)
        shoot(win, "progress_downloading_" + data.tag)
        driver.verifying()
        // The running bar halfway through its sweep.
        var runner = find(o[2], "progressRunner")
        tryVerify(function() { return runner.head > 0.2 && runner.head < 0.6 }, 5000)
        shoot(win, "progress_verifying_" + data.tag)
    }
}
