import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Dashboard
import Zup.SuperGrid

// The dashboard: columns and spacing, which stored tiles show, edit mode with the editable
// grid (save on every change, drop without hover, delete, the add sheet), the status chip,
// the start button's faces and retry, the cards' texts and the shared memory value.
TestCase {
    id: test
    name: "Dashboard"
    when: windowShown

    Component {
        id: hostComponent
        ApplicationWindow {
            id: win
            width: 900
            height: 900
            visible: true
            property alias root: appRoot
            property alias page: dashboard
            property alias dashState: fakeState
            property var blocks: 0
            property var answers: []
            property var asked: []
            property int restarts: 0
            property var statusCalls: []
            property var pages: []
            Theme.seedColor: "#6750A4"
            Theme.variant: "tonalSpot"
            color: Theme.colors.surface
            Component.onCompleted: { test.blockHost = win; requestActivate() }
            DashboardState {
                id: fakeState
                dashboardWidgets: ["networkSpeed", "systemProxyButton", "tunButton", "outboundMode", "networkDetection",
                                   "trafficUsage", "intranetIp"]
                onShowMessage: function(message) {
                    win.asked = win.asked.concat([message])
                    return Promise.resolve(win.answers.length > 0 ? win.answers.shift() : false)
                }
                onRestartCore: function() { win.restarts++ }
                onUpdateStatus: function(on) { win.statusCalls = win.statusCalls.concat([on]) }
                onToPage: function(label) { win.pages = win.pages.concat([label]) }
            }
            AppRoot {
                id: appRoot
                DashboardPage {
                    id: dashboard
                    parent: appRoot.content
                    anchors.fill: parent
                    dashState: fakeState
                }
            }
        }
    }

    // The shell's back block, counted on the host of the test that runs.
    property var blockHost: null
    QtObject {
        id: fakeController
        function backBlock() { if (test.blockHost) test.blockHost.blocks++ }
        function unBackBlock() { if (test.blockHost) test.blockHost.blocks-- }
    }
    function initTestCase() { Ui.appController = fakeController }
    function cleanupTestCase() { Ui.appController = null }

    function makeHost(w, h) {
        var win = createTemporaryObject(hostComponent, test, {width: w || 900, height: h || 900})
        tryVerify(function() { return win.active })
        waitForRendering(win.contentItem)
        return win
    }
    function tileNames(page) {
        var grid = findChild(page, "dashboardGrid")
        var out = []
        for (var i = 0; i < grid.children.length; ++i) {
            var c = grid.children[i]
            if (c.gridItem) out.push(c.gridItem.name)
        }
        return out
    }

    function test_columns_and_spacing() {
        var win = makeHost()
        var page = win.page
        var cases = [[560, 8], [561, 12], [1120, 16]]
        for (var i = 0; i < cases.length; ++i) {
            page.contentWidth = cases[i][0]
            compare(page.columns, cases[i][1], "width " + cases[i][0])
        }
        compare(page.spacing, 14)
        // The theme takes text scales up to 1.4 (2 gives 21 in the C++ rules' test).
        page.Theme.textScale = 1.4
        compare(page.spacing, 14 * 1.2)
    }

    function test_stored_tiles_unknown_and_unoffered() {
        var win = makeHost()
        var page = win.page
        compare(tileNames(page), ["networkSpeed", "systemProxyButton", "tunButton", "outboundMode", "networkDetection",
                                  "trafficUsage", "intranetIp"])
        // An unknown name gives the whole default list.
        win.dashState.dashboardWidgets = ["memoryInfo", "weather"]
        tryCompare(page, "shownNames", ["networkSpeed", "systemProxyButton", "tunButton", "outboundMode",
                                        "networkDetection", "trafficUsage", "intranetIp"])
        // vpnButton is stored but not shown here; entering edit mode saves what the grid holds.
        win.dashState.dashboardWidgets = ["memoryInfo", "vpnButton", "networkSpeed"]
        tryCompare(page, "shownNames", ["memoryInfo", "networkSpeed"])
        compare(win.dashState.dashboardWidgets, ["memoryInfo", "vpnButton", "networkSpeed"])
        mouseClick(findChild(page, "editButton"))
        tryVerify(function() { return page.superGrid !== null })
        tryCompare(win.dashState, "dashboardWidgets", ["memoryInfo", "networkSpeed"])
        // The add sheet never offers vpnButton.
        tryVerify(function() { return page.addable.length > 0 })
        verify(page.addable.every(function(g) { return g.name !== "vpnButton" }))
    }

    function test_edit_mode_holds_the_back_block_and_back_leaves_it() {
        var win = makeHost()
        var page = win.page
        mouseClick(findChild(page, "editButton"))
        tryCompare(win, "blocks", 1)
        keyClick(Qt.Key_Escape)
        tryCompare(page, "editing", false)
        tryCompare(win, "blocks", 0)
    }

    function test_add_sheet_empties_and_stays_open() {
        var win = makeHost()
        var page = win.page
        win.dashState.dashboardWidgets = ["networkSpeed", "outboundModeV2", "outboundMode", "trafficUsage",
                                          "networkDetection", "tunButton", "systemProxyButton", "intranetIp"]
        mouseClick(findChild(page, "editButton"))
        tryVerify(function() { return page.superGrid !== null })
        tryVerify(function() { return page.addable.length === 1 })
        var add = findChild(page, "addTileButton")
        verify(add.visible)
        mouseClick(add)
        var sheet = null
        tryVerify(function() { sheet = findChild(win.root.sheetLayer, "addTilesSheet") || findChild(win.contentItem, "addTilesSheet"); return sheet !== null })
        waitForRendering(win.contentItem)
        shoot(win, "add_sheet_one_left")
        var badge = null
        tryVerify(function() { badge = findChild(sheet, "addBadge"); return badge !== null && badge.visible })
        mouseClick(badge)
        tryVerify(function() { return win.dashState.dashboardWidgets.length === 9 })
        compare(win.dashState.dashboardWidgets[8], "memoryInfo")
        tryVerify(function() { return page.addable.length === 0 })
        verify(!add.visible, "nothing left to add: no add button")
        // The sheet is still open, and empty.
        verify(findChild(win.root.sheetLayer, "addTilesSheet") !== null || findChild(win.contentItem, "addTilesSheet") !== null)
        compare(findChild(sheet, "addBadge"), null)
    }

    function test_grid_drop_without_hover_and_delete_last() {
        var win = makeHost()
        var page = win.page
        win.dashState.dashboardWidgets = ["intranetIp", "memoryInfo"]
        mouseClick(findChild(page, "editButton"))
        tryVerify(function() { return page.superGrid !== null })
        var grid = page.superGrid
        var updates = 0
        grid.updated.connect(function() { updates++ })
        var done = false
        grid.isTransformCompleter().then(function(v) { done = v })
        // Before any drop the completer is done at once.
        tryVerify(function() { return done === true })
        // Drag the first tile a little and let go inside its own place: no hover, same list.
        var cell = findChild(grid, "superCell_intranetIp")
        mousePress(cell, 20, 20)
        mouseMove(cell, 40, 30)
        mouseMove(cell, 50, 35)
        verify(grid.draggedIndex === 0)
        mouseRelease(cell, 50, 35)
        verify(grid.animating, "the dropped tile flies to its slot")
        tryCompare(grid, "animating", false, 5000)
        compare(updates, 1)
        compare(grid.latest.map(function(g) { return g.name }), ["intranetIp", "memoryInfo"])
        // Delete both: the last one leaves an empty grid and tells the owner.
        var badge = findChild(findChild(grid, "superCell_memoryInfo"), "deleteBadge")
        mouseClick(badge)
        tryCompare(grid, "length", 1, 3000)
        badge = findChild(findChild(grid, "superCell_intranetIp"), "deleteBadge")
        mouseClick(badge)
        tryCompare(grid, "length", 0, 3000)
        tryVerify(function() { return win.dashState.dashboardWidgets.length === 0 })
        compare(updates, 3)
    }

    function test_grid_hover_reorders_then_drop_lands() {
        var win = makeHost()
        var page = win.page
        win.dashState.dashboardWidgets = ["intranetIp", "memoryInfo", "networkDetection"]
        mouseClick(findChild(page, "editButton"))
        tryVerify(function() { return page.superGrid !== null })
        var grid = page.superGrid
        var first = findChild(grid, "superCell_intranetIp")
        var second = findChild(grid, "superCell_memoryInfo")
        tryVerify(function() { return second.x > first.x + first.width })
        var target = second.mapToItem(first, second.width / 2, second.height / 2)
        mousePress(first, 20, 20)
        mouseMove(first, 30, 25)
        mouseMove(first, target.x, target.y)
        // 300 ms after the entry the others glide; the dragged tile's target is the second place.
        tryCompare(grid, "_target", 1, 3000)
        mouseRelease(first, target.x, target.y)
        tryCompare(grid, "animating", false, 5000)
        compare(grid.latest.map(function(g) { return g.name }), ["memoryInfo", "intranetIp", "networkDetection"])
        tryCompare(win.dashState, "dashboardWidgets", ["memoryInfo", "intranetIp", "networkDetection"])
    }

    function test_status_chip_asks_before_restarting() {
        var win = makeHost()
        var page = win.page
        var chip = findChild(page, "coreStatusChip")
        win.dashState.coreStatus = "connecting"
        tryVerify(function() { return findChild(chip, "coreConnecting") !== null })
        chip.tap()
        wait(0)
        compare(win.asked.length, 0)
        win.dashState.coreStatus = "disconnected"
        win.answers = [false]
        chip.tap()
        tryVerify(function() { return win.asked.length === 1 })
        compare(win.asked[0], Texts.get("restartCoreTip"))
        compare(win.restarts, 0)
        win.dashState.coreStatus = "connected"
        win.answers = [true]
        chip.tap()
        tryCompare(win, "restarts", 1)
        compare(win.asked[1], Texts.get("forceRestartCoreTip"))
    }

    // In a window too short for the grid the start button floats over the page: no tile may
    // show under it, at the top of the scroll or at its end, narrow or wide.
    function test_start_button_covers_no_tile() {
        var sizes = [[500, 560], [420, 700], [900, 520]]
        for (var s = 0; s < sizes.length; ++s) {
            var win = makeHost(sizes[s][0], sizes[s][1])
            var page = win.page
            var button = findChild(win.contentItem, "startButton")
            var grid = findChild(page, "dashboardGrid")
            verify(button !== null && grid !== null)
            var scroll = page.flickable
            tryVerify(function() { return scroll.contentHeight > scroll.height }, 5000,
                      "the grid is longer than the view at " + sizes[s])
            var b = button.mapToItem(win.contentItem, 0, 0, button.width, button.height)
            var view = scroll.mapToItem(win.contentItem, 0, 0, scroll.width, scroll.height)
            var ends = [0, scroll.contentHeight - scroll.height]
            for (var e = 0; e < ends.length; ++e) {
                scroll.contentY = ends[e]
                waitForRendering(win.contentItem)
                for (var i = 0; i < grid.children.length; ++i) {
                    var tile = grid.children[i]
                    if (!tile.gridItem) continue
                    var r = tile.mapToItem(win.contentItem, 0, 0, tile.width, tile.height)
                    // The part of the tile the view shows.
                    var top = Math.max(r.y, view.y), bottom = Math.min(r.y + r.height, view.y + view.height)
                    var left = Math.max(r.x, view.x), right = Math.min(r.x + r.width, view.x + view.width)
                    var covered = bottom > b.y && top < b.y + b.height && right > b.x && left < b.x + b.width
                                  && bottom > top && right > left
                    verify(!covered, tile.gridItem.name + " under the start button at " + sizes[s] + ", scroll "
                           + ends[e] + " (tile " + JSON.stringify(r) + ", button " + JSON.stringify(b) + ")")
                }
            }
        }
    }

    function test_start_button_faces_and_retry() {
        var win = makeHost()
        var page = win.page
        var button = findChild(win.contentItem, "startButton")
        verify(button !== null)
        win.dashState.firstConnect = {stage: "ready"}
        tryCompare(button, "faceKey", "ready-false")
        var face = null
        tryVerify(function() { face = findChild(button, "startStopFace"); return face !== null })
        compare(face.label, "Start")
        mouseClick(face)
        compare(win.statusCalls, [true])
        win.dashState.runTime = 1000
        tryCompare(button, "faceKey", "ready-true")
        tryCompare(button, "playPause", 1)
        win.dashState.firstConnect = {stage: "unauthenticated", errorKind: "authInvalid"}
        tryCompare(button, "faceKey", "login")
        tryVerify(function() { face = findChild(button, "loginFace"); return face !== null && face.opacity > 0.9 })
        mouseClick(face)
        compare(win.pages, ["userInfo"])
        // The retry: a second tap while it runs does nothing; the spinner shows until it ends.
        var retries = 0
        var finish = null
        win.dashState.onRetry = function() { retries++; return new Promise(function(resolve) { finish = resolve }) }
        win.dashState.firstConnect = {stage: "syncing", errorKind: "networkTransient", hasError: true, failureCount: 1}
        tryCompare(button, "faceKey", "err-networkTransient-1")
        tryVerify(function() { face = findChild(button, "errorFace"); return face !== null && face.opacity > 0.9 })
        compare(face.Accessible.description, Texts.get("startButtonErrorSemantics", [face.label]))
        mouseClick(face)
        verify(face.busy)
        mouseClick(face)
        compare(retries, 1)
        finish()
        tryCompare(face, "busy", false)
    }

    function test_cards_show_their_texts() {
        var win = makeHost()
        var page = win.page
        win.dashState.traffics = [{up: 1536, down: 0}]
        win.dashState.totalTraffic = {up: 1024, down: 1023}
        win.dashState.localIp = ""
        win.dashState.detection = {isLoading: true, ipInfo: {ip: "203.0.113.7", countryCode: "us"}}
        waitForRendering(win.contentItem)
        compare(findChild(page, "speedText").text, "\u2191 1.5KB/s   \u2193 0B/s")
        compare(findChild(page, "speedChart").points.length, 3)
        compare(findChild(page, "upFigure").text, "1")
        compare(findChild(page, "upFigureUnit").text, "KB")
        compare(findChild(page, "downFigure").text, "1023")
        compare(findChild(page, "downFigureUnit").text, "B")
        compare(findChild(page, "ipText").text, "No network")
        // An address wins over the loading mark.
        verify(findChild(page, "detectionIp").visible)
        verify(!findChild(page, "detectionLoading").visible)
        compare(findChild(page, "flagText").text, "\uD83C\uDDFA\uD83C\uDDF8")
        win.dashState.detection = {isLoading: false, ipInfo: null}
        verify(findChild(page, "detectionTimeout").visible)
    }

    Component {
        id: twoMemoryCards
        Row {
            property alias a: a
            property alias b: b
            MemoryInfoCard { id: a; width: 200 }
            MemoryInfoCard { id: b; width: 200 }
        }
    }
    function test_memory_cards_share_one_value() {
        var win = makeHost()
        var row = createTemporaryObject(twoMemoryCards, win.contentItem)
        tryVerify(function() { return row.a.source.value > 0 })
        compare(row.a.source.value, row.b.source.value)
        compare(findChild(row.a, "memoryValue").text, findChild(row.b, "memoryValue").text)
    }

    function test_icon_buttons_have_names() {
        var win = makeHost()
        var page = win.page
        verify(findChild(page, "editButton").accessibleName.length > 0)
        mouseClick(findChild(page, "editButton"))
        tryVerify(function() { return findChild(page, "saveButton") !== null })
        verify(findChild(page, "saveButton").accessibleName.length > 0)
        verify(findChild(page, "addTileButton").accessibleName.length > 0)
        tryVerify(function() { return findChild(page, "deleteBadge") !== null })
        verify(findChild(page, "deleteBadge").Accessible.name.length > 0)
    }

    function shoot(win, name) {
        win.contentItem.update()
        waitForRendering(win.contentItem)
        wait(50)
        grabImage(win.contentItem).save(screens.path(name))
    }
}
