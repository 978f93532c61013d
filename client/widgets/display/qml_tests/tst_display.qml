import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Display

TestCase {
    id: test
    name: "DisplayWidgets"
    when: windowShown

    Component { id: windowComponent; DisplayWindow {} }
    property var win: null
    function initTestCase() {
        win = windowComponent.createObject(test)
        tryVerify(function() { return win.active })
    }
    function cleanupTestCase() { win.destroy() }

    Component { id: indicatorComponent; LoadingIndicator { width: 400 } }
    function test_loading_indicator() {
        var l = createTemporaryObject(indicatorComponent, win.area, {loading: false, isMobile: true})
        compare(l.shown, false)
        compare(l.implicitHeight, 0)
        l.loading = true
        compare(l.shown, true)
        tryCompare(l.pill, "x", 14, 2000)
        compare(l.pill.height, 54)
        l.isMobile = false
        compare(l.shown, false)
    }

    Component { id: starComponent; StarShape { width: 32; height: 32; points: 5; color: "red" } }
    function test_star_repaints_only_on_change() {
        var s = createTemporaryObject(starComponent, win.area)
        tryVerify(function() { return s.paintCount > 0 })
        waitForRendering(s)
        var n = s.paintCount
        s.points = 5
        s.color = "red"
        waitForRendering(s)
        wait(50)
        compare(s.paintCount, n, "equal values do not repaint")
        s.points = 5.5
        tryVerify(function() { return s.paintCount > n })
    }

    Component {
        id: nullComponent
        NullStatus {
            width: 300; height: 600
            label: "No proxies here yet. Add a profile to get started with the proxies it lists."
            illustration: Component { ProxyEmptyIllustration {} }
        }
    }
    function test_null_status_wraps_centred() {
        var n = createTemporaryObject(nullComponent, win.area)
        verify(n.labelItem.lineCount > 1, "the long label wraps")
        compare(n.labelItem.horizontalAlignment, Text.AlignHCenter)
        compare(n.labelItem.font.weight, 700)
        verify(n.illustrationItem)
        tryCompare(n.illustrationItem.picture, "status", "ready")
    }

    Component { id: brokenIllustration; EmptyIllustration { assetName: ":/no/such/picture.svg"; points: 5 } }
    function test_illustration_error_icon() {
        var i = createTemporaryObject(brokenIllustration, win.area)
        tryCompare(i, "failed", true)
    }

    Component { id: targetIcon; CommonTargetIcon { size: 32 } }
    function test_target_icon_sources() {
        var png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=="
        var i = createTemporaryObject(targetIcon, win.area, {src: ""})
        compare(i.mode, "default")
        i.src = "data:image/png;base64," + png
        compare(i.mode, "data", "valid data never touches the cache")
        tryVerify(function() { return i.shown && i.shown.ready })
        i.src = "data:image/png;base64,@@not base64@@"
        compare(i.mode, "address", "invalid data is taken as an address")
        i.src = "file:///etc/hostname"
        compare(i.mode, "address")
        tryVerify(function() { return i.shown && i.shown.image && i.shown.image.status === "failed" })
        verify(i.shown.showsPlaceholder, "file: is refused: the placeholder stays")
    }

    Component { id: emojiComponent; EmojiText { font.pixelSize: 16 } }
    function test_emoji_text() {
        var e = createTemporaryObject(emojiComponent, win.area, {plainText: "plain"})
        compare(e.runs().length, 1)
        compare(e.runs()[0].emoji, false)
        compare(e.text, "plain")
        compare(e.textFormat, Text.PlainText)
        e.plainText = "🇯🇵🚀"
        compare(e.runs().length, 1)
        compare(e.runs()[0].emoji, true)
        compare(e.text, '<font face="Twemoji">🇯🇵🚀</font>')
        e.plainText = "Tokyo 🇯🇵 01"
        compare(e.runs().length, 3)
        compare(e.textFormat, Text.StyledText)
        // Markup and runs of spaces in an ASCII text stay text.
        e.plainText = "a <b>  b"
        compare(e.textFormat, Text.StyledText)
        compare(e.text, "a &lt;b&gt;  b")
        e.plainText = "a <b> & c"
        compare(e.textFormat, Text.PlainText)
        compare(e.text, "a <b> & c")
    }

    Component { id: tooltipComponent; TooltipText { text: "A long proxy group name"; font.pixelSize: 14 } }
    function test_tooltip_at_exact_width() {
        var t = createTemporaryObject(tooltipComponent, win.area)
        t.width = t.measuredWidth
        compare(t.hasTooltip, false, "exactly as wide as the text")
        t.width = t.measuredWidth - 1
        compare(t.hasTooltip, true)
    }

    Component { id: expandComponent; CommonExpandIcon {} }
    function test_expand_icon() {
        var e = createTemporaryObject(expandComponent, win.area, {expand: true})
        compare(e.turns, 0.5, "made expanded, it starts turned")
        compare(e.rotation, 180)
        e.expand = false
        verify(e.turns > 0)
        tryCompare(e, "turns", 0, 1000)
    }
    // Reused for another key, the arrow shows the new state at once, whichever of the key
    // and the state comes first; a later change of the same key turns again.
    function test_expand_icon_reused() {
        var e = createTemporaryObject(expandComponent, win.area, {expand: false, key: "a"})
        e.key = "b"
        e.expand = true
        compare(e.turns, 0.5)
        e.expand = false
        e.key = "c"
        compare(e.turns, 0)
        tryCompare(e, "_shownKey", "c")
        e.expand = true
        verify(e.turns < 0.5, "the same key's change turns")
        tryCompare(e, "turns", 0.5, 1000)
    }
}
