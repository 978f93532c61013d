import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Root

// The root shell under the window: notices one at a time in the top right corner, swiped
// away, the hover resuming frames, the navigation, the reminders; screenshots of the root
// with a notice shown (<build>/screenshots/zup_root_quick/) at two sizes, light and dark.
TestCase {
    id: test
    name: "Root"
    when: windowShown

    Component { id: windowComponent; RootWindow {} }
    Component { id: planComponent; PlanReminderDialog {} }

    function makeWindow(w, dark) {
        var win = createTemporaryObject(windowComponent, test, {width: w, height: 800, darkTheme: !!dark})
        tryVerify(function() { return win.active })
        tryCompare(win.shell.appRoot.navigator, "busy", false)
        return win
    }
    function noticeCard(win) { return win.shell.notice.card }
    function shoot(win, name) {
        // A still scene draws no frame by itself: ask for one, and wait for it.
        win.update()
        waitForRendering(win.contentItem)
        wait(50)
        grabImage(win.contentItem.parent).save(screens.path(name))
    }

    // A notice lives 3 s on the real clock; a loaded machine can take longer to settle and
    // draw it, so the picture counts only when the same notice still shows after the grab.
    function shootNotice(win, text, name) {
        for (var i = 0; i < 5; i++) {
            win.status.show(text)
            tryVerify(function() {
                return noticeCard(win) !== null && noticeCard(win).text.length > 0 && win.shell.notice.settled
            })
            var id = win.status.visibleId
            shoot(win, name)
            if (win.status.visibleId === id && win.shell.notice.settled) return
            tryVerify(function() { return win.status.visibleId === "" }, 5000)
        }
        fail("the notice did not stay shown for its screenshot")
    }

    function test_notices_in_order_swipe_and_place() {
        var win = makeWindow(480)
        win.status.show("Profile updated")
        win.status.show("Core restarted")
        tryVerify(function() { return noticeCard(win) && noticeCard(win).text === "Profile updated" })
        tryVerify(function() { return win.shell.notice.settled })
        var card = noticeCard(win)
        // Top right, 12 from the side, below the overlay offset and 8 more.
        var pos = card.mapToItem(win.contentItem, 0, 0)
        compare(Math.round(pos.x + card.width), 480 - 12)
        compare(Math.round(pos.y), 96 + 8)
        compare(card.width, 480 - 24)
        compare(findChild(card, "statusNoticeText").text, "Profile updated")
        verify(card.height >= 54)
        // A swipe cancels it and the next one shows at once.
        mouseDrag(card, card.width / 2, card.height / 2, card.width * 0.6, 0)
        tryVerify(function() { return noticeCard(win) && noticeCard(win).text === "Core restarted" })
        compare(win.status.visibleText, "Core restarted")
    }

    function test_wide_window_caps_the_card_at_500() {
        var win = makeWindow(1280)
        win.status.show("Wide")
        tryVerify(function() { return noticeCard(win) !== null && noticeCard(win).text === "Wide" })
        compare(noticeCard(win).width, 500)
    }

    function test_hover_resumes_frames() {
        var win = makeWindow(480)
        win.render.pause()
        verify(win.render.pausePending())
        mouseMove(win.shell, 200, 300)
        mouseMove(win.shell, 210, 310)
        tryVerify(function() { return !win.render.pausePending() })
        verify(!win.render.paused)
    }

    // The program's window makes the home page only after its first frame: nothing of the
    // page before it is asked for, the page once it is. (Here Zup.Home is not linked, so the
    // root's own page stands in once the load has failed, which it may do at once.)
    function test_home_page_waits_for_the_ask() {
        var win = createTemporaryObject(windowComponent, test, {width: 1280, height: 800, homeDeferred: true, homeReady: false})
        tryVerify(function() { return win.active })
        var home = win.shell.appRoot.navigator.currentItem
        verify(home !== null)
        waitForRendering(win.contentItem)
        var loader = findChild(home, "homeLoader")
        compare(loader.status, Loader.Null)
        compare(findChild(home, "nav_tools"), null, "the home page was made before it was asked for")
        win.homeReady = true
        compare(loader.asynchronous, true)
        tryVerify(function() { return loader.status !== Loader.Loading && loader.status !== Loader.Null }, 20000)
        tryVerify(function() { return findChild(home, "nav_tools") !== null }, 20000)
    }

    function test_navigation_switches_pages() {
        var win = makeWindow(1280)
        var home = win.shell.appRoot.navigator.currentItem
        var tools = findChild(home, "nav_tools")
        verify(tools !== null)
        mouseClick(tools)
        tryCompare(home, "currentLabel", "tools")
    }

    function test_screens_data() {
        return [{tag: "480_light", w: 480, dark: false}, {tag: "480_dark", w: 480, dark: true},
                {tag: "1280_light", w: 1280, dark: false}, {tag: "1280_dark", w: 1280, dark: true}]
    }
    function test_screens(data) {
        var win = makeWindow(data.w, data.dark)
        shootNotice(win, "Profile \"Work\" updated: 1,000 rules, 20 proxies. The next update runs in 20 minutes.",
                    "root_notice_" + data.tag)

        var closed = false
        win.shell.appRoot.showCommonDialog(planComponent, {properties: {
            narrow: data.w < 420,
            texts: {title: "Plan reminder", highlight: "Data pack running low", usage: "Used 9.0 GB / 10.0 GB",
                    expiry: "Expires: No expiry", later: "Later", buy: "Buy now",
                    advice: "Your data pack is running low. Buy a new plan in advance to avoid disconnection."}}})
            .then(function(v) { closed = true })
        wait(300)
        shoot(win, "plan_reminder_" + data.tag)
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return closed })
    }
}
