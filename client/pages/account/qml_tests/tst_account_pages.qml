import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Account

// The account, FAQ and referral pages against the fake panel: the sign-in form while
// signed out, the account card, the top-up's errors, the sign-out dialog, the FAQ tiles, the
// referral page's retry state and its QR code; screenshots of each state.
TestCase {
    id: test
    name: "AccountPages"
    when: windowShown

    Component { id: hostComponent; AccountHost {} }
    Component { id: accountPage; AccountPage {} }
    Component { id: invitePage; InvitePage {} }
    Component { id: faqPage; FaqPage {} }

    readonly property string subscribe: '{"plan_id":3,"token":"sub-3","expired_at":0,"u":1717986918,"d":0,"transfer_enable":107374182400,"plan":{"id":3,"name":"Pro <b>plus</b>"}}'
    readonly property string info: '{"email":"alice@zup.io","balance":12345,"commission_balance":250,"auto_renewal":1,"remind_expire":0,"remind_traffic":1}'

    function find(root, name) { return findChild(root, name) }
    function shot(win, name) {
        waitForRendering(win.contentItem)
        grabImage(win.contentItem).save(screens.path(name))
    }
    function open(component, props) {
        var p = props || {}
        p.page = component
        var win = createTemporaryObject(hostComponent, test, p)
        verify(win)
        tryVerify(function() { return win.current !== null && win.root.navigator.busy === false })
        return win
    }
    function noticeOf(page) { return find(page, "pageNoticeText").text }

    function cleanup() { bench.signOut() }

    function test_signedOutShowsTheSignInForm() {
        var win = open(accountPage)
        var page = win.current
        tryCompare(page.model, "view", "signIn")
        tryVerify(function() { return find(page, "loginFragment") !== null })
        shot(win, "account_signed_out")
        var dark = open(accountPage, {darkTheme: true, width: 1100, height: 800})
        tryVerify(function() { return find(dark.current, "loginFragment") !== null })
        shot(dark, "account_signed_out_wide_dark")
    }

    // The sign-in form's two links open their pages on the window's stack, and each page's
    // back link returns to the form.
    function test_signInLinksOpenTheirPages_data() {
        return [
            { tag: "create account", link: "registerLink", page: "registerPage" },
            { tag: "forgot password", link: "forgotLink", page: "forgetPasswordPage" },
        ]
    }
    function test_signInLinksOpenTheirPages(data) {
        var win = open(accountPage)
        var page = win.current
        tryCompare(page.model, "view", "signIn")
        tryVerify(function() { return find(page, data.link) !== null })
        mouseClick(find(page, data.link))
        tryVerify(function() { return win.current !== page && win.current.objectName === data.page },
                  3000, "no " + data.page)
        tryCompare(win.root.navigator, "busy", false)
        compare(win.root.navigator.depth, 2)
        // The registration form shows once the panel's guest configuration has been asked.
        tryVerify(function() {
            var back = find(win.current, "backLink")
            if (!back || !back.visible) return false
            for (var p = back; p; p = p.parent) { if (!p.visible || p.opacity === 0) return false }
            return true
        }, 15000, "no back link on " + data.page)
        waitForRendering(win.contentItem)
        shot(win, "account_" + data.page)
        mouseClick(find(win.current, "backLink"))
        tryCompare(win.root.navigator, "depth", 1)
        compare(win.current, page)
    }

    function test_accountCardAndSettings() {
        bench.signIn("acc-1", info, subscribe)
        var win = open(accountPage)
        var page = win.current
        tryCompare(page.model, "view", "account")
        tryCompare(find(page, "accountScroller"), "opacity", 1, 3000)
        compare(find(page, "avatarLetter").text, "A")
        compare(find(page, "emailText").text, "alice@zup.io")
        compare(find(find(page, "planTag"), "tagText").text, "Plan: Pro <b>plus</b>")
        compare(find(find(page, "planTag"), "tagText").textFormat, Text.PlainText)
        compare(find(find(page, "expiryTag"), "tagText").text, "Validity: No expiry")
        compare(find(page, "balanceText").text, "¥123.45 / 2.5")
        compare(find(page, "trafficText").text, "2 GB / 100 GB")
        shot(win, "account_card")
        mouseClick(find(page, "accountHeader"))
        tryCompare(find(page, "settingsPanel"), "height", find(page, "settingsPanel").children[0].implicitHeight)
        compare(find(page, "switch_auto_renewal").checked, true)
        compare(find(page, "switch_remind_expire").checked, false)
        shot(win, "account_settings_open")

        // A refused change: the panel's message, the switch stays.
        bench.script("POST", "/api/v1/user/update", 200, '{"status":"fail","message":"Not <i>now</i>"}')
        var sw = find(page, "switch_remind_expire")
        mouseClick(sw)
        tryCompare(page.notices, "current", "Not <i>now</i>")
        tryCompare(sw, "enabled", true)
        compare(sw.checked, false)
        compare(bench.lastBody("/api/v1/user/update").remind_expire, 1)
        shot(win, "account_switch_refused")
        // An accepted one: the switch follows the information fetched after.
        mouseClick(sw)
        tryCompare(sw, "checked", true)

        var wide = open(accountPage, {darkTheme: true, width: 1100, height: 800})
        tryCompare(wide.current.model, "view", "account")
        tryCompare(find(wide.current, "accountScroller"), "opacity", 1, 3000)
        shot(wide, "account_card_wide_dark")
        var narrow = open(accountPage, {width: 340, height: 760})
        tryCompare(narrow.current.model, "view", "account")
        tryCompare(find(narrow.current, "accountScroller"), "opacity", 1, 3000)
        shot(narrow, "account_card_narrow")
    }

    function test_topUpErrorsAndOrder() {
        bench.signIn("acc-2", info, subscribe)
        var win = open(accountPage)
        var page = win.current
        tryCompare(page.model, "view", "account")
        tryCompare(find(page, "accountScroller"), "opacity", 1, 3000)
        mouseClick(find(page, "depositEntry"))
        var field = find(page, "depositAmount")
        tryCompare(field, "visible", true)
        var orders = bench.count("/api/v1/user/order/save")
        field.text = "9.99"
        mouseClick(find(page, "depositButton"))
        tryCompare(page.notices, "current", "Top-up amount must be at least 10 CNY")
        compare(bench.count("/api/v1/user/order/save"), orders)
        find(page, "accountScroller").contentY = 200
        shot(win, "account_topup_min_error")
        page.notices.next()
        field.text = "Infinity"
        mouseClick(find(page, "depositButton"))
        tryCompare(page.notices, "current", "Top-up failed, please try again later")
        compare(bench.count("/api/v1/user/order/save"), orders)
        shot(win, "account_topup_failed")
        page.notices.next()
        // A good amount: the order, then the payment page (its module's placeholder for now).
        field.text = " 10.29 "
        mouseClick(find(page, "depositButton"))
        tryVerify(function() { return bench.count("/api/v1/user/order/save") === orders + 1 })
        compare(bench.lastBody("/api/v1/user/order/save").deposit_amount, 1029)
        tryVerify(function() { return win.root.navigator.depth === 2 })
        compare(field.text, " 10.29 ")
    }

    function test_signOutDialog() {
        bench.signIn("acc-3", info, subscribe)
        bench.clearCalls()
        var win = open(accountPage, {darkTheme: true})
        var page = win.current
        tryCompare(page.model, "view", "account")
        var button = find(page, "logoutButton")
        var scroller = find(page, "accountScroller")
        tryCompare(scroller, "opacity", 1, 3000)
        scroller.contentY = Math.max(0, scroller.contentHeight - scroller.height)
        waitForRendering(win.contentItem)
        mouseClick(button)
        tryVerify(function() { return win.root.dialogs.topDialog() !== null })
        var dialog = win.root.dialogs.topDialog()
        compare(dialog.objectName, "logoutDialog")
        // The dialog's fade and scale end before the picture.
        wait(400)
        shot(win, "account_logout_dialog_dark")
        mouseClick(find(dialog, "logoutCancel"))
        tryCompare(win.root.dialogs, "openCount", 0)
        compare(bench.calls().length, 0)
        mouseClick(button)
        tryVerify(function() { return win.root.dialogs.topDialog() !== null })
        mouseClick(find(win.root.dialogs.topDialog(), "logoutConfirm"))
        tryCompare(page.model, "view", "signIn")
        tryVerify(function() { return bench.calls().length >= 2 }, 5000, JSON.stringify(bench.calls()))
        compare(bench.calls(), ["logout", "deleteSubscriptionProfiles"])
    }

    function test_faqTilesAndSupport() {
        bench.signIn("acc-4", info, subscribe)
        var win = open(accountPage)
        var page = win.current
        tryCompare(page.model, "view", "account")
        mouseClick(find(page, "faqEntry"))
        tryVerify(function() { return win.current && win.current.objectName === "faqPage" && !win.root.navigator.busy })
        var faq = win.current
        compare(faq.items.length, 9)
        compare(faq.items[2].question, "Do you offer refunds?")
        shot(win, "faq_folded")
        mouseClick(find(faq, "faqQuestion2"))
        tryVerify(function() { return find(faq, "faqQuestion6") !== null })
        mouseClick(find(faq, "faqQuestion6"))
        verify(faq.unfolded[2] && faq.unfolded[6])
        tryCompare(find(find(faq, "faqTile2"), "answerText"), "visible", true)
        var tile = find(faq, "faqTile2")
        tryVerify(function() { return tile.height > 100 })
        wait(300)
        shot(win, "faq_two_open")
        // Support, then back: the tiles are as they were.
        mouseClick(find(faq, "contactSupport"))
        tryVerify(function() { return win.current && win.current.objectName === "supportChatPage" && !win.root.navigator.busy })
        shot(win, "support_stand_in")
        mouseClick(find(win.current, "backButton"))
        tryVerify(function() { return win.current === faq && !win.root.navigator.busy })
        verify(faq.unfolded[2] && faq.unfolded[6] && !faq.unfolded[3])
        // A language switch rebuilds the items from the tables.
        var before = faq.items
        Texts.locale = "ja"
        verify(faq.items !== before)
        compare(faq.items[0].question, Texts.get("faqQ1"))
        Texts.locale = "en"
        var dark = open(faqPage, {darkTheme: true, width: 1000, height: 800})
        shot(dark, "faq_wide_dark")
    }

    function test_referralRetryAndContent() {
        bench.signIn("acc-5", info, subscribe)
        bench.script("GET", "/api/v1/user/invite/fetch", 500, '{"message":"down"}')
        var win = open(invitePage)
        var page = win.current
        tryCompare(page.model, "loadFailed", true)
        verify(find(page, "inviteFailed").visible)
        shot(win, "referral_retry")
        bench.setInviteData('{"codes":[{"user_id":1,"code":"Z&9#x","pv":0,"status":1,"created_at":1,"updated_at":2}],"stat":[3,12345,0,30,0]}')
        mouseClick(find(page, "retryButton"))
        tryCompare(page.model, "hasData", true)
        compare(page.model.code, "Z&9#x")
        compare(page.model.inviteLink.indexOf("/#/register?code=Z&9#x") > 0, true)
        tryVerify(function() { return find(page, "qrCode") !== null })
        var qr = find(page, "qrCode")
        compare(qr.width, 200)
        verify(qr.modules >= 21)
        compare(find(page, "invitedCount").text, "3")
        compare(find(page, "totalCommission").text, "¥123.45")
        shot(win, "referral_content")
        // Save: the file in the documents folder (USERPROFILE is unset here).
        mouseClick(find(page, "saveQrButton"))
        tryVerify(function() { return page.lastQrPath.length > 0 })
        compare(page.lastQrPath.indexOf(bench.documents() + "/qr_code_"), 0)
        tryCompare(page.notices, "current", "QR code saved to: " + page.lastQrPath)
        shot(win, "referral_qr_saved")
        page.notices.next()
        // Share through the (recording) share sheet.
        mouseClick(find(page, "shareQrButton"))
        tryVerify(function() { return bench.shared().length === 1 })
        verify(bench.shared()[0].indexOf("My invitation QR code|") === 0)
        // The invitation sheet.
        var scroller = find(page, "inviteScroller")
        scroller.contentY = scroller.contentHeight - scroller.height
        mouseClick(find(page, "referFriendButton"))
        tryVerify(function() { return find(win.root.sheetLayer, "invitationSheet") !== null || findChild(win.root, "invitationSheet") !== null })
        wait(400)
        shot(win, "referral_invitation_sheet")

        var dark = open(invitePage, {darkTheme: true, width: 1100, height: 900})
        tryCompare(dark.current.model, "hasData", true)
        shot(dark, "referral_wide_dark")
        var narrow = open(invitePage, {width: 340, height: 760})
        tryCompare(narrow.current.model, "hasData", true)
        shot(narrow, "referral_narrow")
    }
}
