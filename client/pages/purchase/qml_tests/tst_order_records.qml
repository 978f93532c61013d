import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Purchase

Item {
    id: root
    width: 720
    height: 900
    property bool darkTheme: false
    Theme.dark: darkTheme

    Component { id: fakeRecords; FakeOrderRecords {} }
    Component { id: fakePayment; FakePaymentModel {} }
    Component { id: stackComponent; StackView { anchors.fill: parent } }

    TestCase {
        id: tc
        name: "OrderRecords"
        when: windowShown

        function card(o) {
            return Object.assign({ tradeNo: "", labelKey: "", label: "", hasAmount: true, amount: 0, status: 3,
                                   period: "", periodKey: "", createdAt: 1765843200, hasTradeNo: true,
                                   dedicated: false }, o)
        }
        function sample() {
            return [
                card({ tradeNo: "T1", label: "Pro plan", amount: 25, status: 0, period: "month_price", periodKey: "periodMonth" }),
                card({ tradeNo: "T2", labelKey: "orderDeposit", amount: 100, status: 4, period: "deposit", periodKey: "orderDeposit" }),
                card({ tradeNo: "", hasTradeNo: false, label: "Old plan", hasAmount: false, status: 0, createdAt: 0 }),
                card({ tradeNo: "T4", labelKey: "orderUnknownPlan", amount: 9.9, status: 2, periodKey: "periodYear", dedicated: true }),
            ]
        }
        function pageWith(model) {
            const stack = createTemporaryObject(stackComponent, root)
            stack.push(Qt.resolvedUrl("../OrderRecordPage.qml"), { model: model })
            tryVerify(function() { return stack.currentItem && stack.currentItem.objectName === "orderRecordPage" })
            tryCompare(stack, "busy", false)
            return stack
        }
        function cardAt(page, i) {
            const list = findChild(page, "orderList")
            list.positionViewAtIndex(i, ListView.Contain)
            let c = null
            tryVerify(function() { c = findChild(list, "orderCard_" + i); return c !== null })
            return c
        }
        function shoot(name) {
            wait(0)
            grabImage(root).save(screens.path(name))
        }
        function init() { root.darkTheme = false; root.width = 720; root.height = 900 }
        function cleanup() { Texts.locale = "en" }

        function test_cards_data() {
            return [
                { tag: "unpaid", i: 0, label: "Pro plan", amount: "¥25.00", status: "Pending payment", period: "Monthly", actions: true, enabled: true,
                  number: "Order No.: T1", created: true },
                { tag: "deposit", i: 1, label: "Top-up", amount: "¥100.00", status: "Credited", period: "Top-up", actions: false, enabled: false,
                  number: "Order No.: T2", created: true },
                { tag: "noTradeNo", i: 2, label: "Old plan", amount: "¥--", status: "Pending payment", period: "", actions: true, enabled: false,
                  number: "Order No.: --", created: false },
                { tag: "cancelled", i: 3, label: "Unknown plan", amount: "¥9.90", status: "Cancelled", period: "Yearly", actions: false, enabled: false,
                  number: "Dedicated node · Order No.: T4", created: true },
            ]
        }
        function test_cards(data) {
            const model = createTemporaryObject(fakeRecords, root, { orders: sample() })
            const page = pageWith(model).currentItem
            compare(model.ensures, 1)
            const c = cardAt(page, data.i)
            compare(findChild(c, "planLabel").text, data.label)
            compare(findChild(c, "amountLabel").text, data.amount)
            compare(findChild(c, "statusChip").text, data.status)
            compare(findChild(c, "numberLine").text, data.number)
            const created = findChild(c, "createdLine").text
            verify(data.created ? /^Created at: \d{4}-\d\d-\d\d \d\d:\d\d$/.test(created) : created === "Created at: --", created)
            const period = findChild(c, "periodChip")
            compare(period ? period.text : "", data.period)
            const pay = findChild(c, "payButton")
            const cancel = findChild(c, "cancelButton")
            compare(pay.visible, data.actions)
            compare(cancel.visible, data.actions)
            if (data.actions) {
                compare(pay.enabled, data.enabled)
                compare(cancel.enabled, data.enabled)
            }
        }

        function test_actions() {
            const model = createTemporaryObject(fakeRecords, root, { orders: sample() })
            const page = pageWith(model).currentItem
            const c = cardAt(page, 0)
            shoot("orders_list")
            mouseClick(findChild(c, "cancelButton"))
            compare(model.cancelled, ["T1"])
            mouseClick(findChild(c, "payButton"))
            compare(model.paid, ["T1"])
            model.busy = true
            verify(!findChild(c, "payButton").enabled, "no second action while one runs")
        }

        function test_openPaymentPushesThePaymentPage() {
            const model = createTemporaryObject(fakeRecords, root, { orders: sample() })
            const stack = pageWith(model)
            const page = stack.currentItem
            let pushed = null
            page.openPayment.connect(function(t, a, n, k, kind) { pushed = [t, a, n, k, kind] })
            let made = null
            page.makePaymentModel = function(args) {
                made = createTemporaryObject(fakePayment, root, { tradeNo: args.tradeNo, amount: args.amount, name: args.name })
                return made
            }
            model.openPayment("T1", 25, "Pro plan", "orderPurchasePlan", "plan")
            compare(pushed, ["T1", 25, "Pro plan", "orderPurchasePlan", "plan"])
            tryVerify(function() { return stack.currentItem.objectName === "purchasePaymentPage" })
            compare(stack.currentItem.tradeNo, "T1")
            compare(stack.currentItem.amount, 25)
            compare(stack.currentItem.kind, "plan")
            compare(stack.currentItem.model, made)
            tryCompare(made, "started", 1)
        }

        // Opened from the plans, the page has a way back; as the stack's only page it has none.
        function test_backButtonReturnsToThePlans() {
            const model = createTemporaryObject(fakeRecords, root, { orders: sample() })
            const stack = createTemporaryObject(stackComponent, root)
            stack.push(Qt.createQmlObject("import QtQuick; Item { objectName: 'plansStandIn' }", stack))
            stack.push(Qt.resolvedUrl("../OrderRecordPage.qml"), { model: model })
            tryCompare(stack, "busy", false)
            const page = stack.currentItem
            compare(page.objectName, "orderRecordPage")
            const back = findChild(page, "ordersBack")
            verify(back !== null)
            verify(back.visible)
            mouseClick(back)
            tryCompare(stack, "depth", 1)
            compare(stack.currentItem.objectName, "plansStandIn")
            const alone = pageWith(createTemporaryObject(fakeRecords, root, { orders: sample() }))
            verify(!findChild(alone.currentItem, "ordersBack").visible)
        }

        function test_states_data() {
            return [
                { tag: "loading", phase: "loading", notLoggedIn: false, busy: true, text: "", retry: false },
                { tag: "empty", phase: "data", notLoggedIn: false, busy: false, text: "No orders yet", retry: false },
                { tag: "error", phase: "error", notLoggedIn: false, busy: false, text: "Failed to load orders", retry: true },
                { tag: "signedOut", phase: "error", notLoggedIn: true, busy: false, text: "You are not signed in", retry: false },
            ]
        }
        function test_states(data) {
            const model = createTemporaryObject(fakeRecords, root, { phase: data.phase, notLoggedIn: data.notLoggedIn })
            const page = pageWith(model).currentItem
            compare(findChild(page, "ordersLoading").visible, data.busy)
            compare(findChild(page, "ordersMessage").visible, data.text !== "")
            if (data.text !== "") compare(findChild(page, "ordersMessageText").text, data.text)
            const retry = findChild(page, "ordersRetry")
            compare(retry.visible, data.retry)
            if (data.retry) {
                mouseClick(retry)
                compare(model.refreshes, 1)
                root.darkTheme = true
                shoot("orders_error_dark")
            }
        }

        function test_darkList() {
            root.darkTheme = true
            const model = createTemporaryObject(fakeRecords, root, { orders: sample() })
            const page = pageWith(model).currentItem
            cardAt(page, 0)
            shoot("orders_list_dark")
        }

        // The list with a card of each status and the error, empty and signed-out states, in
        // the languages with the longest texts.
        function test_screens_data() {
            const out = []
            for (const locale of ["ru", "zh_CN"]) {
                out.push({ tag: locale + "_400", locale: locale, w: 400 })
                out.push({ tag: locale + "_1200", locale: locale, w: 1200 })
            }
            return out
        }
        function test_screens(data) {
            Texts.locale = data.locale
            root.width = data.w
            root.height = 900
            // The test's window follows its root item a little later.
            tryVerify(function() { return root.Window.window.width === data.w && root.Window.window.height === 900 })
            const list = pageWith(createTemporaryObject(fakeRecords, root, { orders: sample() }))
            cardAt(list.currentItem, 0)
            shoot("orders_list_" + data.tag)
            list.destroy()
            const states = [
                { name: "error", props: { phase: "error" }, shown: "ordersRetry" },
                { name: "empty", props: { phase: "data" }, shown: "ordersMessage" },
                { name: "signed_out", props: { phase: "error", notLoggedIn: true }, shown: "ordersMessage" },
            ]
            for (const st of states) {
                const stack = pageWith(createTemporaryObject(fakeRecords, root, st.props))
                verify(findChild(stack.currentItem, st.shown).visible, st.name)
                shoot("orders_" + st.name + "_" + data.tag)
                stack.destroy()
            }
        }
    }
}
