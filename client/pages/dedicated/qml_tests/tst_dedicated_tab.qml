import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Dedicated

// The dedicated tab over the real notifier and watcher against the fake panel: signed out
// only the login card and no pull; sign-in through the tab's login page; widths and columns;
// the sections' spinners, errors and retries, the empty states; unpaid orders; the tab's poll
// request while a machine is set up; the cards' texts, flags, bars, reason boxes and ticker;
// the period picker; the about card and its stored state; screenshots.
TestCase {
    id: test
    name: "DedicatedTab"
    when: windowShown
    visible: true
    width: 1200
    height: 900

    Component { id: hostComponent; DedicatedHost {} }
    Component { id: tabPage; Item { objectName: "tabHolder"; property alias tab: t; DedicatedTab { id: t; anchors.fill: parent } } }
    Component { id: cardHost; Rectangle { color: Theme.colors.surface; property alias card: c; DedicatedMachineCard { id: c; width: parent.width } } }
    Component { id: pickerComponent; DedicatedPeriodPicker {} }
    Component { id: reasonComponent; DedicatedReasonBox {} }
    Component { id: stepsComponent; DedicatedProvisionSteps {} }
    Component { id: flagComponent; DedicatedFlag {} }
    Component { id: chipComponent; DedicatedStatusChip {} }

    SignalSpy { id: picks; signalName: "picked" }

    function init() {
        bench.signOut()
        bench.foldAboutInStore()
        tryVerify(function() { return bench.aboutFoldedInStore() }, 10000, "the about card folded in store")
    }
    function cleanup() {
        bench.release()
    }

    function open(w, h, dark) {
        var win = createTemporaryObject(hostComponent, test, { page: tabPage, width: w || 400, height: h || 800,
                                                               darkTheme: !!dark })
        verify(win)
        tryVerify(function() { return win.current !== null && win.root.navigator.busy === false }, 10000)
        return win
    }
    function tabOf(win) { return win.current.tab }
    function child(item, name) {
        var c = null
        tryVerify(function() { c = findChild(item, name); return c !== null }, 10000, name)
        return c
    }
    // Clicks the item once it and what holds it are laid out: positioners place newly shown
    // items at their next polish, and a click before it lands on what was drawn there.
    function tap(item) {
        tryVerify(function() {
            for (var p = item; p; p = p.parent) {
                if (isPolishScheduled(p)) return false
            }
            return true
        }, 10000, "laid out before the click")
        mouseClick(item)
    }
    function shown(item, name) {
        var c = findChild(item, name)
        return c !== null && c.visible
    }
    // Every visible item of that name below the item, in order.
    function allShown(item, name, out) {
        out = out || []
        if (!item) return out
        if (item.objectName === name && item.visible) out.push(item)
        var kids = item.children
        for (var i = 0; kids && i < kids.length; ++i) allShown(kids[i], name, out)
        return out
    }
    function settled(tab) {
        tryVerify(function() { return !tab.model.fullLoading && tab.model.catalogPhase !== "spinner"
                                       && tab.model.machinesPhase !== "spinner" }, 10000, "the tab loaded")
    }
    // grabImage renders the window itself: no frame is awaited (waitForRendering waits out its
    // whole time-out where nothing changes), only the pointer's hover leaving the controls.
    function shot(win, name) {
        mouseMove(win.contentItem, win.width - 2, win.height - 2)
        wait(150)
        waitForItemPolished(win.contentItem)
        grabImage(win).save(screens.path(name))
    }
    // The client's clock, in seconds: the times the cards compare with.
    function now() { return Math.floor(bench.clientNowMs() / 1000) }
    function tokyo(id, more) {
        var o = { id: id || 3, name: "Tokyo Pro", provider: "lightsail", region: "ap-northeast-1",
                  prices: { monthly: 3000, yearly: 30000 },
                  regions: [{ id: "ap-northeast-1", city: "tokyo", country_code: "jp" }] }
        for (var k in more) o[k] = more[k]
        return JSON.stringify(o)
    }
    function machine(status, more) {
        var m = { name: "Tokyo Pro", kind: "lightsail", region: "ap-northeast-1", region_country: "jp", status: status,
                  provisioning_budget_minutes: 30 }
        for (var k in more) m[k] = more[k]
        return bench.addMachine(JSON.stringify(m))
    }
    function signedInTab(w, h, dark) {
        bench.signIn()
        var win = open(w, h, dark)
        var tab = tabOf(win)
        settled(tab)
        return { win: win, tab: tab }
    }

    // --- signed out, sign-in ---

    function test_signedOutShowsOnlyTheLoginCardAndCannotBePulled() {
        var win = open(400, 800)
        var tab = tabOf(win)
        verify(shown(tab, "dedicated-login-card"))
        compare(shown(tab, "dedicated-mine"), false)
        compare(shown(tab, "dedicated-offers"), false)
        compare(shown(tab, "dedicated-about-card"), false)
        compare(shown(tab, "dedicated-pending-orders"), false)
        compare(tab.flickable.boundsBehavior, Flickable.StopAtBounds)
        var offers = bench.count("/api/v1/user/dedicated/offers"), machines = bench.count("/api/v1/user/dedicated/fetch")
        mouseDrag(tab.flickable, tab.width / 2, 100, 0, 300, Qt.LeftButton, Qt.NoModifier, 20)
        wait(50)
        compare(tab.flickable.verticalOvershoot, 0)
        compare(tab.model.refreshing, false)
        compare(bench.count("/api/v1/user/dedicated/offers"), offers)
        compare(bench.count("/api/v1/user/dedicated/fetch"), machines)
    }

    function test_signInThroughTheTabClosesItsLoginPageAndLoadsEverything() {
        bench.addOffer(tokyo())
        var win = open(400, 800)
        var tab = tabOf(win)
        mouseClick(child(tab, "dedicated-login-action"))
        tryVerify(function() { return win.current && win.current.objectName === "dedicatedLoginPage" }, 10000)
        tryCompare(win.root.navigator, "busy", false, 15000)
        bench.signIn()
        tryVerify(function() { return win.current && win.current.objectName === "tabHolder" }, 10000, "login page closed")
        compare(tab.loginPage, null)
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/offers") >= 1
                                     && bench.count("/api/v1/user/dedicated/fetch") >= 1
                                     && bench.count("/api/v1/user/order/fetch") >= 1 }, 10000, "everything loaded")
        settled(tab)
        verify(shown(tab, "offer-3"))
        compare(shown(tab, "dedicated-login-card"), false)
    }

    function test_signInElsewhereLoadsToo() {
        var win = open(400, 800)
        var tab = tabOf(win)
        bench.signIn()
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/fetch") >= 1
                                     && bench.count("/api/v1/user/order/fetch") >= 1 }, 10000)
        settled(tab)
        compare(win.root.navigator.depth, 1)
    }

    // --- layout ---

    function test_widthsAndColumns_data() {
        return [
            { tag: "751", width: 751, content: 719, two: false },
            { tag: "752", width: 752, content: 720, two: true },
            { tag: "993", width: 993, content: 960, two: true },
            { tag: "1200", width: 1200, content: 960, two: true },
        ]
    }
    function test_widthsAndColumns(data) {
        bench.addOffer(tokyo(3))
        bench.addOffer(tokyo(4, { name: "Osaka" }))
        var t = signedInTab(data.width, 700)
        compare(t.tab.contentWidth, data.content)
        compare(t.tab.twoColumns, data.two)
        var content = t.tab.content
        verify(Math.abs(content.x - (data.width - data.content) / 2) <= 0.5, "centred at " + content.x)
        var a = child(t.tab, "offer-3"), b = child(t.tab, "offer-4")
        if (data.two) {
            tryCompare(b, "x", a.width + 12, 15000)
            compare(b.y, a.y)
            compare(a.width, (data.content - 12) / 2)
        } else {
            tryVerify(function() { return b.y >= a.y + a.height }, 5000, "one under the other")
            compare(a.width, data.content)
            compare(b.x, 0)
        }
    }

    function test_fiveMachinesInTwoColumnsMakeThreeRows() {
        var ids = []
        for (var i = 0; i < 5; ++i) ids.push(machine("active", { used_bytes: 1073741824 * i, quota_bytes: 107374182400 }))
        var t = signedInTab(1000, 900)
        compare(t.tab.model.machinesPhase, "list")
        var cards = ids.map(function(id) { return child(t.tab, "machine-" + id) })
        // Laid out at the next polish.
        tryVerify(function() { return cards[4].y > cards[2].y && cards[2].y > cards[0].y }, 5000, "three rows")
        compare(cards[0].y, cards[1].y)
        compare(cards[2].y, cards[3].y)
        compare(cards[4].x, 0)
        compare(cards[4].width, cards[0].width)
        compare(cards[1].x, cards[0].width + 12)
        var header = child(t.tab, "dedicated-mine-header")
        compare(findChild(header, "dedicated-section-trailing").text, "5 total")
    }

    // --- sections ---

    function test_withoutMachinesThereIsNoHeader() {
        bench.addOffer(tokyo())
        var t = signedInTab()
        compare(t.tab.model.machinesPhase, "empty")
        compare(shown(t.tab, "dedicated-mine"), false)
        compare(shown(t.tab, "dedicated-mine-header"), false)
        verify(shown(t.tab, "dedicated-offers"))
    }

    function test_failedLoadsShowTheirOwnRetry() {
        bench.addOffer(tokyo())
        machine("active")
        bench.dropNext("/fetch")
        bench.dropNext("/offers")
        var t = signedInTab()
        tryCompare(t.tab.model, "machinesPhase", "error", 15000)
        tryCompare(t.tab.model, "catalogPhase", "error", 15000)
        verify(shown(t.tab, "dedicated-mine-header"))
        var machinesRetry = child(t.tab, "dedicated-machines-retry")
        var catalogRetry = child(t.tab, "dedicated-catalog-retry")
        verify(machinesRetry.visible && catalogRetry.visible)
        var errors = allShown(t.tab, "dedicated-load-error")
        compare(errors.length, 2)
        compare(errors[0].children[1].text, "Failed to load your dedicated nodes")
        compare(errors[1].children[1].text, "Failed to load dedicated nodes on sale")
        // The catalog's retry loads only the catalog.
        var machinesAsked = bench.count("/api/v1/user/dedicated/fetch")
        var catalogAsked = bench.count("/api/v1/user/dedicated/offers")
        tap(catalogRetry)
        compare(child(t.tab, "dedicated-about-card").expanded, false)
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/offers") > catalogAsked }, 15000,
                  "the catalog asked for again")
        tryCompare(t.tab.model, "catalogPhase", "data", 15000)
        compare(t.tab.model.machinesPhase, "error")
        compare(bench.count("/api/v1/user/dedicated/fetch"), machinesAsked)
        verify(shown(t.tab, "offer-3"))
        tap(child(t.tab, "dedicated-machines-retry"))
        tryCompare(t.tab.model, "machinesPhase", "list", 15000)
        compare(shown(t.tab, "dedicated-load-error"), false)
    }

    function test_unpricedOffersShowTheEmptyState() {
        bench.addOffer(JSON.stringify({ id: 8, name: "No price", prices: {} }))
        bench.addOffer(JSON.stringify({ id: 9, name: "Zero", prices: { monthly: null } }))
        var t = signedInTab()
        compare(t.tab.model.catalogPhase, "data")
        var empty = child(t.tab, "dedicated-no-offers")
        verify(empty.visible)
        compare(empty.label, "No dedicated nodes on sale right now")
        compare(shown(t.tab, "dedicated-offer-grid"), false)
    }

    function test_recommendedOffersComeFirst() {
        bench.addOffer(tokyo(1, { name: "Plain" }))
        bench.addOffer(tokyo(2, { name: "Best", recommended: true }))
        var t = signedInTab()
        var plain = child(t.tab, "offer-1"), best = child(t.tab, "offer-2")
        tryVerify(function() { return best.y + best.height <= plain.y }, 5000, "the recommended offer first")
        verify(findChild(best, "dedicated-recommend-badge").visible)
        compare(findChild(plain, "dedicated-recommend-badge").visible, false)
    }

    // --- unpaid orders ---

    function test_oneUnpaidOrderOpensItsPaymentTwoTheOrderList() {
        var trade = bench.addOrder(JSON.stringify({ type: 11, status: 0, total_amount: 3000, period: "dedicated",
                                                    created_at: bench.now(), plan: { name: "Tokyo Pro" } }))
        var t = signedInTab()
        tryCompare(t.tab.model, "pendingOrders", 1, 15000)
        var row = child(t.tab, "dedicated-pending-orders")
        verify(row.visible)
        compare(findChild(row, "dedicated-pending-text").text, "You have 1 unpaid dedicated node order(s)")
        mouseClick(row)
        tryVerify(function() { return t.win.current && t.win.current.routeName === "payment" }, 10000, "payment page")
        compare(t.win.current.tradeNo, trade)
        compare(t.win.current.amount, 30)
        t.win.root.navigator.pop()
        tryVerify(function() { return t.win.current && t.win.current.objectName === "tabHolder" }, 10000)
        tryCompare(t.win.root.navigator, "busy", false, 15000)

        bench.addOrder(JSON.stringify({ type: 11, status: 0, total_amount: 6000, period: "dedicated",
                                        created_at: bench.now(), plan: { name: "Osaka" } }))
        bench.loadAll()
        tryCompare(t.tab.model, "pendingOrders", 2, 15000)
        mouseClick(row)
        tryVerify(function() { return t.win.current && t.win.current.routeName === "orderRecords" }, 10000, "order list")
    }

    // --- polling ---

    function test_thePollRequestFollowsMachinesInSetUp() {
        var id = machine("provisioning", { provisioning: { started_at: now() - 60, stage: "creating" } })
        var t = signedInTab()
        tryCompare(t.tab.model, "polling", true, 15000)
        compare(bench.pollInterval() <= 15000, true)
        // Active: the request goes (the watcher's own may stay).
        bench.setMachineField(id, "status", "\"active\"")
        bench.loadAll()
        tryCompare(t.tab.model, "polling", false, 15000)
        // Set up again: one new request.
        bench.setMachineField(id, "status", "\"pending\"")
        bench.loadAll()
        tryCompare(t.tab.model, "polling", true, 15000)
        // Sign-out forgets it; the notifier's reset dropped it.
        bench.signOut()
        tryCompare(t.tab.model, "polling", false, 15000)
        compare(bench.hasPollTimer(), false)
    }

    function test_removalReleasesThePollRequest() {
        machine("pending")
        var t = signedInTab()
        tryCompare(t.tab.model, "polling", true, 15000)
        t.win.destroy()
        tryVerify(function() { return bench.pollInterval() !== 15000 }, 10000, "the 15 s request released")
    }

    // --- machine cards ---

    function test_aPendingMachineWithoutProvisioningHasNoTicker() {
        var id = machine("pending")
        var t = signedInTab()
        var card = child(t.tab, "machine-" + id)
        compare(card.subtitleLabel.text, "Preparing")
        compare(card.ticking, false)
        compare(card.ticker.running, false)
        var bar = findChild(card, "dedicated-stage-bar")
        compare(bar.value, "1/4")
        compare(bar.Accessible.name, "Preparing")
        compare(findChild(card, "dedicated-machine-chip").text, "Awaiting setup")
    }

    function test_aProvisioningMachineTicksAndStopsWhenActive() {
        var id = machine("provisioning", { provisioning: { started_at: now() - 65, stage: "installing" } })
        var t = signedInTab()
        var card = child(t.tab, "machine-" + id)
        verify(card.ticking)
        verify(card.ticker.running)
        compare(card.subtitleLabel.text, "Installing · Elapsed 1:05")
        // The clock moves: the next tick shows the new time.
        var before = card.subtitleLabel.text
        bench.advance(60000)
        tryVerify(function() { return card.subtitleLabel.text !== before }, 5000, "the elapsed time redrawn")
        bench.setMachineField(id, "status", "\"active\"")
        // The clock's move started a poll whose answer may still say "provisioning".
        bench.reloadMachines()
        tryVerify(function() { return !card.ticker.running }, 10000, "the ticker stopped")
    }

    function test_machineCardsPerStatus_data() {
        return [
            { tag: "active warning", status: "active", more: { used_bytes: 85 * 1073741824, quota_bytes: 100 * 1073741824 },
              usage: "warning", bold: true, reason: "" },
            { tag: "active normal", status: "active", more: { used_bytes: 10 * 1073741824, quota_bytes: 100 * 1073741824 },
              usage: "normal", bold: false, reason: "" },
            { tag: "quota", status: "blocked", more: { block_reasons: ["quota"], used_bytes: 10, quota_bytes: 100 * 1073741824 },
              usage: "danger", bold: true, reason: "danger" },
            { tag: "expired", status: "blocked", more: { block_reasons: ["expired"] }, usage: "", reason: "warning" },
            { tag: "banned", status: "blocked", more: { block_reasons: ["banned", "expired"] }, usage: "", reason: "danger" },
            { tag: "failed", status: "failed", more: {}, usage: "", reason: "danger" },
        ]
    }
    function test_machineCardsPerStatus(data) {
        var id = machine(data.status, data.more)
        var t = signedInTab()
        var card = child(t.tab, "machine-" + id)
        var usage = findChild(card, "dedicated-machine-usage")
        compare(usage.visible, data.usage !== "")
        if (data.usage !== "") {
            compare(usage.tone, data.usage)
            compare(usage.label.font.bold, data.bold)
            var fill = findChild(usage, "dedicated-usage-fill")
            var c = t.win.colors
            var want = data.usage === "danger" ? c.error : data.usage === "warning" ? c.tertiary : c.primary
            verify(Qt.colorEqual(fill.color, want), "bar colour " + fill.color)
        }
        var reason = findChild(card, "dedicated-machine-reason")
        compare(reason.visible, data.reason !== "")
        if (data.reason !== "") compare(reason.tone, data.reason)
    }

    function test_activeAndSettingUpChipsDiffer() {
        var a = createTemporaryObject(chipComponent, test, { view: { tone: "normal", icon: "check_circle", text: "Running" } })
        var b = createTemporaryObject(chipComponent, test, { view: { tone: "progress", icon: "autorenew", text: "Setting up" } })
        verify(!Qt.colorEqual(a.color, b.color))
        verify(!Qt.colorEqual(a.pair.foreground, b.pair.foreground))
        compare(a.Accessible.name, "Running")
    }

    function test_flags_data() {
        return [
            { tag: "jp spaced", code: " jp ", picture: true },
            { tag: "US", code: "US", picture: true },
            { tag: "xk", code: "xk", picture: false },
            { tag: "none", code: "", picture: false },
        ]
    }
    function test_flags(data) {
        var f = createTemporaryObject(flagComponent, test, { code: data.code, size: 32 })
        compare(f.height, 24)
        compare(f.globe, !data.picture)
        var pic = findChild(f, "dedicated-flag-picture")
        compare(pic.visible, data.picture)
        if (data.picture) {
            compare(f.asset, ":/assets/flags/" + data.code.trim().toLowerCase() + ".svg")
            compare(pic.status, "ready")
        }
        compare(findChild(f, "dedicated-flag-globe").parent.visible, !data.picture)
    }

    function test_theReasonActionMovesUnderTheMessageBelow420_data() {
        return [{ tag: "419", width: 419, beside: false }, { tag: "420", width: 420, beside: true }]
    }
    function test_theReasonActionMovesUnderTheMessageBelow420(data) {
        var box = createTemporaryObject(reasonComponent, test, { width: data.width, tone: "danger", icon: "error_outline",
                                                                 text: "Setup failed.", actionText: "Contact support" })
        var action = box.action
        verify(action.visible)
        if (data.beside) {
            verify(action.y < box.message.y + box.message.height, "beside: " + action.y)
            verify(action.x >= box.message.x + box.message.width)
        } else {
            verify(action.y >= box.message.y + box.message.height, "under: " + action.y)
            compare(action.x + action.width, box.width - 12)
        }
        verify(box.height >= action.y + action.height)
    }

    function test_aFailedCardsActionOpensSupport() {
        var id = machine("failed", { created_at: bench.now() - 86400 })
        var t = signedInTab(1200, 800)
        var card = child(t.tab, "machine-" + id)
        var action = findChild(card, "dedicated-reason-action")
        verify(action.visible)
        mouseClick(action)
        tryVerify(function() { return t.win.current && t.win.current.objectName === "supportChatPage" }, 10000)
    }

    function test_provisionStepsForCreating() {
        var steps = createTemporaryObject(stepsComponent, test, { width: 360, stage: 1,
            labels: ["Preparing", "Creating the server", "Installing and configuring the VPN software", "Running final checks"],
            installingHint: "This step takes the longest" })
        var states = []
        for (var i = 0; i < 4; ++i) states.push(findChild(steps, "dedicated-step-" + i).stepState)
        compare(states, ["done", "current", "todo", "todo"])
        compare(steps.value, "2/4")
        compare(steps.Accessible.name, "Creating the server")
        compare(findChild(steps, "dedicated-step-2").hint, "")
        steps.stage = 2
        compare(findChild(steps, "dedicated-step-2").hint, "This step takes the longest")
        compare(findChild(steps, "dedicated-step-2").lineAboveDone, true)
        compare(findChild(steps, "dedicated-step-2").lineBelowDone, false)
    }

    // --- offer cards and picker ---

    function test_offerCards_data() {
        return [
            { tag: "yearly only", prices: { yearly: 30000 }, price: "¥300", per: "/Yearly", cheaper: "" },
            { tag: "monthly and yearly", prices: { monthly: 3000, yearly: 30000 }, price: "¥30", per: "/mo",
              cheaper: "Yearly ≈ ¥25/mo" },
        ]
    }
    function test_offerCards(data) {
        bench.addOffer(tokyo(5, { prices: data.prices }))
        var t = signedInTab()
        var card = child(t.tab, "offer-5")
        compare(card.priceLabel.text, data.price)
        compare(card.perLabel.text, data.per)
        compare(card.cheaperLabel.text, data.cheaper)
        compare(card.cheaperLabel.visible, data.cheaper !== "")
        compare(card.summaryLabel.text, "Japan")
    }

    // The panel's names and notes are text: markup shows as written and loads nothing.
    function test_panelTextsAreShownLiterally() {
        var markup = "<b>Tokyo</b><img src=\"https://example.invalid/x.png\">"
        bench.addOffer(tokyo(9, { name: markup, quota_note: "<i>Unmetered</i>" }))
        var id = machine("active", { name: "<u>Mine</u>", region_country: "", region: "nowhere" })
        var t = signedInTab()
        var card = child(t.tab, "offer-9")
        var name = findChild(card, "dedicated-offer-name")
        compare(name.text, markup)
        compare(name.textFormat, Text.PlainText)
        compare(card.summaryLabel.text, "Japan · <i>Unmetered</i>")
        compare(card.summaryLabel.textFormat, Text.PlainText)
        var title = child(t.tab, "machine-" + id).titleLabel
        compare(title.text, "<u>Mine</u>")
        compare(title.textFormat, Text.PlainText)
    }

    function test_offerCountriesAndFlags() {
        var codes = ["jp", "us", "de", "gb", "fr", "sg", "au"]
        bench.addOffer(tokyo(6, { regions: codes.slice(0, 2).map(function(c, i) { return { id: "r" + i, country_code: c } }) }))
        bench.addOffer(tokyo(7, { regions: codes.map(function(c, i) { return { id: "r" + i, country_code: c } }) }))
        var t = signedInTab()
        var two = child(t.tab, "offer-6"), seven = child(t.tab, "offer-7")
        compare(two.summaryLabel.text, "2 countries available")
        compare(two.flagRow.count, 2)
        compare(seven.summaryLabel.text, "7 countries available")
        compare(seven.flagRow.count, 5)
    }

    function test_pickerRows_data() {
        return [
            { tag: "three", prices: { monthly: 3000, quarterly: 8400, yearly: 30000 }, rows: [3] },
            { tag: "four", prices: { monthly: 3000, quarterly: 8400, half_yearly: 16000, yearly: 30000 }, rows: [2, 2] },
            { tag: "five", prices: { monthly: 3000, quarterly: 8400, half_yearly: 16000, yearly: 30000, two_yearly: 50000 },
              rows: [2, 2, 1] },
            { tag: "one", prices: { yearly: 30000 }, rows: [1] },
        ]
    }
    function test_pickerRows(data) {
        var p = createTemporaryObject(pickerComponent, test, { width: 400, prices: data.prices, selected: "yearly" })
        var tiles = p.periods.map(function(period) { return findChild(p, "dedicated-period-" + period) })
        var ys = []
        for (var i = 0; i < tiles.length; ++i) if (ys.indexOf(tiles[i].y) < 0) ys.push(tiles[i].y)
        compare(ys.length, data.rows.length)
        var perRow = ys.map(function(y) { return tiles.filter(function(t) { return t.y === y }).length })
        compare(perRow, data.rows)
        var columns = data.rows[0]
        for (i = 0; i < tiles.length; ++i) {
            compare(tiles[i].width, (400 - 12 * (columns - 1)) / columns)
            verify(tiles[i].height >= 72)
            compare(tiles[i].x, (i % columns) * (tiles[i].width + 12))
        }
        // The tiles of a row share its tallest height.
        for (i = 1; i < tiles.length; ++i) if (tiles[i].y === tiles[i - 1].y) compare(tiles[i].height, tiles[i - 1].height)
        compare(tiles.filter(function(t) { return t.isSelected }).length, 1)
    }

    function test_pickerMonthlyEquivalents_data() {
        return [
            { tag: "half-yearly 1503", period: "half_yearly", price: 1503, shown: "¥2.51/mo" },
            { tag: "quarterly 1000", period: "quarterly", price: 1000, shown: "¥3.33/mo" },
            { tag: "yearly 30000", period: "yearly", price: 30000, shown: "¥25/mo" },
            { tag: "monthly", period: "monthly", price: 3000, shown: "" },
        ]
    }
    function test_pickerMonthlyEquivalents(data) {
        var prices = {}
        prices[data.period] = data.price
        var p = createTemporaryObject(pickerComponent, test, { width: 300, prices: prices, selected: "" })
        var tile = findChild(p, "dedicated-period-" + data.period)
        compare(tile.showsMonthly, data.shown !== "")
        compare(tile.monthlyText, data.shown)
    }

    function test_pickerReportsEveryTapAndAMissingSelection() {
        var p = createTemporaryObject(pickerComponent, test, { width: 400, prices: { monthly: 3000, yearly: 30000 },
                                                               selected: "quarterly" })
        picks.target = p
        picks.clear()
        var tiles = [findChild(p, "dedicated-period-monthly"), findChild(p, "dedicated-period-yearly")]
        compare(tiles[0].isSelected || tiles[1].isSelected, false)
        mouseClick(tiles[1])
        p.selected = "yearly"
        mouseClick(tiles[1])
        compare(picks.count, 2)
        compare(picks.signalArguments[0][0], "yearly")
        compare(picks.signalArguments[1][0], "yearly")
        verify(tiles[1].Accessible.selected)
        var none = createTemporaryObject(pickerComponent, test, { width: 400, prices: {} })
        compare(none.visible, false)
        compare(none.implicitHeight, 0)
    }

    // --- about card ---

    function test_aboutFactsByCatalog_data() {
        return [
            { tag: "no catalog", fail: true, facts: 4, fee: "" },
            { tag: "limit 0 fee 1550", fail: false, limit: 0, fee: 1550, facts: 5, feeText: "¥15.5 setup fee" },
            { tag: "fee 1500", fail: false, limit: 3, fee: 1500, facts: 6, feeText: "¥15 setup fee" },
        ]
    }
    function test_aboutFactsByCatalog(data) {
        if (data.fail) bench.dropNext("/offers")
        else {
            bench.setCatalogField("ip_change_limit", data.limit)
            bench.setCatalogField("setup_fee", data.fee)
        }
        var t = signedInTab()
        var about = child(t.tab, "dedicated-about-card")
        compare(about.rows.count, data.facts)
        var texts = []
        for (var i = 0; i < about.rows.count; ++i) texts.push(about.rows.itemAt(i).text)
        if (data.feeText) verify(texts[3].indexOf(data.feeText) >= 0, texts[3])
        compare(texts.some(function(x) { return x.indexOf("Change your IP") === 0 }), data.facts === 6)
    }

    function test_theAboutCardStaysUnfoldedAfterTheTabIsMadeAgain() {
        var t = signedInTab()
        var about = child(t.tab, "dedicated-about-card")
        compare(about.expanded, false)
        mouseClick(child(about, "dedicated-about-toggle"))
        compare(about.expanded, true)
        tryCompare(about.arrow, "rotation", 180, 15000)
        tryCompare(about.body, "height", about.body.children[0].implicitHeight + 16, 15000)
        t.win.destroy()
        wait(0)
        var again = open(400, 800)
        var tab = tabOf(again)
        settled(tab)
        var card = child(tab, "dedicated-about-card")
        tryCompare(card, "expanded", true, 15000)
        // Folded again for the next test.
        mouseClick(child(card, "dedicated-about-toggle"))
        compare(card.expanded, false)
    }

    // --- pull to refresh ---

    function test_aPullPastTheThresholdLoadsEverythingAgain() {
        bench.addOffer(tokyo())
        var t = signedInTab()
        var offersBefore = bench.count("/api/v1/user/dedicated/offers")
        var ordersBefore = bench.count("/api/v1/user/order/fetch")
        bench.holdNext("/offers")
        mouseDrag(t.tab.flickable, t.tab.width / 2, 60, 0, 400, Qt.LeftButton, Qt.NoModifier, 30)
        tryCompare(t.tab.model, "refreshing", true, 15000)
        verify(shown(t.tab, "dedicated-pull-indicator"))
        // Held at the panel: the indicator stays until the answer goes out.
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/offers") > offersBefore }, 10000)
        wait(50)
        compare(t.tab.model.refreshing, true)
        bench.release()
        tryCompare(t.tab.model, "refreshing", false, 15000)
        verify(bench.count("/api/v1/user/dedicated/offers") > offersBefore)
        verify(bench.count("/api/v1/user/order/fetch") > ordersBefore)
    }

    function test_aPullRetriesTheFailedRouteUpdates() {
        var id = machine("provisioning", { provisioning: { started_at: now() - 60, stage: "verifying" } })
        var t = signedInTab()
        tryCompare(t.tab.model, "polling", true, 15000)
        bench.setSubscriptionUpdates(false)
        var before = bench.subscriptionUpdates()
        bench.setMachineField(id, "status", "\"active\"")
        bench.loadAll()
        // The update and its three retries (30, 60 and 120 s later) fail.
        tryVerify(function() {
            if (bench.syncFailures() > 0) return true
            bench.advance(30000)
            return false
        }, 20000, "the route update given up")
        var tries = bench.subscriptionUpdates()
        compare(tries - before, 4)
        bench.setSubscriptionUpdates(true)
        mouseDrag(t.tab.flickable, t.tab.width / 2, 60, 0, 400, Qt.LeftButton, Qt.NoModifier, 30)
        tryCompare(t.tab.model, "refreshing", true, 15000)
        tryCompare(t.tab.model, "refreshing", false, 15000)
        compare(bench.subscriptionUpdates(), tries + 1)
        compare(bench.syncFailures(), 0)
        // Without failures a pull updates nothing.
        var asked = bench.count("/api/v1/user/dedicated/offers")
        mouseDrag(t.tab.flickable, t.tab.width / 2, 60, 0, 400, Qt.LeftButton, Qt.NoModifier, 30)
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/offers") > asked && !t.tab.model.refreshing },
                  10000, "the second pull done")
        compare(bench.subscriptionUpdates(), tries + 1)
    }

    // --- screenshots ---

    function test_screens_data() {
        return [
            { tag: "400 light", width: 400, dark: false },
            { tag: "400 dark", width: 400, dark: true },
            { tag: "1200 light", width: 1200, dark: false },
            { tag: "1200 dark", width: 1200, dark: true },
        ]
    }
    function test_screens(data) {
        var suffix = "_" + data.width + (data.dark ? "_dark" : "")
        var win = open(data.width, 900, data.dark)
        shot(win, "signed_out" + suffix)
        win.destroy()
        // Gone before the sign-in, which it would answer with loads of its own.
        wait(20)

        bench.signIn()
        bench.holdNext("/offers")
        bench.holdNext("/fetch")
        var offers = bench.count("/api/v1/user/dedicated/offers"), machines = bench.count("/api/v1/user/dedicated/fetch")
        win = open(data.width, 900, data.dark)
        tryCompare(tabOf(win).model, "fullLoading", true, 15000)
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/offers") > offers
                                     && bench.count("/api/v1/user/dedicated/fetch") > machines }, 10000)
        verify(shown(tabOf(win), "dedicated-full-loading"))
        compare(tabOf(win).model.fullLoading, true)
        shot(win, "loading" + suffix)
        win.destroy()
        bench.release()
        // The released loads end before the book changes (a later load would join them).
        tryVerify(function() { return bench.loadsIdle() }, 10000, "the released loads ended")

        bench.addOrder(JSON.stringify({ type: 11, status: 0, total_amount: 3000, period: "dedicated",
                                        created_at: bench.now(), plan: { name: "Tokyo Pro" } }))
        var now = test.now()
        machine("provisioning", { provisioning: { started_at: now - 125, stage: "creating" } })
        machine("pending", { region_country: "us", region: "us-west-2", name: "US West" })
        machine("active", { auto_renewal: true, expired_at: now + 20 * 86400, used_bytes: 85 * 1073741824,
                            quota_bytes: 100 * 1073741824 })
        machine("blocked", { block_reasons: ["quota"], used_bytes: 100 * 1073741824, quota_bytes: 100 * 1073741824,
                             quota_reset_at: now + 5 * 86400, region_country: "sg", region: "ap-southeast-1" })
        machine("blocked", { block_reasons: ["expired"], expired_at: now - 86400, region_country: "de", region: "eu-central-1" })
        machine("failed", { created_at: now - 3600, region_country: "xk", region: "somewhere" })
        bench.addOffer(tokyo(1, { name: "Tokyo Pro", recommended: true }))
        bench.addOffer(JSON.stringify({ id: 2, name: "Global Basic", provider: "linode",
                                        prices: { monthly: 1500, quarterly: 4200, yearly: 15000 }, quota_bytes: 536870912000,
                                        regions: ["us", "de", "gb", "fr", "sg", "au", "jp"].map(function(c, i) {
                                            return { id: "g" + i, country_code: c } }) }))
        win = open(data.width, 900, data.dark)
        var tab = tabOf(win)
        settled(tab)
        tryCompare(tab.model.machineRows, "count", 6, 15000)
        tryCompare(tab.model.offerRows, "count", 2, 15000)
        tryCompare(tab.model, "pendingOrders", 1, 15000)
        var about = child(tab, "dedicated-about-card")
        var flick = tab.flickable
        var toggle = child(about, "dedicated-about-toggle")
        // Scrolled to the end once the cards are laid out: the heading in the window.
        tryVerify(function() {
            flick.contentY = Math.max(0, flick.contentHeight - flick.height)
            var at = toggle.mapToItem(win.contentItem, 0, 0)
            return at.y >= 0 && at.y + toggle.height <= win.height
        }, 5000, "the about card's heading in sight")
        compare(about.expanded, false)
        mouseClick(toggle)
        compare(about.expanded, true)
        tryCompare(about.body, "height", about.body.children[0].implicitHeight + 16, 15000)
        tryCompare(about.arrow, "rotation", 180, 15000)
        flick.contentY = 0
        shot(win, "full" + suffix)
        // And its end, the about card unfolded.
        flick.contentY = flick.contentHeight - flick.height
        shot(win, "full_end" + suffix)
        mouseClick(child(about, "dedicated-about-toggle"))
        compare(about.expanded, false)
        win.destroy()
    }
}
