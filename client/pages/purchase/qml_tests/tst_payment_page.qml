import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Purchase

Item {
    id: root
    width: 720
    height: 760
    property bool darkTheme: false
    Theme.dark: darkTheme

    Component { id: fakeModel; FakePaymentModel {} }
    Component { id: firstPage; Item { objectName: "firstPage" } }
    Component {
        id: stackComponent
        StackView { anchors.fill: parent }
    }

    TestCase {
        id: tc
        name: "PaymentPage"
        when: windowShown

        readonly property string icon: Qt.resolvedUrl("method_icon.svg")

        function pageWith(model, props) {
            const stack = createTemporaryObject(stackComponent, root)
            const args = Object.assign({ tradeNo: model.tradeNo, amount: model.amount, name: model.name,
                                         kind: model.kind, model: model }, props || {})
            stack.push(Qt.resolvedUrl("../PurchasePaymentPage.qml"), args)
            tryVerify(function() { return stack.currentItem && stack.currentItem.objectName === "purchasePaymentPage" })
            return stack
        }
        function methods(n) {
            const out = []
            const names = ["Alipay", "WeChat Pay", "Card payment with a long gateway name that must not overflow"]
            for (let i = 0; i < n; ++i) out.push({ id: i + 1, name: names[i], icon: tc.icon })
            return out
        }
        function shoot(name) {
            wait(0)
            grabImage(root).save(screens.path(name))
        }

        function init() { root.darkTheme = false; root.width = 720; root.height = 760 }
        function cleanup() { Texts.locale = "en" }

        function test_methodsAndSubmit() {
            const model = createTemporaryObject(fakeModel, root, { methodList: methods(3) })
            const stack = pageWith(model)
            const page = stack.currentItem
            tryCompare(model, "firstFrames", 1)
            compare(model.started, 1)
            compare(findChild(page, "tradeNoText").text, "Order No.: 2026121605000001")
            compare(findChild(page, "amountText").text, "¥25.00")
            compare(findChild(page, "amountDue").text, "¥25.00")
            const pay = findChild(page, "payButton")
            verify(!pay.enabled, "no method chosen yet")
            const row = findChild(page, "method_2")
            verify(row)
            const icon = findChild(row, "methodIcon")
            tryCompare(icon, "status", Image.Ready)
            compare(icon.width, 40)
            compare(icon.height, 40)
            mouseClick(row)
            compare(model.selectedMethodId, 2)
            verify(pay.enabled)
            shoot("payment_methods")
            mouseClick(pay)
            compare(model.pays, 1)
            model.submitting = true
            verify(!pay.enabled, "no second checkout while one runs")
            findChild(page, "copyTradeNo").clicked()
            compare(model.copies, 1)
        }

        // A ¥25.00 plan. The figures of each row are written out by hand from the balance rules
        // (the funds pay what they can, the rest is due; funds of at least the total cover the
        // order, switch or not), and pay needs a method unless the balance pays it all: with
        // the switch off a method pays the whole order even when the funds would cover it.
        function test_balance_data() {
            return [
                { tag: "partial", funds: 1000, method: 1,
                  before: { appliedCents: 0, amountDueCents: 2500, balanceCovers: false, gatewayRequired: true },
                  after: { appliedCents: 1000, remainderCents: 1500, amountDueCents: 1500, balanceCovers: false, gatewayRequired: true },
                  dueBefore: "¥25.00", due: "¥15.00", dueLabel: "Payable after balance",
                  balanceLine: "Balance does not cover the full amount, choose a method below to pay the rest: ¥15.00",
                  rows: 2, payEnabled: true },
                { tag: "partial_no_method", funds: 1000, method: -1,
                  before: { appliedCents: 0, amountDueCents: 2500, balanceCovers: false, gatewayRequired: true },
                  after: { appliedCents: 1000, remainderCents: 1500, amountDueCents: 1500, balanceCovers: false, gatewayRequired: true },
                  dueBefore: "¥25.00", due: "¥15.00", dueLabel: "Payable after balance",
                  balanceLine: "Balance does not cover the full amount, choose a method below to pay the rest: ¥15.00",
                  rows: 2, payEnabled: false },
                { tag: "covers", funds: 5000, method: -1,
                  before: { appliedCents: 0, amountDueCents: 2500, balanceCovers: true, gatewayRequired: true },
                  after: { appliedCents: 2500, remainderCents: 0, amountDueCents: 0, balanceCovers: true, gatewayRequired: false },
                  dueBefore: "¥25.00", due: "¥0.00", dueLabel: "Payable after balance",
                  balanceLine: "Your balance covers the full amount, no other payment method needed.",
                  rows: 0, payEnabled: true },
            ]
        }
        function test_balance(data) {
            const model = createTemporaryObject(fakeModel, root,
                { methodList: methods(2), availableFundsCents: data.funds, selectedMethodId: data.method,
                  figures: data.before, balanceFigures: data.after })
            const stack = pageWith(model)
            const page = stack.currentItem
            compare(findChild(page, "amountDue").text, data.dueBefore)
            verify(!findChild(page, "balanceApplied").visible)
            compare(findChild(page, "methodRows").count, 2)
            compare(findChild(page, "payButton").enabled, data.method >= 0)
            const sw = findChild(page, "balanceSwitch")
            verify(sw.enabled)
            mouseClick(sw)
            verify(model.useBalance)
            tryCompare(sw, "visualPosition", 1)
            // The handle slides after the state changes; the picture waits for it.
            const handle = sw.indicator.children[sw.indicator.children.length - 1]
            tryVerify(function() { return handle.x + handle.width >= sw.indicator.width - 1 })
            compare(findChild(page, "amountDue").text, data.due)
            verify(findChild(page, "balanceApplied").visible)
            compare(findChild(page, "balanceApplied").text, data.balanceLine)
            compare(findChild(page, "amountDueLabel").text, data.dueLabel)
            compare(findChild(page, "methodRows").count, data.rows)
            compare(findChild(page, "payButton").enabled, data.payEnabled)
            shoot("payment_balance_" + data.tag)
        }

        function test_belowMinimumBlocksPay() {
            const model = createTemporaryObject(fakeModel, root,
                { methodList: methods(1), selectedMethodId: 1, belowMinimum: true, useBalance: true })
            const page = pageWith(model).currentItem
            verify(findChild(page, "belowMinimum").visible)
            compare(findChild(page, "belowMinimum").text,
                    "The remaining amount after balance is too low; please pay the full amount directly.")
            verify(!findChild(page, "payButton").enabled)
        }

        function test_depositHasNoBalance() {
            const model = createTemporaryObject(fakeModel, root, { methodList: methods(1), kind: "deposit" })
            const page = pageWith(model).currentItem
            verify(!findChild(page, "balanceCard").visible)
        }

        function test_noMethodsOffersRetry() {
            const model = createTemporaryObject(fakeModel, root, { loadingMethods: true })
            const page = pageWith(model).currentItem
            verify(findChild(page, "methodsLoading").visible)
            model.loadingMethods = false
            verify(findChild(page, "noMethods").visible)
            mouseClick(findChild(page, "retryMethods"))
            compare(model.refreshes, 1)
            root.darkTheme = true
            shoot("payment_no_methods_dark")
        }

        function test_outsidePaymentRoute() {
            const model = createTemporaryObject(fakeModel, root, { methodList: methods(1), selectedMethodId: 1 })
            const stack = pageWith(model)
            const page = stack.currentItem
            model.openPaymentWebView("https://pay.example.test/checkout?id=1")
            tryVerify(function() { return stack.currentItem.routeName === "payment-webview" })
            const web = stack.currentItem
            compare(web.url, "https://pay.example.test/checkout?id=1")
            verify(web.urlAcceptable)
            verify(findChild(web, "openAgain").visible)
            tryCompare(stack, "busy", false)
            shoot("payment_webview")
            mouseClick(findChild(web, "paidButton"))
            compare(model.paidReports, 1)
            model.dismissPaymentWebView()
            tryCompare(stack, "currentItem", page)
            compare(stack.depth, 1)
        }

        function test_webViewRefusesOtherSchemes_data() {
            return [
                { tag: "javascript", url: "javascript:alert(1)" },
                { tag: "file", url: "file:///etc/passwd" },
                { tag: "empty", url: "" },
            ]
        }
        function test_webViewRefusesOtherSchemes(data) {
            const stack = createTemporaryObject(stackComponent, root)
            stack.push(Qt.resolvedUrl("../PaymentWebViewPage.qml"), { url: data.url })
            tryVerify(function() { return stack.currentItem !== null })
            verify(!stack.currentItem.urlAcceptable)
            verify(!findChild(stack.currentItem, "openAgain").visible)
        }

        function test_finishPopsToFirstPage() {
            const first = createTemporaryObject(stackComponent, root)
            const model = createTemporaryObject(fakeModel, root, { methodList: methods(1) })
            first.push(firstPage)
            first.push(Qt.resolvedUrl("../PurchasePaymentPage.qml"), { model: model })
            tryCompare(first, "depth", 2)
            let notice = ""
            first.currentItem.finishedToFirstPage.connect(function(k) { notice = k })
            model.finishedToFirstPage("paymentPlanApplied")
            tryCompare(first, "depth", 1)
            compare(first.currentItem.objectName, "firstPage")
            compare(notice, "paymentPlanApplied")
        }

        function test_syncDialog() {
            const model = createTemporaryObject(fakeModel, root, { methodList: methods(1), syncDialogOpen: true, syncAttempt: 2 })
            const page = pageWith(model).currentItem
            const dlg = findChild(page, "syncDialog")
            tryCompare(dlg, "opened", true)
            shoot("payment_sync_dialog")
            mouseClick(findChild(dlg.contentItem, "cancelSync"))
            verify(!model.syncDialogOpen)
        }

        function test_closeOnDestruction() {
            const model = createTemporaryObject(fakeModel, root, { methodList: methods(1) })
            const stack = pageWith(model)
            stack.clear()
            tryCompare(model, "closed", 1)
        }

        // The page in the languages with the longest texts: the methods with the balance
        // paying part of the order, the balance covering all of it, no methods, and the
        // dialog that waits for the panel's confirmation.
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
            const cases = [
                { name: "partial", shown: "balanceApplied",
                  props: { methodList: methods(3), availableFundsCents: 1000, selectedMethodId: 1, useBalance: true,
                           figures: { appliedCents: 1000, remainderCents: 1500, amountDueCents: 1500, balanceCovers: false,
                                      gatewayRequired: true } } },
                { name: "covers", shown: "balanceApplied",
                  props: { methodList: methods(2), availableFundsCents: 5000, useBalance: true,
                           figures: { appliedCents: 2500, remainderCents: 0, amountDueCents: 0, balanceCovers: true,
                                      gatewayRequired: false } } },
                { name: "below_minimum", shown: "belowMinimum",
                  props: { methodList: methods(1), selectedMethodId: 1, belowMinimum: true, useBalance: true } },
                { name: "no_methods", shown: "noMethods", props: {} },
            ]
            for (const c of cases) {
                const stack = pageWith(createTemporaryObject(fakeModel, root, c.props))
                tryVerify(function() { return findChild(stack.currentItem, c.shown).visible }, 5000, c.name)
                shoot("payment_" + c.name + "_" + data.tag)
                stack.destroy()
                wait(0)
            }
            const sync = createTemporaryObject(fakeModel, root, { methodList: methods(1), syncDialogOpen: true, syncAttempt: 6 })
            const page = pageWith(sync).currentItem
            tryCompare(findChild(page, "syncDialog"), "opened", true)
            shoot("payment_sync_dialog_" + data.tag)
        }
    }
}
