import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Display

TestCase {
    id: test
    name: "Cards"
    when: windowShown
    Theme.seedColor: "#6750A4"

    Component { id: windowComponent; DisplayWindow {} }
    property var win: null
    // Interactive cases run in a window of their own, where input and visibility are real.
    function initTestCase() {
        win = windowComponent.createObject(test)
        tryVerify(function() { return win.active })
    }
    function cleanupTestCase() { win.destroy() }

    function same(a, b) { return Qt.colorEqual(a, b) }
    function alpha(c, a) { return Qt.rgba(c.r, c.g, c.b, a / 255) }

    function test_colour_tables() {
        var c = test.Theme.colors
        var rows = [
            {type: "plain", sel: false, bg: c.surfaceContainerLow, fg: c.onSurfaceVariant},
            {type: "plain", sel: true, bg: c.secondaryContainer, fg: c.onSecondaryContainer},
            {type: "filled", sel: false, bg: c.surfaceContainerHigh, fg: c.onSurfaceVariant},
            {type: "filled", sel: true, bg: alpha(c.secondaryContainer, 204), fg: c.onSecondaryContainer},
        ]
        for (var i = 0; i < rows.length; ++i) {
            var r = rows[i]
            verify(same(CardStyle.background(c, r.type, r.sel), r.bg), r.type + " " + r.sel)
            verify(same(CardStyle.foreground(c, r.type, r.sel), r.fg), r.type + " " + r.sel)
        }
        var borders = [
            {sel: false, state: "hovered", want: alpha(c.primary, 153)},
            {sel: false, state: "focused", want: alpha(c.primary, 153)},
            {sel: false, state: "pressed", want: alpha(c.primary, 153)},
            {sel: false, state: "", want: c.surfaceContainerHighest},
            {sel: true, state: "hovered", want: alpha(c.primary, 204)},
            {sel: true, state: "", want: c.primary},
        ]
        for (var j = 0; j < borders.length; ++j) {
            var b = borders[j]
            verify(same(CardStyle.border(c, "plain", b.sel, b.state), b.want), b.sel + " " + b.state)
            compare(CardStyle.border(c, "filled", b.sel, b.state), null)
        }
        // Hovered is tested before focused, focused before pressed.
        compare(CardStyle.interaction(true, true, true), "hovered")
        compare(CardStyle.interaction(false, true, true), "focused")
        compare(CardStyle.interaction(false, false, true), "pressed")
        compare(CardStyle.interaction(false, false, false), "")
        compare(CardStyle.cardTypeText("filled"), "CommonCardType.filled")
        compare(CardStyle.chipTypeText("delete"), "ChipType.delete")
    }

    property int presses: 0
    Component {
        id: cardComponent
        CommonCard {
            width: 200; height: 120
            info: ({label: "Traffic", iconData: "swap_vert"})
            pressAction: function() { test.presses++ }
            selectedOverlay: Component { Rectangle { objectName: "overlay"; color: "#40000000" } }
            Text { text: "body" }
        }
    }

    function test_card_states_and_keys() {
        presses = 0
        var card = createTemporaryObject(cardComponent, win.area)
        compare(card.Accessible.name, "Traffic")
        compare(card.overlayItem, null, "no overlay while not selected")
        card.isSelected = true
        verify(card.overlayItem)
        compare(card.overlayItem.width, card.width)
        compare(card.overlayItem.height, card.height, "the overlay covers the header too")
        card.isSelected = false
        compare(card.overlayItem, null)

        var c = card.Theme.colors
        verify(same(card.background.border.color, c.surfaceContainerHighest))
        win.requestActivate()
        tryVerify(function() { return win.active })
        card.forceActiveFocus()
        tryCompare(card, "interaction", "focused")
        verify(same(card.background.border.color, alpha(c.primary, 153)))
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        compare(presses, 2)
        mouseClick(card)
        compare(presses, 3)
        compare(card.cornerRadius, 14)
        card.radius = 0
        compare(card.background.radius, 0)

        card.pressAction = null
        compare(card.enabled, false, "no action leaves the card disabled")
    }

    Component {
        id: headerComponent
        InfoHeader { width: 300; info: ({label: "Outbound mode", iconData: "route"}) }
    }
    Component { id: actionButton; ToolButton { text: "x" } }
    function test_info_header_padding() {
        var h = createTemporaryObject(headerComponent, win.area)
        compare(h.topPad, h.Theme.ap(16))
        compare(h.actionBox.visible, false)
        var a = actionButton.createObject(test)
        h.actions = [a]
        compare(h.topPad, h.Theme.ap(16) - h.Theme.ap(8))
        compare(h.bottomPad, h.Theme.ap(16) - h.Theme.ap(8))
        compare(h.actionBox.visible, true)
        compare(h.actionBox.implicitHeight, h.Theme.measure.titleSmallHeight + h.Theme.ap(16))
        a.destroy()
    }

    property int chipPresses: 0
    Component {
        id: chipComponent
        CommonChip { label: "netflix"; pressAction: function() { test.chipPresses++ } }
    }
    function test_chips() {
        chipPresses = 0
        var action = createTemporaryObject(chipComponent, win.area, {type: "action"})
        compare(action.Accessible.name, "netflix")
        win.requestActivate()
        tryVerify(function() { return win.active })
        action.forceActiveFocus()
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Space)
        compare(chipPresses, 2)
        var del = createTemporaryObject(chipComponent, win.area, {type: "delete"})
        compare(del.deleteButton.visible, true)
        mouseClick(del.deleteButton)
        compare(chipPresses, 3)
    }

    Component { id: subscriptionComponent; SubscriptionInfoView { width: 300 } }
    function test_subscription_view() {
        var v = createTemporaryObject(subscriptionComponent, win.area,
                                      {subscriptionInfo: {upload: 512, download: 1024, total: 1073741824, expire: 0}})
        compare(v.text, "1.5KB / 1GB · Long term effective")
        v.subscriptionInfo = {upload: 100, download: 100, total: 0, expire: 0}
        compare(v.shown, false)
        compare(v.implicitHeight, 0)
        v.subscriptionInfo = {upload: 3 * 1073741824, download: 0, total: 1073741824, expire: 0}
        compare(v.progress, 1)
        compare(v.text, "3GB / 1GB · Long term effective")
    }

    Component { id: settingCard; SettingTextCard { label: "Rule"; pressAction: function() {} } }
    function test_setting_card_accessible() {
        var s = createTemporaryObject(settingCard, win.area)
        compare(s.Accessible.name, "Rule")
        verify(s.activeFocusOnTab)
    }
}
