import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.UpdaterTesting

// The update flow's message boxes as the window's dialog host shows them: the prompt with
// the release's texts escaped (markup in the notes shows as text), the mandatory prompt and
// the download failure; screenshots at two widths, light and dark.
TestCase {
    id: test
    name: "UpdatePrompts"
    when: windowShown

    Component { id: windowComponent; UpdateTestWindow {} }
    Component { id: driverComponent; UpdateProgressDriver {} }

    function findText(item) {
        if (!item) return null
        if (item.textFormat !== undefined && item.selectByMouse !== undefined && item.readOnly) return item
        for (var i = 0; i < item.children.length; ++i) {
            var found = findText(item.children[i])
            if (found) return found
        }
        return null
    }
    function find(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        for (var i = 0; i < item.children.length; ++i) {
            var found = find(item.children[i], name)
            if (found) return found
        }
        return null
    }
    function show(w, dark, body, options) {
        var win = createTemporaryObject(windowComponent, test, {width: w, height: 800, darkTheme: !!dark})
        tryVerify(function() { return win.active })
        win.root.showMessage(body, options)
        tryCompare(win.root.dialogs, "openCount", 1)
        var dialog = win.root.dialogs.topDialog()
        tryCompare(dialog.parent.parent, "opacity", 1)
        return [win, dialog]
    }
    function notes() {
        return "Faster start <b>bold?</b> & fixes\n- new proxy groups\n- <script>alert(1)</script>"
    }

    function test_notesShowAsText() {
        var driver = createTemporaryObject(driverComponent, test)
        var o = show(480, false, driver.promptBody("2.58.0 <i>x</i>", notes(), true, Theme.colors.error), {
            title: driver.text("discoverNewVersion"), confirmText: driver.text("updateNow"),
            cancelText: driver.text("redownloadInstall"), cancelable: false, dismissible: false})
        var text = findText(o[1])
        verify(text)
        var shown = text.getText(0, text.length)
        verify(shown.indexOf("2.58.0 <i>x</i> (20261201)") >= 0, shown)
        verify(shown.indexOf("<b>bold?</b> & fixes") >= 0, shown)
        verify(shown.indexOf("<script>alert(1)</script>") >= 0, shown)
        verify(shown.indexOf("This version is too old and must be updated to continue") >= 0, shown)
        compare(find(o[1], "cancel").text, "Re-download and install")
        compare(find(o[1], "confirm").text, "Update now")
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
        var driver = createTemporaryObject(driverComponent, test)
        var o = show(data.w, data.dark, driver.promptBody("2.58.0", notes(), false, "#b3261e"), {
            title: driver.text("discoverNewVersion"), confirmText: driver.text("updateNow"),
            cancelText: driver.text("updateLater")})
        shoot(o[0], "prompt_" + data.tag)
        var m = show(data.w, data.dark, driver.promptBody("2.58.0", notes(), true, Theme.colors.error), {
            title: driver.text("discoverNewVersion"), confirmText: driver.text("updateNow"),
            cancelText: driver.text("redownloadInstall"), cancelable: false, dismissible: false})
        shoot(m[0], "prompt_mandatory_" + data.tag)
        var f = show(data.w, data.dark, driver.text("updateFailedTip") + "\n" + driver.text("failReasonNetwork"), {
            title: driver.text("discoverNewVersion"), confirmText: driver.text("retry"),
            cancelText: driver.text("redownloadInstall")})
        shoot(f[0], "download_failed_" + data.tag)
    }
}
