import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Home
import Zup.Frame
import Zup.Dashboard

// Screenshots (<build>/screenshots/zup_dashboard_quick/) at two sizes, light and dark: the
// home page with the bottom bar and with the rail under the title bar, the dashboard with
// the default tiles and live charts, edit mode with its badges, the add sheet and each face
// of the start button; in dark also in Russian and simplified Chinese.
TestCase {
    id: test
    name: "Screens"
    when: windowShown

    Component {
        id: hostComponent
        ApplicationWindow {
            id: win
            visible: true
            property bool darkTheme: false
            property alias root: appRoot
            property alias home: homePage
            property alias dashState: fakeState
            Theme.dark: darkTheme
            Theme.seedColor: "#6750A4"
            Theme.variant: "tonalSpot"
            color: Theme.colors.surface
            DashboardState {
                id: fakeState
                dashboardWidgets: ["networkSpeed", "systemProxyButton", "tunButton", "outboundMode", "networkDetection",
                                   "trafficUsage", "intranetIp"]
                coreStatus: "connected"
                runTime: 12000
                localIp: "192.168.1.23"
                detection: ({isLoading: false, ipInfo: {ip: "203.0.113.7", countryCode: "jp"}})
                totalTraffic: ({up: 734003200, down: 3865470566})
                traffics: {
                    var out = []
                    for (var i = 0; i < 30; ++i) out.push({up: 20000 + 15000 * Math.sin(i / 3), down: 200000 + 150000 * Math.sin(i / 4 + 1)})
                    return out
                }
            }
            WindowHeaderContainer {
                id: frame
                anchors.fill: parent
                control: WindowControl { window: win }
                AppRoot {
                    id: appRoot
                    HomePage {
                        id: homePage
                        parent: appRoot.content
                        anchors.fill: parent
                        viewWidth: win.width
                        items: [
                            {label: "dashboard", icon: "space_dashboard"}, {label: "proxies", icon: "article", keep: true},
                            {label: "purchase", icon: "card_giftcard", keep: true}, {label: "userInfo", icon: "people", keep: true},
                            {label: "tools", icon: "settings", keep: true}
                        ]
                        pageProperties: ({dashboard: {dashState: fakeState}})
                        onPageSelected: function(label) { currentLabel = label }
                    }
                }
            }
            Component.onCompleted: requestActivate()
        }
    }

    // grabImage renders the window itself: no frame is awaited (waitForRendering waits out its
    // whole time-out where nothing changes), only the layout.
    function shoot(win, name) {
        waitForItemPolished(win.contentItem)
        wait(80)
        grabImage(win.contentItem).save(screens.path(name))
    }
    // A face of a switcher box (the status chip's, the start button's) that has come in and is
    // alone: the one it replaced has left.
    function faceSettled(face) {
        var holder = face && face.parent ? face.parent.parent : null
        return holder !== null && holder.a === 1 && holder.parent.children.length === 1
    }
    // The start button's face has come in and its play/pause sign has turned; with the chip
    // too where the bar shows it. A window made under load is still fading its first faces in.
    function settledStart(page, chip) {
        tryVerify(function() {
            var start = findChild(page, "startButton")
            if (!start || !faceSettled(start.current) || start.playPause !== (start.running ? 1 : 0)) return false
            return !chip || faceSettled(findChild(page, "coreConnected"))
        }, 10000, "the start button" + (chip ? " and the status chip" : "") + " settled")
    }
    function dashboardOf(win) {
        var page = null
        tryVerify(function() { page = findChild(win.home, "dashboardPage"); return page !== null })
        return page
    }

    // Tab goes through the navigation, the title bar, the bar's chip, the tiles and the start button.
    function test_tab_order() {
        var win = createTemporaryObject(hostComponent, test, {width: 1100, height: 760})
        tryVerify(function() { return win.active })
        dashboardOf(win)
        wait(300)
        var seen = {}
        for (var i = 0; i < 60; ++i) {
            keyClick(Qt.Key_Tab)
            var f = win.activeFocusItem
            if (f && f.objectName) seen[f.objectName] = true
        }
        var want = ["nav_dashboard", "nav_tools", "pinButton", "closeButton", "coreConnected", "editButton", "networkSpeedCard",
                    "startStopFace"]
        for (var k = 0; k < want.length; ++k) verify(seen[want[k]] === true, want[k] + " takes focus: " + Object.keys(seen))
    }

    // Both sizes light and dark, and dark in Russian and simplified Chinese at 400 and 1200 px,
    // the languages with the longest texts.
    function test_screens_data() {
        return [{tag: "480_light", w: 480, h: 860, dark: false}, {tag: "480_dark", w: 480, h: 860, dark: true},
                {tag: "1100_light", w: 1100, h: 760, dark: false}, {tag: "1100_dark", w: 1100, h: 760, dark: true},
                {tag: "ru_400_dark", w: 400, h: 860, dark: true, locale: "ru"},
                {tag: "ru_1200_dark", w: 1200, h: 760, dark: true, locale: "ru"},
                {tag: "zh_CN_400_dark", w: 400, h: 860, dark: true, locale: "zh_CN"},
                {tag: "zh_CN_1200_dark", w: 1200, h: 760, dark: true, locale: "zh_CN"}]
    }
    function cleanup() { Texts.locale = "en" }
    function test_screens(data) {
        if (data.locale) Texts.locale = data.locale
        var win = createTemporaryObject(hostComponent, test, {width: data.w, height: data.h, darkTheme: data.dark})
        tryVerify(function() { return win.active })
        var page = dashboardOf(win)
        wait(400)
        settledStart(page, true)
        shoot(win, "home_dashboard_" + data.tag)

        // Edit mode with its badges.
        mouseClick(findChild(page, "editButton"))
        tryVerify(function() { return page.superGrid !== null && findChild(page, "deleteBadge") !== null })
        wait(300)
        shoot(win, "edit_mode_" + data.tag)

        page.openAddSheet()
        tryVerify(function() { return findChild(win.contentItem.parent, "addTilesSheet") !== null || findChild(win.contentItem, "addTilesSheet") !== null })
        wait(900)
        shoot(win, "add_sheet_" + data.tag)
        var sheet = findChild(win.contentItem.parent, "addTilesSheet") || findChild(win.contentItem, "addTilesSheet")
        sheet.sheet.close(undefined)
        tryVerify(function() { return findChild(win.contentItem.parent, "addTilesSheet") === null && findChild(win.contentItem, "addTilesSheet") === null })
        keyClick(Qt.Key_Escape)
        tryCompare(page, "editing", false)
        wait(300)

        // Each face of the start button.
        var faces = [
            {name: "start", fc: {stage: "ready"}, run: null},
            {name: "stop", fc: {stage: "ready"}, run: 5000},
            {name: "login", fc: {stage: "unauthenticated"}, run: null},
            {name: "expired", fc: {stage: "syncing", errorKind: "subscriptionInvalid"}, run: null},
            {name: "error", fc: {stage: "syncing", errorKind: "networkTransient", hasError: true, failureCount: 1}, run: null},
            {name: "progress", fc: {stage: "syncing", phase: "profile"}, run: null}
        ]
        for (var i = 0; i < faces.length; ++i) {
            win.dashState.runTime = faces[i].run
            win.dashState.firstConnect = faces[i].fc
            wait(400)
            settledStart(page, false)
            shoot(win, "start_button_" + faces[i].name + "_" + data.tag)
        }
        win.dashState.firstConnect = {stage: "ready"}

        // Another page of the navigation.
        mouseClick(findChild(win.home, "nav_tools"))
        wait(450)
        shoot(win, "home_tools_" + data.tag)
    }
}
