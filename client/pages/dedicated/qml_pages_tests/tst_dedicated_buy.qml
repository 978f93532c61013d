import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

// The buy page and the terms sheet over the real notifier against the fake panel: regions
// shown and chosen, defaults, a reload that drops the chosen period, the agreement and a
// raised terms version, the terms' 422, the order and the search after an uncertain answer
// (no list before, one match, two, the 2 s window), leaving during the call, back refused
// while ordering; the terms sheet's states and its Markdown kept inert; screenshots.
TestCase {
    id: test
    name: "DedicatedBuy"
    when: windowShown
    visible: true
    width: 1200
    height: 900

    Component { id: hostComponent; DedicatedHost {} }
    DedicatedTaps { id: taps }
    Component { id: basePage; Item { objectName: "basePage" } }
    Component { id: buyComponent; DedicatedBuyPage {} }

    readonly property string orders: "/api/v1/user/order/fetch"
    readonly property string orderRoute: "/api/v1/user/dedicated/order"

    function init() {
        bench.signOut()
        bench.signIn()
    }
    function cleanup() {
        bench.release()
        Texts.locale = "en"
    }

    function open(w, dark) {
        var width = w || 400
        var win = createTemporaryObject(hostComponent, test, { page: basePage, width: width, height: test.height,
                                                               x: (test.width - width) / 2, darkTheme: !!dark })
        verify(win)
        tryVerify(function() { return win.current !== null && win.root.navigator.busy === false }, 10000)
        return win
    }
    function loadCatalog() {
        bench.loadAll()
        tryVerify(function() { return bench.hasCatalog() && bench.loadsIdle() }, 10000, "the catalog loaded")
    }
    function regions(n, more) {
        var codes = ["jp", "de", "gb", "us", "sg", "fr", "nl", "se"]
        var cities = ["tokyo", "frankfurt", "london", "virginia", "singapore", "paris", "amsterdam", "stockholm"]
        var out = []
        for (var i = 0; i < n; ++i) out.push({ id: "r" + (i + 1), city: cities[i], country_code: codes[i] })
        for (var k in more) out[k] = more[k]
        return out
    }
    function offer(id, more) {
        var o = { id: id || 3, name: "Tokyo Pro", provider: "lightsail", region: "r1",
                  prices: { monthly: 3000, yearly: 30000 }, regions: regions(1) }
        for (var k in more) o[k] = more[k]
        return JSON.stringify(o)
    }
    // The buy page of the offer over a base page, once its first pending-orders load ran.
    function openBuy(offerJson, w, dark) {
        bench.addOffer(offerJson)
        loadCatalog()
        var win = open(w, dark)
        var before = bench.count(orders)
        win.root.push(buyComponent, { offerId: JSON.parse(offerJson).id })
        tryVerify(function() { return win.current && win.current.objectName === "dedicatedBuyPage" }, 10000)
        tryCompare(win.root.navigator, "busy", false, 15000)
        tryVerify(function() { return bench.count(orders) > before }, 10000, "the pending orders loaded")
        return { win: win, page: win.current }
    }
    function tap(item, x, y) { taps.tap(test, item, x, y) }
    function child(item, name) {
        var c = null
        tryVerify(function() { c = findChild(item, name); return c !== null }, 10000, name)
        return c
    }
    function shown(item, name) {
        var c = findChild(item, name)
        return c !== null && c.visible
    }
    function allShown(item, name, out) {
        out = out || []
        if (!item) return out
        if (item.objectName === name && item.visible) out.push(item)
        var kids = item.children
        for (var i = 0; kids && i < kids.length; ++i) allShown(kids[i], name, out)
        return out
    }
    function agree(page) {
        tap(child(page, "dedicated-agree-box"))
        tryCompare(page.model, "agreed", true, 15000)
    }
    function buy(page) {
        var button = child(page, "dedicated-buy-submit")
        tryCompare(button, "enabled", true, 15000)
        tap(button)
    }
    function idle(page) { tryCompare(page.model, "submitting", false, 15000) }
    function snack(win) { return win.root.notices.current }
    function topDialog(win) { return win.root.dialogs.topDialog() }
    // grabImage renders the window itself: no frame is awaited (waitForRendering waits out its
    // whole time-out where nothing changes), only the pointer's hover leaving the controls.
    function shot(win, name) {
        mouseMove(win, win.width - 2, 2)
        wait(150)
        waitForItemPolished(win.contentItem)
        grabImage(win).save(screens.path(name))
    }
    function now() { return Math.floor(bench.clientNowMs() / 1000) }
    function pendingOrder(price, created, more) {
        var o = { type: 11, status: 0, total_amount: price, created_at: created, period: "monthly",
                  plan: { name: "Tokyo Pro" } }
        for (var k in more) o[k] = more[k]
        return o
    }
    function ordersBody(list) { return JSON.stringify({ status: "success", data: list }) }

    // --- regions and periods ---

    function test_regionsShownAndExpanded_data() {
        return [
            { tag: "six", count: 6, region: "r1", shown: 6, collapsed: false },
            { tag: "seven", count: 7, region: "r1", shown: 6, collapsed: true },
            { tag: "the seventh chosen", count: 7, region: "r7", shown: 7, collapsed: false },
        ]
    }
    function test_regionsShownAndExpanded(data) {
        var b = openBuy(offer(3, { regions: regions(data.count), region: data.region }))
        compare(b.page.model.regions.length, data.shown)
        compare(b.page.model.collapsed, data.collapsed)
        compare(shown(b.page, "dedicated-show-all-regions"), data.collapsed)
        compare(b.page.model.selectedRegion, data.region)
        verify(shown(b.page, "dedicated-region-" + data.region))
        if (data.collapsed) {
            compare(child(b.page, "dedicated-show-all-regions").text, "Show all 7")
            tap(child(b.page, "dedicated-show-all-regions"))
            compare(b.page.model.regions.length, 7)
            verify(shown(b.page, "dedicated-region-r7"))
            compare(shown(b.page, "dedicated-show-all-regions"), false)
        }
    }

    function test_tileHeightFollowsTheTextScale() {
        var b = openBuy(offer(3))
        var tile = child(b.page, "dedicated-region-r1")
        compare(tile.height, Math.max(64, (22 + 18) * Theme.textScale + 24))
    }

    function test_defaultsAndAvailability_data() {
        return [
            { tag: "unavailable default", regions: [{ id: "r1", country_code: "jp", available: false },
                                                     { id: "r2", country_code: "de" }], selected: "r2", buyable: true },
            { tag: "none available", regions: [{ id: "r1", country_code: "jp", available: false },
                                                { id: "r2", country_code: "de", available: false }], selected: "", buyable: false },
            { tag: "unknown availability", regions: [{ id: "r1", country_code: "jp" }], selected: "r1", buyable: true },
        ]
    }
    function test_defaultsAndAvailability(data) {
        var b = openBuy(offer(3, { regions: data.regions }))
        compare(b.page.model.selectedRegion, data.selected)
        tap(child(b.page, "dedicated-agree-box"))
        tryCompare(b.page.model, "agreed", true, 15000)
        compare(child(b.page, "dedicated-buy-submit").enabled, data.buyable)
        // A region that cannot be tapped stays unchosen.
        mouseClick(child(b.page, "dedicated-region-r1"))
        compare(b.page.model.selectedRegion, data.selected)
    }

    function test_aTappedRegionAndPeriodAreTheOrdersAndTheSummary() {
        var b = openBuy(offer(3, { regions: regions(2) }))
        tap(child(b.page, "dedicated-region-r2"))
        compare(b.page.model.selectedRegion, "r2")
        tap(child(b.page, "dedicated-period-yearly"))
        compare(b.page.model.selectedPeriod, "yearly")
        compare(child(b.page, "dedicated-buy-price").text, "¥300.00")
        var summary = child(b.page, "dedicated-buy-summary").text
        verify(summary.indexOf("Germany · ") === 0 && summary.endsWith(" · Yearly"), summary)
        verify(child(b.page, "dedicated-buy-notice").text.indexOf("within about 30 minutes") >= 0)
        verify(child(b.page, "dedicated-buy-notice").text.indexOf("one-time ¥15 setup fee") >= 0)
    }

    function test_aReloadDroppingTheChosenPeriodFallsBackSilently() {
        var b = openBuy(offer(3))
        tap(child(b.page, "dedicated-period-yearly"))
        compare(b.page.model.selectedPeriod, "yearly")
        bench.signOut()
        bench.signIn()
        bench.addOffer(offer(3, { prices: { quarterly: 8000 } }))
        loadCatalog()
        tryCompare(b.page.model, "selectedPeriod", "quarterly", 15000)
        compare(child(b.page, "dedicated-buy-price").text, "¥80.00")
        compare(snack(b.win), "")
    }

    function test_noPriceShowsDashesAndTheButtonStaysDisabled() {
        var b = openBuy(offer(3, { prices: {} }))
        compare(child(b.page, "dedicated-buy-price").text, "--")
        agree(b.page)
        compare(child(b.page, "dedicated-buy-submit").enabled, false)
    }

    // --- the order ---

    function test_anOrderOpensThePaymentPage() {
        var b = openBuy(offer(3))
        agree(b.page)
        buy(b.page)
        tryVerify(function() { return b.win.current && b.win.current.objectName === "purchasePaymentPage" }, 15000)
        var pay = b.win.current
        compare(pay.kind, "dedicatedNew")
        compare(pay.amount, 30)
        compare(pay.name, "Dedicated node · Japan · Tokyo · Monthly")
        verify(pay.tradeNo !== "")
        var body = JSON.parse(bench.orderBodies()[0])
        compare(body.offer_id, 3)
        compare(body.period, "monthly")
        compare(body.region, "r1")
    }

    function test_aRaisedTermsVersionClearsTheAgreementAndOrdersNothing() {
        var b = openBuy(offer(3))
        agree(b.page)
        bench.setCatalogField("terms_version", 2)
        buy(b.page)
        idle(b.page)
        compare(b.page.model.agreed, false)
        compare(snack(b.win), "The terms of service have been updated to version 2. Please read and agree again.")
        compare(bench.orderBodies().length, 0)
        compare(child(b.page, "dedicated-buy-submit").enabled, false)
    }

    function test_aFailedCatalogReloadOrdersNothing() {
        var b = openBuy(offer(3))
        agree(b.page)
        bench.dropNext("/offers")
        buy(b.page)
        idle(b.page)
        compare(snack(b.win), "Something went wrong. Please try again.")
        compare(bench.orderBodies().length, 0)
        compare(b.page.model.agreed, true)
    }

    function test_aRefusedOrderShowsThePanelsMessage() {
        var b = openBuy(offer(3))
        agree(b.page)
        bench.script("POST", orderRoute, 422, JSON.stringify({ message: "Sold out" }), false)
        var offers = bench.count("/api/v1/user/dedicated/offers")
        buy(b.page)
        idle(b.page)
        compare(snack(b.win), "Sold out")
        // The catalog is loaded again after a certain failure.
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/offers") >= offers + 2 }, 10000)
        compare(b.win.current, b.page)
    }

    function test_uncertainWithoutTheListBeforeOpensTheOrderList() {
        var b = openBuy(offer(3))
        agree(b.page)
        bench.script("GET", orders, 500, JSON.stringify({ message: "busy" }), false)
        bench.dropNext("/order")
        buy(b.page)
        tryVerify(function() { return b.win.current && b.win.current.objectName === "orderRecordPage" }, 15000)
        compare(topDialog(b.win), null)
        compare(snack(b.win), "Your order may already have been created. Please check below first to avoid ordering twice.")
    }

    function test_uncertainWithOneMatchOffersThatOrder() {
        var b = openBuy(offer(3))
        agree(b.page)
        bench.setPanelNow(now())
        bench.dropNext("/order")
        buy(b.page)
        tryVerify(function() { return topDialog(b.win) !== null }, 15000, "the found-order dialog")
        var dialog = topDialog(b.win)
        compare(dialog.objectName, "dedicated-found-order")
        compare(child(dialog, "dedicated-found-order-title").text, "Tokyo Pro")
        compare(child(dialog, "dedicated-found-order-line").text, "Monthly · ¥30.00")
        verify(child(dialog, "dedicated-found-order-created").text.match(/^\d{4}-\d\d-\d\d \d\d:\d\d$/))
        var tradeNo = dialog.order.tradeNo
        verify(tradeNo !== "")
        compare(bench.orderCount(), 1)
        tap(child(dialog, "dedicated-found-order-pay"))
        tryVerify(function() { return b.win.current && b.win.current.objectName === "purchasePaymentPage" }, 10000)
        compare(b.win.current.tradeNo, tradeNo)
        compare(b.win.current.amount, 30)
        compare(b.win.current.name, "Dedicated node · Japan · Tokyo · Monthly")
    }

    function test_uncertainWithTwoMatchesOpensTheOrderList() {
        var b = openBuy(offer(3))
        agree(b.page)
        var t = now()
        bench.script("GET", orders, 200, ordersBody([]), false)
        bench.script("POST", orderRoute, 500, JSON.stringify({ message: "" }), false)
        bench.script("GET", orders, 200, ordersBody([pendingOrder(3000, t, { trade_no: "A1" }),
                                                     pendingOrder(3000, t + 1, { trade_no: "A2" })]), false)
        buy(b.page)
        tryVerify(function() { return b.win.current && b.win.current.objectName === "orderRecordPage" }, 15000)
        compare(topDialog(b.win), null)
    }

    function test_theTwoSecondWindowBeforeTheStart_data() {
        return [ { tag: "2 s before", before: 2, dialog: true }, { tag: "3 s before", before: 3, dialog: false } ]
    }
    function test_theTwoSecondWindowBeforeTheStart(data) {
        var b = openBuy(offer(3))
        agree(b.page)
        bench.setPanelNow(now() - data.before)
        bench.dropNext("/order")
        buy(b.page)
        idle(b.page)
        wait(100)
        compare(topDialog(b.win) !== null, data.dialog)
        if (!data.dialog) compare(snack(b.win), "Failed to create order, please try again later")
        compare(b.win.current, b.page)
    }

    function test_leavingDuringTheCallShowsAndOpensNothing() {
        var b = openBuy(offer(3))
        agree(b.page)
        bench.holdNext("/order")
        var count = bench.count(orderRoute)
        buy(b.page)
        tryVerify(function() { return bench.count(orderRoute) > count }, 10000, "the order was sent")
        // Back is refused while the order runs.
        BackDispatcher.back()
        wait(100)
        compare(b.win.current, b.page)
        verify(shown(b.page, "dedicated-buy-spinner"))
        b.win.root.navigator.pop()
        tryVerify(function() { return b.win.current.objectName === "basePage" }, 10000)
        bench.release()
        wait(500)
        compare(b.win.current.objectName, "basePage")
        compare(snack(b.win), "")
        compare(topDialog(b.win), null)
    }

    // --- the terms ---

    // Where the agreement text's link (the terms' name) lies.
    function linkPoint(label) {
        for (var y = label.height - 4; y > 0; y -= 4) {
            for (var x = label.width - 2; x > 0; x -= 4) {
                if (label.linkAt(x, y) !== "") return { x: x, y: y }
            }
        }
        return null
    }
    function openTerms(b) {
        var label = child(b.page, "dedicated-agree-text")
        var at = linkPoint(label)
        verify(at !== null, "the terms' name in the agreement text")
        mouseClick(label, at.x, at.y)
        var sheet = null
        tryVerify(function() { sheet = findSheet(b.win); return sheet !== null }, 10000, "the terms sheet")
        return sheet
    }
    function findSheet(win) {
        var overlay = win.root.Overlay.overlay
        var found = []
        allShown(overlay, "dedicated-terms-sheet", found)
        return found.length ? found[0] : null
    }

    function test_theTermsAgreedInTheSheetAreTheLoadedVersion() {
        bench.setTerms("en-US", 5, "# Terms\n\nRead **this**.")
        var b = openBuy(offer(3))
        var sheet = openTerms(b)
        tryCompare(sheet, "phase", "done", 15000)
        verify(shown(sheet, "dedicated-terms-version"))
        compare(child(sheet, "dedicated-terms-agree").enabled, true)
        tap(child(sheet, "dedicated-terms-agree"))
        tryVerify(function() { return findSheet(b.win) === null }, 10000)
        tryCompare(b.page.model, "agreed", true, 15000)
        // Agreed to version 5: a catalog at version 1 orders.
        buy(b.page)
        tryVerify(function() { return b.win.current && b.win.current.objectName === "purchasePaymentPage" }, 15000)
    }

    function test_theTermsPrefixTogglesAndTheNameOpensTheTerms() {
        bench.setTerms("en-US", 1, "Terms")
        var b = openBuy(offer(3))
        var text = child(b.page, "dedicated-agree-text")
        mouseClick(text, 10, 8)
        tryCompare(b.page.model, "agreed", true, 15000)
        mouseClick(text, 10, 8)
        tryCompare(b.page.model, "agreed", false, 15000)
        var sheet = openTerms(b)
        compare(b.page.model.agreed, false)
        tryCompare(sheet, "phase", "done", 15000)
    }

    function test_blankTermsCannotBeAgreedTo() {
        bench.setTerms("en-US", 4, "  \n\t ")
        var b = openBuy(offer(3))
        var sheet = openTerms(b)
        tryCompare(sheet, "phase", "done", 15000)
        verify(shown(sheet, "dedicated-terms-message"))
        compare(child(sheet, "dedicated-terms-message-text").text, "No terms available yet")
        verify(shown(sheet, "dedicated-terms-version"))
        compare(child(sheet, "dedicated-terms-agree").enabled, false)
    }

    function test_terms422SetsTheErrorLineAndDisablesBuying() {
        var b = openBuy(offer(3))
        agree(b.page)
        bench.script("GET", "/api/v1/user/dedicated/terms", 422, JSON.stringify({ message: "No terms for your region" }), false)
        var sheet = openTerms(b)
        tryCompare(sheet, "phase", "failed", 15000)
        compare(child(sheet, "dedicated-terms-message-text").text, "No terms for your region")
        tryCompare(b.page.model, "termsError", "No terms for your region", 15000)
        verify(shown(b.page, "dedicated-buy-terms-error"))
        compare(child(b.page, "dedicated-buy-submit").enabled, false)
        // Retry loads them: the line goes and buying is possible again.
        bench.setTerms("en-US", 1, "Fine print")
        tap(child(sheet, "dedicated-terms-retry"))
        tryCompare(sheet, "phase", "done", 15000)
        tryCompare(b.page.model, "termsError", "", 15000)
        compare(child(b.page, "dedicated-buy-submit").enabled, true)
    }

    function test_aFailedTermsLoadRetriesWithTheRing() {
        var b = openBuy(offer(3))
        bench.script("GET", "/api/v1/user/dedicated/terms", 500, JSON.stringify({ message: "" }), false)
        var sheet = openTerms(b)
        tryCompare(sheet, "phase", "failed", 15000)
        compare(child(sheet, "dedicated-terms-message-text").text, "Failed to load Dedicated Node Terms of Service")
        bench.script("GET", "/api/v1/user/dedicated/terms", 200,
                     JSON.stringify({ status: "success", data: { version: 1, content: "x" } }), true)
        var sent = bench.count("/api/v1/user/dedicated/terms")
        tap(child(sheet, "dedicated-terms-retry"))
        tryCompare(sheet, "phase", "loading", 15000)
        verify(shown(sheet, "dedicated-terms-loading"))
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/terms") > sent }, 10000, "the load was sent")
        bench.release()
        tryCompare(sheet, "phase", "done", 15000)
    }

    function test_closingTheSheetOtherwiseIsNoAgreement() {
        bench.setTerms("en-US", 1, "Terms")
        var b = openBuy(offer(3))
        var sheet = openTerms(b)
        tryCompare(sheet, "phase", "done", 15000)
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return findSheet(b.win) === null }, 10000)
        compare(b.page.model.agreed, false)
    }

    function test_theMarkdownStaysInert() {
        bench.setTerms("en-US", 1, "Intro <img src=\"http://127.0.0.1:9/x.png\"> <b>raw</b>\n\n"
                                   + "![pic](http://127.0.0.1:9/y.png)\n\n- one\n- [a link](http://127.0.0.1:9/z)")
        var b = openBuy(offer(3))
        var sheet = openTerms(b)
        tryCompare(sheet, "phase", "done", 15000)
        var md = sheet.markdown
        tryVerify(function() { return md.plainText !== "" }, 15000)
        // Raw HTML is text, the image is refused, the link is only coloured.
        verify(md.plainText.indexOf("<b>raw</b>") >= 0, md.plainText)
        verify(md.plainText.indexOf("<img") >= 0, md.plainText)
        verify(md.refusedResources >= 1)
        compare(md.linkCount, 1)
        // A tap on the link opens nothing and leaves the sheet as it was.
        mouseClick(md, 20, md.height - 10)
        wait(100)
        compare(findSheet(b.win), sheet)
    }

    // --- screenshots ---

    // Light and dark at 400 and 1200 px, and in Russian and simplified Chinese (light), the
    // languages with the longest texts.
    function test_screens_data() {
        return [ { tag: "400 light", w: 400, dark: false }, { tag: "400 dark", w: 400, dark: true },
                 { tag: "1200 light", w: 1200, dark: false }, { tag: "1200 dark", w: 1200, dark: true },
                 { tag: "400 ru", w: 400, dark: false, locale: "ru" }, { tag: "1200 ru", w: 1200, dark: false, locale: "ru" },
                 { tag: "400 zh_CN", w: 400, dark: false, locale: "zh_CN" },
                 { tag: "1200 zh_CN", w: 1200, dark: false, locale: "zh_CN" } ]
    }
    function test_screens(data) {
        if (data.locale) Texts.locale = data.locale
        var suffix = "-" + data.w + (data.locale ? "-" + data.locale : data.dark ? "-dark" : "-light")
        bench.setTerms("en-US", 3, "# Dedicated Node Terms\n\n1. The node is yours for the period you paid.\n"
                                   + "2. Refunds go to the balance.\n\nSee [the help page](https://example.com).")
        var b = openBuy(offer(3, { regions: regions(8), recommended: true, content: "1 TB of traffic a month, one IPv4",
                                   quota_bytes: 1099511627776, prices: { monthly: 3000, quarterly: 8500, yearly: 30000 } }),
                        data.w, data.dark)
        // The pill stands inside the offer's card, at the name.
        var pill = child(b.page, "dedicated-buy-recommended")
        var header = child(b.page, "dedicated-buy-header")
        waitForRendering(b.page)
        var at = pill.mapToItem(header, 0, 0)
        verify(at.x >= 0 && at.y >= 0 && at.x + pill.width <= header.width && at.y + pill.height <= header.height,
               "pill at " + at.x + "," + at.y + " outside the card " + header.width + "x" + header.height)
        shot(b.win, "buy-collapsed" + suffix)
        tap(child(b.page, "dedicated-show-all-regions"))
        agree(b.page)
        shot(b.win, "buy-expanded" + suffix)
        var sheet = openTerms(b)
        tryCompare(sheet, "phase", "done", 15000)
        wait(100)
        shot(b.win, "terms-content" + suffix)
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return findSheet(b.win) === null }, 10000)
        bench.setTerms("en-US", 3, "")
        sheet = openTerms(b)
        tryCompare(sheet, "phase", "done", 15000)
        shot(b.win, "terms-empty" + suffix)
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return findSheet(b.win) === null }, 10000)
        bench.script("GET", "/api/v1/user/dedicated/terms", 422, JSON.stringify({ message: "" }), false)
        sheet = openTerms(b)
        tryCompare(sheet, "phase", "failed", 15000)
        shot(b.win, "terms-failed" + suffix)
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return findSheet(b.win) === null }, 10000)
        shot(b.win, "buy-terms-error" + suffix)
        bench.setTerms("en-US", 1, "ok")
        sheet = openTerms(b)
        tryCompare(sheet, "phase", "done", 15000)
        keyClick(Qt.Key_Escape)
        tryVerify(function() { return findSheet(b.win) === null }, 10000)
        tryCompare(b.page.model, "termsError", "", 15000)
        bench.setPanelNow(now())
        bench.holdNext("/order")
        var sent = bench.count(orderRoute)
        buy(b.page)
        tryVerify(function() { return bench.count(orderRoute) > sent }, 10000)
        shot(b.win, "buy-submitting" + suffix)
        bench.release()
        idle(b.page)
        // The held answer came whole: the payment page is open; an uncertain one offers the order.
        tryVerify(function() { return b.win.current.objectName === "purchasePaymentPage" }, 10000)
        b.win.root.navigator.pop()
        tryCompare(b.win.root.navigator, "busy", false, 15000)
        bench.dropNext("/order")
        buy(b.page)
        tryVerify(function() { return topDialog(b.win) !== null }, 15000)
        wait(300)
        shot(b.win, "found-order" + suffix)
    }
}
