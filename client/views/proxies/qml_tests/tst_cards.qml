import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Proxies

// The card's faces: never tested (bolt), running (spinner), failed ("Timeout" in red),
// fast (green up to 599 ms), slow (amber from 600 ms); the pin of a URLTest group.
TestCase {
    id: test
    name: "ProxyCards"
    when: windowShown

    Component { id: windowComponent; ProxiesWindow {} }
    Component { id: cardComponent; ProxyCard { width: 200; height: 90 } }

    function init() { host.reset() }

    function test_delay_faces_data() {
        return [
            {tag: "untested", delay: undefined, face: "untested", text: ""},
            {tag: "running", delay: 0, face: "testing", text: ""},
            {tag: "failed", delay: -1, face: "failed", text: "Timeout"},
            {tag: "599", delay: 599, face: "fast", text: "599 ms"},
            {tag: "600", delay: 600, face: "slow", text: "600 ms"},
        ]
    }
    function test_delay_faces(data) {
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        var types = ["expand", "shrink", "min"]
        for (var i = 0; i < types.length; ++i) {
            var card = createTemporaryObject(cardComponent, win.contentItem,
                {proxyName: "Tokyo 01", proxyType: "Vmess", desc: "Vmess", cardType: types[i], delay: data.delay})
            var delay = win.find(card, "delay")
            compare(delay.face, data.face, types[i])
            compare(win.find(card, "testButton").visible, data.face === "untested", types[i])
            compare(win.find(card, "testing").visible, data.face === "testing", types[i])
            var text = win.find(card, "delayText")
            compare(text.visible, data.text !== "", types[i])
            if (data.text !== "") compare(text.text, data.text, types[i])
            if (data.face === "slow") compare(text.color, Qt.color("#c57f0a"), types[i])
            if (data.face === "fast") verify(text.color.g > text.color.r, types[i])
            if (data.face === "failed") verify(text.color.r > text.color.g, types[i])
        }
    }

    function test_name_lines() {
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        var longName = "A very long proxy name that never fits in one line of a narrow card at all"
        var min = createTemporaryObject(cardComponent, win.contentItem, {proxyName: longName, cardType: "min"})
        var expand = createTemporaryObject(cardComponent, win.contentItem, {proxyName: longName, cardType: "expand"})
        compare(win.find(min, "proxyName").maximumLineCount, 1)
        compare(win.find(expand, "proxyName").maximumLineCount, 2)
        verify(win.find(min, "proxyName").truncated)
    }

    function test_pinned_mark() {
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        var url = createTemporaryObject(cardComponent, win.contentItem, {groupType: "URLTest", pinned: true})
        verify(win.find(url, "pinnedMark").visible)
        url.pinned = false
        verify(!win.find(url, "pinnedMark").visible)
        var sel = createTemporaryObject(cardComponent, win.contentItem, {groupType: "Selector", pinned: true})
        verify(!win.find(sel, "pinnedMark").visible)
    }

    // A tap on a card of the shown group stores the choice at once; a tap on the bolt
    // stores 0 for the proxy before the core answers.
    function test_taps_reach_the_state() {
        host.setGroups(JSON.stringify([{name: "Proxy", type: "Selector", now: "a", all: [{name: "a", type: "Shadowsocks"}, {name: "b", type: "Shadowsocks"}]}]))
        var win = createTemporaryObject(windowComponent, test)
        tryVerify(function() { return win.active })
        var m = createTemporaryQmlObject("import Zup.Proxies; ProxiesModel {}", test)
        var card = createTemporaryObject(cardComponent, win.contentItem, {model: m, groupName: "Proxy", proxyName: "b"})
        mouseClick(card, 20, 10)
        tryVerify(function() {
            var g = m.groupInfo("Proxy")
            return g.selectedName === "b"
        })
        card.testDelay()
        var rows = createTemporaryQmlObject("import Zup.Proxies; GroupProxiesModel {}", test)
        rows.source = m
        rows.groupName = "Proxy"
        tryVerify(function() { return rows.data(rows.index(1, 0), Qt.UserRole + 4) === 0 })
    }
}
