import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Frame
import Zup.Home
import Zup.Account
import Zup.Support

// The unread dot on the rail's and the bottom bar's user-information icon and on the
// account page's support entry follows the unread notifier: a support answer the user has
// not seen shows it, signing out clears it; other destinations never show it.
TestCase {
    id: test
    name: "SupportBadges"
    when: windowShown
    // Drawn in the test's window, so the page's items are visible and take its keys.
    visible: true
    width: 400
    height: 400

    readonly property var items: [{label: "dashboard", icon: "space_dashboard"}, {label: "userInfo", icon: "people"}]

    Component {
        id: railComponent
        Column {
            property alias rail: railRepeater
            Repeater {
                id: railRepeater
                model: test.items
                RailDestination { label: modelData.label; iconName: modelData.icon }
            }
        }
    }
    Component { id: barComponent; BottomNavBar { width: 400; items: test.items } }
    Component { id: entryComponent; HelpEntry { width: 360; iconName: "support_agent"; title: "Online support"; badge: true; unread: SupportUnread.unread } }

    function dots(item) {
        var out = []
        function walk(it) {
            if (it.objectName === "unreadDot") out.push(it)
            for (var i = 0; i < it.children.length; ++i) walk(it.children[i])
        }
        walk(item)
        return out
    }
    function visibleDots(item) { return dots(item).filter(function(d) { return d.visible }).length }
    function cleanup() { bench.signOut() }

    function test_dotFollowsTheNotifier() {
        var rail = createTemporaryObject(railComponent, test)
        var bar = createTemporaryObject(barComponent, test, {y: 200})
        var entry = createTemporaryObject(entryComponent, test, {y: 300})
        verify(rail && bar && entry)
        compare(dots(rail).length, 2)
        compare(visibleDots(rail), 0)
        compare(visibleDots(bar), 0)
        compare(visibleDots(entry), 0)

        bench.signIn()
        var t = bench.addTicket("Help", bench.now() - 100, 0)
        bench.userMessage(t, "question", bench.now() - 90)
        bench.supportReply(t, "answer", bench.now() + 100000)
        bench.checkUnread()
        tryCompare(SupportUnread, "unread", true, 10000)
        compare(visibleDots(rail), 1)
        verify(findChild(rail.rail.itemAt(1), "unreadDot").visible)
        compare(findChild(rail.rail.itemAt(0), "unreadDot").visible, false)
        compare(visibleDots(bar), 1)
        verify(findChild(findChild(bar, "nav_userInfo"), "unreadDot").visible)
        compare(visibleDots(entry), 1)

        bench.signOut()
        tryCompare(SupportUnread, "unread", false, 10000)
        compare(visibleDots(rail), 0)
        compare(visibleDots(bar), 0)
        compare(visibleDots(entry), 0)
    }
}
