import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Purchase

// The plan purchase page over a fake model: the periods in their order with the yearly badge,
// the summary and bottom bar with and without a period, the coupon section, "Buy now", the
// two dialogs and the pushed payment page; screenshots narrow and wide, light and dark.
Item {
    id: root
    width: 420
    height: 860
    property bool darkTheme: false
    Theme.dark: darkTheme

    Component { id: fakeModel; FakePlanPurchase {} }
    Component { id: fakePayment; FakePaymentModel {} }
    Component { id: stackComponent; StackView { anchors.fill: parent } }

    TestCase {
        id: tc
        name: "PlanPurchase"
        when: windowShown

        readonly property var allPeriods: [
            { key: "month_price", labelKey: "periodMonth", priceTextKey: "planDetailPricePerMonth", yuan: "10.5", recommended: false },
            { key: "onetime_price", labelKey: "periodOnetime", priceTextKey: "", yuan: "99", recommended: false },
            { key: "quarter_price", labelKey: "periodQuarter", priceTextKey: "planDetailPricePerQuarter", yuan: "30", recommended: false },
            { key: "year_price", labelKey: "periodYear", priceTextKey: "planDetailPricePerYear", yuan: "100", recommended: true },
            { key: "three_year_price", labelKey: "periodThreeYear", priceTextKey: "planDetailPricePerThreeYears", yuan: "300", recommended: false },
        ]

        function pageWith(model) {
            const stack = createTemporaryObject(stackComponent, root)
            stack.push(Qt.resolvedUrl("../PlanPurchasePage.qml"), { model: model })
            tryVerify(function() { return stack.currentItem && stack.currentItem.objectName === "planPurchasePage" })
            tryCompare(stack, "busy", false)
            return stack
        }
        function shoot(name) {
            wait(50)
            grabImage(root).save(screens.path(name))
        }
        function init() { root.darkTheme = false; root.width = 420; root.height = 860 }

        function test_withoutAPeriod() {
            const model = createTemporaryObject(fakeModel, root, {
                planName: "Monthly <i>only</i>", transferEnable: 1.5, deviceLimit: -1,
                periods: [allPeriods[0]] })
            const page = pageWith(model).currentItem
            compare(findChild(page, "planName").text, "Monthly <i>only</i>")
            compare(findChild(page, "planName").textFormat, Text.PlainText)
            compare(findChild(page, "planTrafficDevice").text, "Traffic: 1.5 GB  |  Devices: Unlimited")
            compare(findChild(page, "buyNow").enabled, false)
            for (const name of ["summaryOrder", "summaryDiscount", "summaryPayable", "barPayable"])
                compare(findChild(page, name).text, "--", name)
            compare(findChild(page, "barHint").text, "Choose a billing period")
            compare(findChild(page, "barSaved").visible, false)
            mouseClick(findChild(page, "buyNow"))
            compare(model.purchases, 0)
            shoot("plan_purchase_no_period")
        }

        function test_periodsSummaryAndCoupon() {
            const model = createTemporaryObject(fakeModel, root, {
                periods: allPeriods, period: "year_price", orderText: "100", discountText: "20", payableText: "80",
                discountCents: 2000, hasCoupon: true, couponName: "<b>Twenty</b>", couponText: "SAVE20" })
            const page = pageWith(model).currentItem
            compare(findChild(page, "planTrafficDevice").text, "Traffic: 100.0 GB  |  Devices: 3 devices")
            // The options in the model's order, two per row, the yearly one marked.
            const grid = findChild(page, "periodGrid")
            compare(grid.columns, 2)
            const month = findChild(page, "period_month_price")
            const onetime = findChild(page, "period_onetime_price")
            const quarter = findChild(page, "period_quarter_price")
            compare(month.y, onetime.y)
            verify(month.x < onetime.x)
            verify(quarter.y > month.y)
            compare(findChild(month, "periodPrice").text, "¥10.5/mo")
            compare(findChild(onetime, "periodPrice").text, "¥99")
            compare(findChild(findChild(page, "period_three_year_price"), "periodPrice").text, "¥300/3 yr")
            compare(findChild(findChild(page, "period_year_price"), "recommendedBadge").visible, true)
            compare(findChild(month, "recommendedBadge").visible, false)
            compare(findChild(findChild(page, "period_year_price"), "periodLabel").text, "Yearly")

            compare(findChild(page, "buyNow").enabled, true)
            compare(findChild(page, "summaryOrder").text, "¥100")
            compare(findChild(page, "summaryDiscount").text, "¥20")
            compare(findChild(page, "summaryPayable").text, "¥80")
            compare(findChild(page, "barHint").text, "Amount payable")
            compare(findChild(page, "barPayable").text, "¥80")
            compare(findChild(page, "barSaved").visible, true)
            compare(findChild(page, "barSaved").text, "Saved ¥20")

            // The coupon section opens; the held coupon's name is plain text.
            compare(findChild(page, "couponBody").visible, false)
            mouseClick(findChild(page, "couponHeader"))
            tryCompare(findChild(page, "couponBody"), "opacity", 1)
            compare(findChild(page, "couponField").text, "SAVE20")
            compare(findChild(page, "couponApplied").visible, true)
            compare(findChild(page, "couponAppliedText").text, "Discount: <b>Twenty</b>")
            compare(findChild(page, "couponAppliedText").textFormat, Text.PlainText)
            shoot("plan_purchase_coupon")
            root.darkTheme = true
            root.width = 1000
            root.height = 760
            shoot("plan_purchase_coupon_wide_dark")

            const field = findChild(page, "couponField")
            field.forceActiveFocus()
            tryCompare(field, "activeFocus", true)
            field.selectAll()
            keyClick(Qt.Key_Delete)
            for (const c of "half") keyClick(c)
            compare(model.couponText, "half")
            mouseClick(findChild(page, "couponApply"))
            compare(model.verifies, 1)
            model.checking = true
            compare(findChild(page, "couponApply").text, "Checking...")
            compare(findChild(page, "couponApply").enabled, false)

            // Another period drops the coupon (the model's), the field keeps its text.
            mouseClick(month)
            compare(model.chosen, ["month_price"])
            compare(findChild(page, "couponApplied").visible, false)
            compare(field.text, "half")

            mouseClick(findChild(page, "buyNow"))
            compare(model.purchases, 1)
            model.busy = true
            compare(findChild(page, "buyNow").enabled, false)
            compare(findChild(page, "buyBusy").visible, true)
        }

        function test_dialogsAnswerTheModel() {
            const model = createTemporaryObject(fakeModel, root, { periods: allPeriods, period: "year_price" })
            const page = pageWith(model).currentItem
            const dialogs = findChild(page, "localDialogs")
            model.processingDialogRequested()
            tryVerify(function() { return dialogs.topDialog() !== null })
            const processing = dialogs.topDialog()
            compare(processing.objectName, "processingDialog")
            compare(processing.title, "An order is being set up")
            wait(200)
            mouseClick(findChild(processing, "ok"))
            tryCompare(model, "processingAnswers", 1)

            model.pendingDedicatedRequested()
            tryVerify(function() { return dialogs.topDialog() !== null && dialogs.topDialog().objectName === "pendingDedicatedDialog" })
            const pending = dialogs.topDialog()
            compare(pending.title, "Unpaid dedicated node order")
            wait(200)
            shoot("plan_purchase_pending_dedicated")
            mouseClick(findChild(pending, "cancelContinue"))
            tryCompare(model, "pendingAnswers", ["cancelContinue"])
            model.pendingDedicatedRequested()
            tryVerify(function() { return dialogs.topDialog() !== null })
            wait(200)
            mouseClick(findChild(dialogs.topDialog(), "cancel"))
            tryCompare(model, "pendingAnswers", ["cancelContinue", ""])
            model.pendingDedicatedRequested()
            tryVerify(function() { return dialogs.topDialog() !== null })
            wait(200)
            mouseClick(findChild(dialogs.topDialog(), "goPay"))
            tryCompare(model, "pendingAnswers", ["cancelContinue", "", "goPay"])
        }

        function test_paymentPageIsPushed() {
            const model = createTemporaryObject(fakeModel, root, { periods: allPeriods, period: "year_price" })
            const stack = pageWith(model)
            const page = stack.currentItem
            let made = null
            page.makePaymentModel = function(args) {
                made = createTemporaryObject(fakePayment, root, { tradeNo: args.tradeNo, amount: args.amount, name: args.name })
                return made
            }
            // Not awaited: nothing is reported back when it closes.
            model.openPayment("T7", 80, "Pro", "planDetailOrderDescription", "plan", -1, false)
            tryVerify(function() { return stack.currentItem && stack.currentItem.objectName === "purchasePaymentPage" })
            compare(stack.currentItem.nameKey, "planDetailOrderDescription")
            compare(made.tradeNo, "T7")
            tryCompare(stack, "busy", false)
            stack.pop()
            tryCompare(stack, "depth", 1)
            compare(model.pushedCloses, 0)
            // Awaited (an unpaid dedicated order paid first): its closing is reported.
            model.openPayment("D1", 9, "", "orderTypeDedicated", "dedicatedRenew", 42, true)
            tryVerify(function() { return stack.currentItem && stack.currentItem.objectName === "purchasePaymentPage" })
            compare(stack.currentItem.machineId, 42)
            tryCompare(stack, "busy", false)
            stack.pop()
            tryCompare(model, "pushedCloses", 1)
        }
    }
}
