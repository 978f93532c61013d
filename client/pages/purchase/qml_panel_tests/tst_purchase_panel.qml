import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Purchase

// The plan list, plan purchase and recharge card pages over their real view models against
// the fake panel: signed out nothing is asked of the panel; a plan is chosen, a coupon
// applied and dropped, and "Buy now" opens the payment page; a recharge code is redeemed and
// a gift card previewed and redeemed.
TestCase {
    id: test
    name: "PurchasePanel"
    when: windowShown

    Component { id: hostComponent; PurchaseHost {} }
    Component { id: planList; PlanListPage {} }
    Component { id: rechargePage; RechargeCardPage {} }

    readonly property string plans: JSON.stringify([
        { id: 3, name: "Pro <b>x</b>", sell: true, show: true, sort: 2, transfer_enable: 100, device_limit: 3,
          month_price: 1500, year_price: 10000 },
        { id: 4, name: "Monthly", sell: true, show: true, sort: 1, transfer_enable: 50, month_price: 990 },
    ])

    function open(component, props) {
        var p = props || {}
        p.page = component
        var win = createTemporaryObject(hostComponent, test, p)
        verify(win)
        tryVerify(function() { return win.current !== null && win.root.navigator.busy === false }, 10000)
        return win
    }
    function shot(win, name) {
        waitForRendering(win.contentItem)
        grabImage(win.contentItem).save(screens.path(name))
    }
    function card(win, i) {
        var c = null
        tryVerify(function() { c = findChild(findChild(win.current, "planGrid"), "planCard_" + i); return c !== null }, 10000)
        return c
    }
    function openPlan(win, i) {
        mouseClick(card(win, i))
        tryVerify(function() { return win.current && win.current.objectName === "planPurchasePage" && !win.root.navigator.busy }, 10000)
        return win.current
    }
    function cleanup() { bench.signOut() }

    function test_signedOutAsksNothing() {
        bench.setPlans(plans)
        var fetches = bench.count("/api/v1/user/plan/fetch")
        var win = open(planList)
        var page = win.current
        tryCompare(findChild(page, "signInPrompt"), "visible", true, 10000)
        wait(300)
        compare(bench.count("/api/v1/user/plan/fetch"), fetches)
        compare(findChild(page, "plansMessage").visible, false)
        mouseClick(findChild(page, "signInButton"))
        compare(bench.lastNotice(), "Please sign in first")
        compare(win.current, page)
    }

    function test_choosePlanCouponAndBuy() {
        bench.signIn("buyer-1", 0)
        bench.setPlans(plans)
        bench.addCoupon("SAVE20", JSON.stringify({ type: 2, value: 20, name: "Twenty <i>off</i>" }))
        var fetches = bench.count("/api/v1/user/plan/fetch")
        var orderFetches = bench.count("/api/v1/user/order/fetch")
        var win = open(planList)
        var list = win.current
        tryCompare(findChild(list, "currentPlan"), "visible", true, 10000)
        compare(findChild(card(win, 0), "planName").text, "Monthly")
        compare(findChild(card(win, 1), "planName").text, "Pro <b>x</b>")
        compare(findChild(card(win, 1), "planName").textFormat, Text.PlainText)
        compare(bench.count("/api/v1/user/plan/fetch"), fetches + 1)
        shot(win, "panel_plan_list")

        // The monthly plan: nothing chosen, "Buy now" disabled, nothing sent.
        var monthly = openPlan(win, 0)
        compare(findChild(monthly, "buyNow").enabled, false)
        compare(findChild(monthly, "barPayable").text, "--")
        mouseClick(findChild(monthly, "buyNow"))
        compare(bench.count("/api/v1/user/order/fetch"), orderFetches)
        win.root.navigator.pop()
        tryVerify(function() { return win.current === list && !win.root.navigator.busy }, 10000)

        // The yearly plan: chosen at first; the coupon verified, then dropped by another period.
        var page = openPlan(win, 1)
        compare(findChild(page, "planName").text, "Pro <b>x</b>")
        compare(findChild(page, "barPayable").text, "¥100")
        mouseClick(findChild(page, "couponHeader"))
        var field = findChild(page, "couponField")
        tryCompare(findChild(page, "couponBody"), "opacity", 1, 10000)
        field.forceActiveFocus()
        tryCompare(field, "activeFocus", true, 10000)
        for (const c of "SAVE20") keyClick(c)
        mouseClick(findChild(page, "couponApply"))
        tryCompare(findChild(page, "couponApplied"), "visible", true, 10000)
        compare(findChild(page, "couponAppliedText").text, "Discount: Twenty <i>off</i>")
        compare(bench.lastNotice(), "Coupon applied: Twenty <i>off</i>")
        compare(findChild(page, "barPayable").text, "¥80")
        compare(findChild(page, "barSaved").text, "Saved ¥20")
        shot(win, "panel_plan_coupon")
        mouseClick(findChild(page, "period_month_price"))
        tryCompare(findChild(page, "couponApplied"), "visible", false, 10000)
        compare(findChild(page, "barPayable").text, "¥15")
        compare(field.text, "SAVE20")
        mouseClick(findChild(page, "period_year_price"))

        // Buy now: the order without the dropped coupon's code, then the payment page.
        mouseClick(findChild(page, "buyNow"))
        tryVerify(function() { return win.current && win.current.objectName === "purchasePaymentPage" }, 10000)
        var body = bench.lastBody("/api/v1/user/order/save")
        compare(body.period, "year_price")
        compare(body.coupon_code === undefined || body.coupon_code === null, true)
        compare(win.current.amount, 100)
        tryVerify(function() { return !win.root.navigator.busy }, 10000)
        compare(findChild(win.current, "nameText").text, "Plan purchase: Pro <b>x</b>")
        compare(findChild(win.current, "nameText").textFormat, Text.PlainText)
        shot(win, "panel_payment_page")
    }

    function test_processingOrderBlocksTheBuy() {
        bench.signIn("buyer-2", 0)
        bench.setPlans(plans)
        bench.addOrder(JSON.stringify({ trade_no: "busy", status: 1, type: 1 }))
        var saves = bench.count("/api/v1/user/order/save")
        var win = open(planList)
        var page = openPlan(win, 1)
        mouseClick(findChild(page, "buyNow"))
        var dialog = null
        tryVerify(function() { dialog = win.root.dialogs.topDialog(); return dialog !== null }, 10000)
        compare(dialog.objectName, "processingDialog")
        wait(200)
        shot(win, "panel_processing_dialog")
        mouseClick(findChild(dialog, "ok"))
        tryCompare(findChild(page, "buyNow"), "enabled", true, 10000)
        compare(bench.count("/api/v1/user/order/save"), saves)
        compare(win.current, page)
    }

    function test_rechargeAndGiftRedeemed() {
        bench.signIn("redeemer-1", 1000)
        bench.setCards(JSON.stringify({ enable: true, min: 500, max: 20000, daily_limit: 3, expire_days: 7 }),
                       JSON.stringify([{ code: "RCABCDEFGHJKMNPQRS", amount: 5000, status: "unused", expires_at: 0 }]))
        bench.addRechargeRedeem("RCZZZZZZZZZZZZZZZZ", JSON.stringify({ amount: 2050 }))
        bench.addGift("GIFT42",
                      JSON.stringify({ can_redeem: true, code_info: { template: { name: "Welcome", description: "For new users" } },
                                       reward_preview: { transfer_enable: 1610612736, expire_days: 7 } }),
                      JSON.stringify({ template_name: "Welcome", rewards: { transfer_enable: 429496730, balance: 100 } }))
        bench.serveSubscription(JSON.stringify({ plan_id: 3, token: "sub-9", expired_at: 0, u: 0, d: 0,
                                                 transfer_enable: 107374182400, plan: { id: 3, name: "Pro" } }))
        var win = open(rechargePage)
        var page = win.current
        tryCompare(page.model, "maxYuan", "200", 10000)
        tryVerify(function() { return findChild(page, "cardRow_0") !== null }, 10000)
        compare(findChild(page, "availableFunds").text, "Balance ¥10 · Commission ¥0")
        compare(findChild(findChild(page, "cardRow_0"), "cardValidUntil").text, "Valid until -")
        shot(win, "panel_recharge_page")

        var checks = bench.count("/api/v1/user/gift-card/check")
        var redeems = bench.count("/api/v1/user/gift-card/redeem")
        var code = findChild(page, "codeField")
        code.text = " rczzzzzzzzzzzzzzzz "
        mouseClick(findChild(page, "redeemButton"))
        tryVerify(function() { return bench.lastNotice() === "Redeemed — ¥20.5 added to your balance" }, 10000)
        compare(code.text, "")
        compare(bench.lastBody("/api/v1/user/recharge-card/redeem").code, "RCZZZZZZZZZZZZZZZZ")
        // Shaped like a recharge card code: never checked as a gift card.
        compare(bench.count("/api/v1/user/gift-card/check"), checks)

        code.text = "gift42"
        mouseClick(findChild(page, "redeemButton"))
        var dialog = null
        tryVerify(function() { dialog = win.root.dialogs.topDialog(); return dialog !== null }, 10000)
        compare(dialog.objectName, "giftPreviewDialog")
        compare(findChild(dialog, "giftTitle").text, "Welcome")
        compare(findChild(findChild(dialog, "giftLine_0"), "giftLineText").text, "Subscription +7 days")
        compare(findChild(findChild(dialog, "giftLine_1"), "giftLineText").text, "Traffic +2 GB")
        wait(200)
        shot(win, "panel_gift_preview")
        compare(bench.count("/api/v1/user/gift-card/check"), checks + 1)
        compare(bench.count("/api/v1/user/gift-card/redeem"), redeems)
        mouseClick(findChild(dialog, "previewConfirm"))
        tryVerify(function() { return bench.lastNotice().indexOf("Redeemed: ") === 0 }, 10000)
        compare(bench.lastNotice(), "Redeemed: Balance +¥1 · Traffic +0 GB")
        compare(bench.lastBody("/api/v1/user/gift-card/redeem").code, "GIFT42")
        compare(bench.profilesAdded(), 1)
        compare(code.text, "")
        tryCompare(findChild(page, "redeemButton"), "enabled", true, 10000)
    }
}
