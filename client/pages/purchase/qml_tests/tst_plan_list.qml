import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Purchase

Item {
    id: root
    width: 760
    height: 760
    property bool darkTheme: false
    Theme.dark: darkTheme

    Component { id: fakePlans; FakePlanList {} }
    Component { id: fakePurchase; FakePlanPurchase {} }
    Component { id: stackComponent; StackView { anchors.fill: parent } }

    TestCase {
        id: tc
        name: "PlanList"
        when: windowShown

        function plan(o) {
            return Object.assign({ id: 1, name: "Plan", content: "", transferEnable: 100, speedLimit: 0, deviceLimit: -1,
                                   prices: [], hasPrice: false, lowestPrice: 0 }, o)
        }
        function sample() {
            return [
                plan({ id: 1, name: "Starter", transferEnable: 50, speedLimit: 100, deviceLimit: 2,
                       content: "Good for one phone and a laptop.\nAll regions.",
                       prices: [{ key: "month_price", labelKey: "periodMonth", price: 9.9 },
                                { key: "year_price", labelKey: "periodYear", price: 99 }],
                       hasPrice: true, lowestPrice: 9.9 }),
                plan({ id: 7, name: "Family plan with a very long name that has to be cut at the card's edge",
                       transferEnable: 500, content: "Six devices, no speed limit, streaming regions.",
                       prices: [{ key: "onetime_price", labelKey: "periodOnetime", price: 300 },
                                { key: "month_price", labelKey: "periodMonth", price: 29 },
                                { key: "quarter_price", labelKey: "periodQuarter", price: 79 },
                                { key: "half_year_price", labelKey: "periodHalfYear", price: 149 },
                                { key: "year_price", labelKey: "periodYear", price: 279 }],
                       hasPrice: true, lowestPrice: 29 }),
                plan({ id: 9, name: "Unpriced", transferEnable: 0 }),
                plan({ id: 10, name: "Tiny", transferEnable: 0.4 }),
            ]
        }
        function stackWith(model) {
            const stack = createTemporaryObject(stackComponent, root)
            stack.push(Qt.resolvedUrl("../PlanListPage.qml"), { model: model })
            tryVerify(function() { return stack.currentItem && stack.currentItem.objectName === "planListPage" })
            tryCompare(stack, "busy", false)
            return stack
        }
        function pageWith(model) { return stackWith(model).currentItem }
        function cardOf(page, i) {
            let c = null
            tryVerify(function() { c = findChild(findChild(page, "planGrid"), "planCard_" + i); return c !== null })
            return c
        }
        function shoot(name) {
            wait(0)
            grabImage(root).save(screens.path(name))
        }
        function init() { root.darkTheme = false }

        function test_cards_data() {
            return [
                { tag: "limits", i: 0, yearly: true, name: "Starter", lowest: "¥9.90 from", limits: "Traffic 50 GB · Speed 100 Mbps · Devices 2 devices",
                  chips: { month_price: "Monthly ¥9.90", year_price: "Yearly ¥99.00" } },
                { tag: "unlimited", i: 1, yearly: true, lowest: "¥29.00 from", limits: "Traffic 500 GB · Speed No speed limit · Devices Unlimited",
                  chips: { onetime_price: "One-time ¥300.00", half_year_price: "Half-yearly ¥149.00" } },
                { tag: "unpriced", i: 2, yearly: false, name: "Unpriced", lowest: "", limits: "Traffic Unlimited traffic · Speed No speed limit · Devices Unlimited", chips: {} },
                { tag: "smallAllowance", i: 3, yearly: false, name: "Tiny", lowest: "", limits: "Traffic 0 GB · Speed No speed limit · Devices Unlimited", chips: {} },
            ]
        }
        function test_cards(data) {
            const model = createTemporaryObject(fakePlans, root, { plans: sample() })
            const page = pageWith(model)
            compare(model.loads, 1)
            const c = cardOf(page, data.i)
            if (data.name) compare(findChild(c, "planName").text, data.name)
            const lowest = findChild(c, "planLowest")
            compare(lowest.visible, data.lowest !== "")
            if (data.lowest !== "") compare(lowest.text, data.lowest)
            compare(findChild(c, "planLimits").text, data.limits)
            for (const key in data.chips) compare(findChild(c, "priceChip_" + key).text, data.chips[key])
            compare(findChild(c, "yearlyBadge").visible, data.yearly)
        }

        function test_cardButtonsOpenThePlan() {
            const model = createTemporaryObject(fakePlans, root, { plans: sample() })
            const page = pageWith(model)
            page.makePurchaseModel = function(json) { return createTemporaryObject(fakePurchase, root) }
            const spy = createTemporaryObject(signalSpyComponent, tc, { target: page, signalName: "planChosen" })
            const c = cardOf(page, 0)
            mouseClick(findChild(c, "viewDetails"))
            tryCompare(spy, "count", 1)
            compare(spy.signalArguments[0][0], 1)
            const stack = page.StackView.view
            tryCompare(stack, "busy", false)
            stack.pop()
            tryCompare(stack, "depth", 1)
            tryCompare(stack, "busy", false)
            mouseClick(findChild(c, "choosePlan"))
            tryCompare(spy, "count", 2)
        }

        function test_choosePlan() {
            const model = createTemporaryObject(fakePlans, root, { plans: sample() })
            const stack = stackWith(model)
            const page = stack.currentItem
            let madeFor = ""
            page.makePurchaseModel = function(json) {
                madeFor = json
                return createTemporaryObject(fakePurchase, root, { planName: JSON.parse(json).name })
            }
            const spy = createTemporaryObject(signalSpyComponent, tc, { target: page, signalName: "planChosen" })
            const c = cardOf(page, 1)
            shoot("plans_list")
            mouseClick(c)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], 7)
            // The plan purchase page opens for that plan.
            tryVerify(function() { return stack.currentItem && stack.currentItem.objectName === "planPurchasePage" })
            compare(JSON.parse(madeFor).id, 7)
            compare(stack.currentItem.planJson, madeFor)
            compare(findChild(stack.currentItem, "planName").text, "Plan 7")
        }

        function test_ordersButtonOpensTheOrderList() {
            const model = createTemporaryObject(fakePlans, root, { plans: sample() })
            const stack = stackWith(model)
            mouseClick(findChild(stack.currentItem, "orderRecordsButton"))
            tryVerify(function() { return stack.currentItem && stack.currentItem.objectName === "orderRecordPage" })
        }

        function test_header_data() {
            return [
                { tag: "subscribed", signedIn: true, hasSubscription: true, planName: "Pro <b>x</b>", traffic: "1.5 / 100.0 GB",
                  expiry: "2027-01-15", name: "Pro <b>x</b>", trafficChip: "Traffic 1.5 / 100.0 GB", expiryChip: "Expires 2027-01-15" },
                { tag: "noSubscription", signedIn: true, hasSubscription: false, planName: "", traffic: "—", expiry: "",
                  name: "No active plan", trafficChip: "Traffic —", expiryChip: "No expiry" },
                { tag: "signedOut", signedIn: false },
            ]
        }
        function test_header(data) {
            const model = createTemporaryObject(fakePlans, root, {
                signedIn: data.signedIn, hasSubscription: !!data.hasSubscription, planName: data.planName || "",
                trafficText: data.traffic || "—", expiryText: data.expiry || "" })
            const page = pageWith(model)
            compare(findChild(page, "currentPlan").visible, data.signedIn)
            compare(findChild(page, "signInPrompt").visible, !data.signedIn)
            if (data.signedIn) {
                compare(findChild(page, "currentPlanName").text, data.name)
                compare(findChild(page, "currentPlanName").textFormat, Text.PlainText)
                compare(findChild(page, "trafficChip").text, data.trafficChip)
                compare(findChild(page, "expiryChip").text, data.expiryChip)
                return
            }
            // Signed out: the prompt, no empty-list message, and "Sign in" only asks.
            compare(findChild(page, "plansMessage").visible, false)
            mouseClick(findChild(page, "signInButton"))
            compare(model.signInAsks, 1)
            shoot("plans_signed_out")
        }

        function test_states_data() {
            return [
                { tag: "loading", loading: true, failed: false, busy: true, text: "" },
                { tag: "empty", loading: false, failed: false, busy: false, text: "No plans available" },
                { tag: "failed", loading: false, failed: true, busy: false, text: "Failed to load plans, please try again later" },
            ]
        }
        function test_states(data) {
            const model = createTemporaryObject(fakePlans, root, { loading: data.loading, failed: data.failed })
            const page = pageWith(model)
            compare(findChild(page, "plansLoading").visible, data.busy)
            compare(findChild(page, "plansMessage").visible, data.text !== "")
            if (data.text !== "") {
                compare(findChild(page, "plansMessageText").text, data.text)
                mouseClick(findChild(page, "plansRetry"))
                compare(model.loads, 2)
            }
        }

        // The bar at the top; a tap on a segment asks the model, and the page follows the
        // model's segment (the choice a restart restored included).
        function test_segments_data() {
            return [
                { tag: "light", dark: false },
                { tag: "dark", dark: true },
            ]
        }
        function test_segments(data) {
            root.darkTheme = data.dark
            const model = createTemporaryObject(fakePlans, root, { plans: sample() })
            const page = pageWith(model)
            const bar = findChild(page, "segmentBar")
            cardOf(page, 0)
            compare(bar.groupValue, "shared")
            compare(bar.entries.map(function(e) { return e.text }), ["Shared plans", "Dedicated nodes"])
            verify(bar.width <= 480)
            compare(bar.mapToItem(page, 0, 0).x, 16)
            compare(findChild(page, "dedicatedTabLoader").active, false)
            tryCompare(bar.control, "animating", false)
            shoot("plans_segment_shared" + (data.dark ? "_dark" : ""))

            mouseClick(bar, bar.width * 0.75, bar.height / 2)
            compare(model.segmentChoices, [1])
            tryCompare(bar, "groupValue", "dedicated")
            // The dedicated tab, signed out here: its login card alone.
            const loader = findChild(page, "dedicatedTabLoader")
            compare(loader.visible, true)
            tryVerify(function() { return loader.item !== null })
            const placeholder = loader.item
            compare(placeholder.objectName, "dedicatedTab")
            verify(findChild(placeholder, "dedicated-login-card").visible)
            verify(loader.y >= findChild(page, "segmentBar").y + findChild(page, "segmentBar").height)
            compare(findChild(page, "planGrid").visible, false)
            compare(findChild(page, "headerCard").visible, false)
            compare(findChild(page, "plansMessage").visible, false)
            // The tab asks the plans for nothing, and a pull on it fetches nothing.
            mouseDrag(placeholder, placeholder.width / 2, 40, 0, 300, Qt.LeftButton, Qt.NoModifier, 20)
            compare(model.loads, 1)
            tryCompare(bar.control, "animating", false)
            shoot("plans_segment_dedicated" + (data.dark ? "_dark" : ""))

            mouseClick(bar, bar.width * 0.25, bar.height / 2)
            compare(model.segmentChoices, [1, 0])
            tryCompare(findChild(page, "planGrid"), "visible", true)
            compare(loader.active, false)
        }

        function test_restoredSegment() {
            // Stored as dedicated: the page opens on it.
            const model = createTemporaryObject(fakePlans, root, { plans: sample(), segment: 1 })
            const page = pageWith(model)
            compare(findChild(page, "segmentBar").groupValue, "dedicated")
            compare(findChild(page, "dedicatedTabLoader").active, true)
            compare(findChild(page, "planGrid").visible, false)
            // A holder that changes on its own (the restore ending late) redraws the page.
            model.segment = 0
            compare(findChild(page, "segmentBar").groupValue, "shared")
            tryCompare(findChild(page, "planGrid"), "visible", true)
            compare(model.segmentChoices, [])
        }

        // A pull past the threshold fetches once; while that fetch runs the indicator shows
        // and another pull adds none; a short pull adds none.
        function test_pullDown_data() {
            return [
                { tag: "list", plans: true, target: "planGrid" },
                { tag: "empty", plans: false, target: "emptyPull" },
            ]
        }
        function test_pullDown(data) {
            const model = createTemporaryObject(fakePlans, root, { plans: data.plans ? sample() : [] })
            const page = pageWith(model)
            if (data.plans) cardOf(page, 0)
            const flick = findChild(page, data.target)
            const indicator = findChild(page, "pullRefreshIndicator")
            verify(flick.visible)
            compare(model.loads, 1)
            compare(indicator.visible, false)
            mouseDrag(flick, flick.width / 2, 40, 0, 20, Qt.LeftButton, Qt.NoModifier, 20)
            tryCompare(flick, "moving", false)
            compare(model.loads, 1)
            mouseDrag(flick, flick.width / 2, 40, 0, 300, Qt.LeftButton, Qt.NoModifier, 20)
            tryCompare(model, "loads", 2)
            model.refreshing = true
            compare(indicator.visible, true)
            if (data.plans) {
                tryCompare(indicator.spinner.contentItem, "opacity", 1)
                shoot("plans_pull_refreshing")
            }
            tryCompare(flick, "moving", false)
            mouseDrag(flick, flick.width / 2, 40, 0, 300, Qt.LeftButton, Qt.NoModifier, 20)
            tryCompare(flick, "moving", false)
            compare(model.loads, 2)
            model.refreshing = false
            compare(indicator.visible, false)
        }

        function test_dark() {
            root.darkTheme = true
            const model = createTemporaryObject(fakePlans, root, { plans: sample() })
            const page = pageWith(model)
            cardOf(page, 2)
            shoot("plans_list_dark")
        }
    }
    Component { id: signalSpyComponent; SignalSpy {} }
}
