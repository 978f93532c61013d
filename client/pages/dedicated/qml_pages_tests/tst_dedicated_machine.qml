import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

// The machine page, the renew and refund sheets and the sheet frame over the real notifier
// and watcher against the fake panel, on the fake clock: the views without a machine, the
// sections by status and block reason, the IP change (blocks, cool-down ticking, the
// confirmation, the pending mark), auto-renewal, renewal and refund outcomes, the frame's
// lock while busy, the payment follow-up's way to the page; screenshots per status.
TestCase {
    id: test
    name: "DedicatedMachine"
    when: windowShown
    visible: true
    width: 1200
    height: 900

    Component { id: hostComponent; DedicatedHost {} }
    DedicatedTaps { id: taps }
    Component { id: basePage; Item { objectName: "basePage" } }
    Component { id: tabPage; Item { objectName: "tabHolder"; property alias tab: t; DedicatedTab { id: t; anchors.fill: parent } } }
    Component { id: machineComponent; DedicatedMachinePage {} }

    readonly property string fetchRoute: "/api/v1/user/dedicated/fetch"
    readonly property string orders: "/api/v1/user/order/fetch"

    function init() {
        bench.signOut()
        bench.signIn()
        addTokyo()
    }
    // The offer whose region names the machines' city.
    function addTokyo() {
        bench.addOffer(JSON.stringify({ id: 3, name: "Tokyo Pro", provider: "lightsail", region: "ap-northeast-1",
                                        prices: { monthly: 3000 },
                                        regions: [{ id: "ap-northeast-1", city: "tokyo", country_code: "jp" }] }))
    }
    function cleanup() {
        bench.release()
        Texts.locale = "en"
    }

    function open(w, dark, base) {
        var width = w || 400
        var win = createTemporaryObject(hostComponent, test, { page: base || basePage, width: width, height: test.height,
                                                               x: (test.width - width) / 2, darkTheme: !!dark })
        verify(win)
        tryVerify(function() { return win.current !== null && win.root.navigator.busy === false }, 10000)
        return win
    }
    function now() { return Math.floor(bench.clientNowMs() / 1000) }
    function machine(status, more) {
        var m = { name: "Tokyo Pro", kind: "lightsail", region: "ap-northeast-1", region_country: "jp", status: status,
                  provisioning_budget_minutes: 30, ipv4: "198.51.100.7", used_bytes: 91268055040,
                  quota_bytes: 1099511627776, created_at: now() - 10 * 86400, expired_at: now() + 20 * 86400,
                  renew_prices: { monthly: 3000, yearly: 30000 } }
        for (var k in more) m[k] = more[k]
        return bench.addMachine(JSON.stringify(m))
    }
    // The machine page over a base page, once its first forced load ended.
    function openPage(id, w, dark) {
        var win = open(w, dark)
        win.root.push(machineComponent, { machineId: id })
        tryVerify(function() { return win.current && win.current.objectName === "dedicatedMachinePage" }, 10000)
        tryCompare(win.root.navigator, "busy", false, 15000)
        var page = win.current
        tryCompare(page.model, "loadedOnce", true, 10000)
        tryVerify(function() { return bench.hasCatalog() && bench.loadsIdle() }, 10000, "the catalog loaded")
        return { win: win, page: page }
    }
    function tap(item, x, y) { taps.tap(test, item, x, y) }
    function child(item, name) {
        var c = null
        tryVerify(function() { c = findChild(item, name); return c !== null }, 10000, name)
        return c
    }
    // An action tile is tapped once it takes taps: enabled, shown and inside the window, laid
    // out. A tap before that (a reload in flight, the column still growing) is lost.
    function tapAction(page, name) {
        var t = null
        tryVerify(function() {
            t = findChild(page, name)
            if (!t || !t.visible || !t.enabled || !t.Window.window) return false
            var p = t.mapToItem(null, t.width / 2, t.height / 2)
            return p.x >= 0 && p.y >= 0 && p.x < t.Window.window.width && p.y < t.Window.window.height
        }, 10000, name + " takes taps")
        waitForItemPolished(t)
        tap(t)
    }
    function shown(item, name) {
        var c = findChild(item, name)
        return c !== null && c.visible
    }
    function action(page, id) {
        var rows = page.view.actions || []
        for (var i = 0; i < rows.length; ++i) if (rows[i].id === id) return rows[i]
        return null
    }
    function snack(win) { return win.root.notices.current }
    function topDialog(win) { return win.root.dialogs.topDialog() }
    function findIn(item, name) {
        if (!item) return null
        if (item.objectName === name && item.visible) return item
        var kids = item.children
        for (var i = 0; kids && i < kids.length; ++i) {
            var f = findIn(kids[i], name)
            if (f) return f
        }
        return null
    }
    function sheet(win, name) { return findIn(win.root.Overlay.overlay, name) }
    function waitSheet(win, name) {
        var s = null
        tryVerify(function() { s = sheet(win, name); return s !== null }, 10000, name)
        tryVerify(function() { return s.sheet && s.sheet.opened }, 10000, name + " opened")
        return s
    }
    function sheetGone(win, name) { tryVerify(function() { return sheet(win, name) === null }, 10000, name + " closed") }
    function textsIn(item, out) {
        out = out || []
        if (!item || !item.visible) return out
        if (typeof item.text === "string" && item.text !== "") out.push(item.text)
        var kids = item.children
        for (var i = 0; kids && i < kids.length; ++i) textsIn(kids[i], out)
        return out
    }
    // grabImage renders the window itself: no frame is awaited (waitForRendering waits out its
    // whole time-out where nothing changes), only the pointer's hover leaving the controls.
    function shot(win, name) {
        mouseMove(win, win.width - 2, 2)
        wait(150)
        waitForItemPolished(win.contentItem)
        grabImage(win).save(screens.path(name))
    }

    // --- without a machine ---

    function test_anUnknownIdShowsTheRingThenGone() {
        machine("active")
        bench.holdNext("/fetch")
        var sent = bench.count(fetchRoute)
        var win = open()
        win.root.push(machineComponent, { machineId: 999 })
        tryVerify(function() { return win.current.objectName === "dedicatedMachinePage" }, 10000)
        var page = win.current
        // Until the first forced load ends, whatever the list holds.
        verify(shown(page, "dedicated-machine-loading"))
        compare(page.model.phase, "loading")
        wait(300)
        compare(page.model.phase, "loading")
        bench.release()
        tryCompare(page.model, "phase", "gone", 30000)
        compare(child(page, "dedicated-machine-gone-title").text, "This dedicated node has been destroyed")
        compare(page.title, "")
        // The column places the button below the new title at its next polish.
        waitForRendering(page)
        tap(child(page, "dedicated-gone-back"))
        tryVerify(function() { return win.current.objectName === "basePage" }, 10000)
    }

    function test_aFailedFirstLoadShowsTheErrorWithRetry() {
        var id = machine("active")
        bench.dropNext("/fetch")
        var b = openPage(id)
        compare(b.page.model.phase, "error")
        tap(child(b.page, "dedicated-machine-retry"))
        tryCompare(b.page.model, "phase", "machine", 15000)
    }

    function test_thePageHoldsAPollRequestWhileItExists() {
        var id = machine("active")
        var b = openPage(id)
        verify(b.page.model.polling)
        compare(bench.pollInterval(), 15000)
        b.win.root.navigator.pop()
        tryVerify(function() { return b.win.current.objectName === "basePage" }, 10000)
        tryVerify(function() { return !bench.hasPollTimer() }, 5000)
    }

    // --- sections ---

    function test_sectionsByStatus_data() {
        return [
            { tag: "provisioning", status: "provisioning", more: { provisioning: { started_at: 0, stage: "installing", budget_minutes: 30 } },
              sections: ["progress", "hint"] },
            { tag: "active", status: "active", more: {}, sections: ["ip", "usage", "actions"] },
            { tag: "active without an address", status: "active", more: { ipv4: null }, sections: ["usage", "actions"] },
            { tag: "blocked", status: "blocked", more: { block_reasons: ["manual"] }, sections: ["blocked", "ip", "usage", "actions"] },
            { tag: "failed", status: "failed", more: {}, sections: ["failed"] },
            { tag: "destroying", status: "destroying", more: {}, sections: ["ip"] },
        ]
    }
    function test_sectionsByStatus(data) {
        var more = data.more
        if (more.provisioning) more.provisioning.started_at = now() - 100
        var id = machine(data.status, more)
        var b = openPage(id)
        compare(b.page.view.sections, data.sections)
        tryCompare(b.page, "title", "Japan · Tokyo", 15000)
    }

    function test_blockReasons_data() {
        return [
            { tag: "quota and banned", reasons: ["quota", "banned"], text: "Your account has been banned and the node is stopped. Please contact support." },
            { tag: "expired", reasons: ["expired"], text: "The node has expired and its machine is being deleted without a retention period." },
            { tag: "manual", reasons: ["manual"], text: "The node was stopped by an administrator. Please contact support." },
        ]
    }
    function test_blockReasons(data) {
        var id = machine("blocked", { block_reasons: data.reasons })
        var b = openPage(id)
        compare(child(b.page, "dedicated-machine-reason").text, data.text)
    }

    function test_anExpiredBlockHasNoRenewRowButRefund() {
        var id = machine("blocked", { block_reasons: ["expired"], expired_at: now() - 86400 })
        var b = openPage(id)
        compare(action(b.page, "renew"), null)
        verify(action(b.page, "refund") !== null)
        verify(child(b.page, "dedicated-machine-period").text.indexOf("Expired ") === 0)
    }

    function test_theHeaderLine_data() {
        return [
            { tag: "lightsail, opened", kind: "lightsail", created: true, parts: 3, provider: "AWS" },
            { tag: "other kind, never opened", kind: "vultr", created: false, parts: 1, provider: "" },
        ]
    }
    function test_theHeaderLine(data) {
        var id = machine("active", { kind: data.kind, created_at: data.created ? now() - 86400 : 0 })
        var b = openPage(id)
        var line = child(b.page, "dedicated-machine-detail").text
        var parts = line.split(" · ")
        compare(parts.length, data.parts, line)
        if (data.provider !== "") compare(parts[0], data.provider)
        verify(parts.indexOf("#" + id) >= 0, line)
        if (data.created) verify(parts[2].indexOf("Opened\u00a0") === 0, parts[2])
        verify(line.indexOf("Opened ") < 0, "no breakable space inside a part")
    }

    function test_slowSetUpAndTheTicker() {
        var id = machine("provisioning", { provisioning: { started_at: now() - 31 * 60, stage: "creating", budget_minutes: 30 } })
        var b = openPage(id)
        compare(b.page.view.progress.slow, true)
        compare(child(b.page, "dedicated-machine-note").text,
                "Taking longer than expected, still working on it. If it times out, you will be refunded in full automatically.")
        verify(b.page.model.ticking)
        var before = child(b.page, "dedicated-machine-elapsed").text
        bench.advance(1000)
        tryVerify(function() { return child(b.page, "dedicated-machine-elapsed").text !== before }, 15000)
    }

    function test_noTickerWithoutARunningTime() {
        var id = machine("active")
        var b = openPage(id)
        compare(b.page.model.ticking, false)
    }

    // --- IP change ---

    function test_changeIpSubtitles_data() {
        return [
            { tag: "lightsail", kind: "lightsail", more: {}, subtitle: "3 left this month · Only IPv4 is changed", enabled: true },
            { tag: "linode", kind: "linode", more: {}, subtitle: "3 left this month · Both IPv4 and IPv6 are changed", enabled: true },
            { tag: "0 of 3", kind: "linode", more: { ip_change_count: 3, ip_change_limit: 3 }, subtitle: "limit", enabled: false },
        ]
    }
    function test_changeIpSubtitles(data) {
        var more = data.more
        more.kind = data.kind
        var id = machine("active", more)
        var b = openPage(id)
        var row = action(b.page, "change-ip")
        compare(row.enabled, data.enabled)
        if (data.subtitle === "limit") {
            var d = new Date(bench.clientNowMs())
            var first = Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + 1, 1) / 1000
            compare(row.subtitle, "No changes left this month. Available again on " + DedicatedTexts.shortDate(first, now()))
        } else {
            compare(row.subtitle, data.subtitle)
        }
    }

    function test_theCooldownCountsDownOnTheClock() {
        var id = machine("active", { ip_change_count: 1, ip_changed_at: now() - 3590, ip_change_cooldown: 3600 })
        var b = openPage(id)
        compare(action(b.page, "change-ip").subtitle, "Available again in 0:10")
        compare(action(b.page, "change-ip").enabled, false)
        verify(b.page.model.ticking)
        bench.advance(1000)
        tryVerify(function() { return action(b.page, "change-ip").subtitle === "Available again in 0:09" }, 5000)
        bench.advance(9000)
        tryVerify(function() { return action(b.page, "change-ip").enabled }, 5000)
        tryCompare(b.page.model, "ticking", false, 15000)
    }

    function test_aCancelledConfirmationSendsNothing() {
        var id = machine("active")
        var b = openPage(id)
        var ipChanges = bench.count("/api/v1/user/dedicated/change-ip")
        tapAction(b.page, "dedicated-action-change-ip")
        tryVerify(function() { return topDialog(b.win) !== null }, 10000)
        var dialog = topDialog(b.win)
        compare(dialog.objectName, "dedicated-change-ip-dialog")
        verify(dialog.scope === "Only IPv4 is changed")
        tap(child(dialog, "dedicated-change-ip-cancel"))
        tryVerify(function() { return topDialog(b.win) === null }, 10000)
        wait(200)
        compare(bench.count("/api/v1/user/dedicated/change-ip"), ipChanges)
        compare(b.page.model.changingIp, false)
    }

    function test_theRowStaysBusyUntilANewerChangeTime() {
        var earlier = now() - 7200
        var id = machine("active", { ip_change_count: 1, ip_changed_at: earlier })
        bench.setChangeIpDelay(2)
        var b = openPage(id)
        var ipChanges = bench.count("/api/v1/user/dedicated/change-ip")
        tryVerify(function() { return b.page.model.canChangeIp() }, 10000)
        b.page.changeIp()
        tryVerify(function() { return topDialog(b.win) !== null }, 10000)
        tap(child(topDialog(b.win), "dedicated-change-ip-confirm"))
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/change-ip") > ipChanges }, 10000)
        tryCompare(b.page.model, "changingIp", false, 10000)
        // Seen by the list only two answers later: still pending meanwhile.
        compare(action(b.page, "change-ip").busy, true)
        compare(bench.watchGoal(id), "ipChanged")
        wait(200)
        compare(action(b.page, "change-ip").busy, true)
        bench.setPanelNow(now())
        b.page.model.refresh()
        tryVerify(function() { return bench.machineField(id, "ip_changed_at") !== String(earlier) }, 10000)
        tryVerify(function() { return !action(b.page, "change-ip").busy }, 10000, "the row is free once a newer time came")
    }

    function test_backIsRefusedWhileAnActionIsSent_data() {
        return [
            { tag: "IP change", busy: "changingIp" },
            { tag: "auto-renewal", busy: "savingAutoRenewal" },
        ]
    }
    function test_backIsRefusedWhileAnActionIsSent(data) {
        var id = machine("active", { ip_change_count: 1, ip_changed_at: now() - 7200,
                                     auto_renewal_available: true, auto_renewal: false })
        var b = openPage(id)
        if (data.busy === "changingIp") {
            bench.setChangeIpDelay(2)
            tryVerify(function() { return b.page.model.canChangeIp() }, 10000)
            b.page.changeIp()
            tryVerify(function() { return topDialog(b.win) !== null }, 10000)
            tap(child(topDialog(b.win), "dedicated-change-ip-confirm"))
        } else {
            bench.holdNext("/auto-renewal")
            var saves = bench.count("/api/v1/user/dedicated/auto-renewal")
            var sw = child(b.page, "dedicated-auto-renew-switch")
            tryVerify(function() { return sw.enabled && sw.width > 0 && !isPolishScheduled(sw.parent) }, 10000, "the switch is placed")
            tap(sw)
            // Released only once it is held: a release before the request arrives frees nothing.
            tryVerify(function() { return bench.count("/api/v1/user/dedicated/auto-renewal") > saves }, 15000, "the change was sent")
        }
        tryCompare(b.page.model, data.busy, true, 10000)
        BackDispatcher.back()
        wait(100)
        compare(b.win.current, b.page)
        bench.release()
        tryCompare(b.page.model, data.busy, false, 15000)
        BackDispatcher.back()
        tryVerify(function() { return b.win.current !== b.page }, 10000, "back closes the page once the action ended")
    }

    function test_aFailedChangeShowsTheMessageAndReloads() {
        var id = machine("active")
        var b = openPage(id)
        bench.script("POST", "/api/v1/user/dedicated/change-ip", 429, JSON.stringify({ message: "Too many changes" }), false)
        var fetches = bench.count(fetchRoute)
        tapAction(b.page, "dedicated-action-change-ip")
        tryVerify(function() { return topDialog(b.win) !== null }, 10000)
        tap(child(topDialog(b.win), "dedicated-change-ip-confirm"))
        tryCompare(b.win.root.notices, "current", "Too many changes", 15000)
        tryVerify(function() { return bench.count(fetchRoute) > fetches }, 10000)
        tryCompare(b.page.model, "changingIp", false, 15000)
        compare(action(b.page, "change-ip").busy, false)
    }

    // --- auto-renewal ---

    function test_autoRenewalRow_data() {
        return [
            { tag: "available, on", available: true, on: true, shown: true },
            { tag: "available, off", available: true, on: false, shown: true },
            { tag: "unavailable, on", available: false, on: true, shown: true },
            { tag: "unavailable, off", available: false, on: false, shown: false },
        ]
    }
    function test_autoRenewalRow(data) {
        var id = machine("active", { auto_renewal_available: data.available, auto_renewal: data.on })
        var b = openPage(id)
        compare(shown(b.page, "dedicated-auto-renew"), data.shown)
        if (!data.shown) return
        compare(child(b.page, "dedicated-auto-renew-hint").text,
                data.on ? "Charged from your balance 2 days before expiry"
                        : "The machine is deleted immediately at expiry, without a retention period. Complete renewal before it expires.")
        var sw = child(b.page, "dedicated-auto-renew-switch")
        compare(sw.checked, data.on)
        tryVerify(function() { return sw.enabled && sw.width > 0 && !isPolishScheduled(sw.parent) }, 10000, "the switch is placed")
        tap(sw)
        tryVerify(function() { return bench.machineField(id, "auto_renewal") === String(!data.on) }, 15000, "the panel took the change")
        tryCompare(b.page.model, "savingAutoRenewal", false, 15000)
        tryCompare(sw, "checked", !data.on, 15000)
    }

    // --- copy ---

    function test_copyPutsTheAddressOnTheClipboard() {
        var id = machine("active", { ipv6: "2001:db8::7" })
        var b = openPage(id)
        tap(child(b.page, "dedicated-copy-ipv6"))
        compare(DedicatedTexts.clipboardText(), "2001:db8::7")
        compare(snack(b.win), "Copied IPv6")
    }

    // --- refund ---

    function openRefund(b) {
        tapAction(b.page, "dedicated-action-refund")
        return waitSheet(b.win, "dedicated-refund-sheet")
    }

    function test_refundLines_data() {
        return [
            { tag: "used days", paid: 10000, fee: 1000, refund: 7000, used: "\u2212¥20.00", feeText: "\u2212¥10.00", back: "¥70.00" },
            { tag: "nothing used", paid: 10000, fee: 1000, refund: 9000, used: "", feeText: "\u2212¥10.00", back: "¥90.00" },
            { tag: "no fee", paid: 3000, fee: 0, refund: 3000, used: "", feeText: "\u2212¥0.00", back: "¥30.00" },
        ]
    }
    function test_refundLines(data) {
        var id = machine("active")
        bench.setQuote(id, JSON.stringify({ refundable: true, paid_amount: data.paid, setup_fee: data.fee,
                                            refund_amount: data.refund, used_days: 12 }))
        var b = openPage(id)
        var s = openRefund(b)
        tryCompare(s.model, "phase", "quote", 15000)
        compare(child(s, "dedicated-refund-value-paid").text, "¥" + (data.paid / 100).toFixed(2))
        compare(child(s, "dedicated-refund-value-used").text, data.used)
        compare(child(s, "dedicated-refund-value-fee").text, data.feeText)
        compare(child(s, "dedicated-refund-line-refund").text, data.back)
        compare(s.model.lines.usedLabel, "Used 12 days")
    }

    function test_refundDenyReasons_data() {
        return [
            { tag: "already", reason: "already_refunded", text: "This dedicated node has already been refunded" },
            { tag: "terminated", reason: "terminated", text: "This dedicated node is out of service and cannot be refunded" },
            { tag: "failed", reason: "failed", text: "Orders that failed to set up are refunded in full automatically. No request needed." },
            { tag: "unknown", reason: "whatever", text: "A refund is not available right now" },
            { tag: "none", reason: null, text: "A refund is not available right now" },
        ]
    }
    function test_refundDenyReasons(data) {
        var id = machine("active")
        bench.setQuote(id, JSON.stringify({ refundable: false, deny_reason: data.reason }))
        var b = openPage(id)
        var s = openRefund(b)
        tryCompare(s.model, "phase", "denied", 15000)
        compare(child(s, "dedicated-refund-deny-text").text, data.text)
        var refunds = bench.count("/api/v1/user/dedicated/refund")
        tap(child(s, "dedicated-refund-ok"))
        sheetGone(b.win, "dedicated-refund-sheet")
        compare(b.win.current, b.page)
        compare(bench.count("/api/v1/user/dedicated/refund"), refunds)
    }

    function test_aFailedQuoteShowsOnlyTheHintAndRetryShowsTheRing() {
        var id = machine("active")
        bench.script("GET", "/api/v1/user/dedicated/refund-quote", 500, JSON.stringify({ message: "internal detail" }), false)
        var b = openPage(id)
        var s = openRefund(b)
        tryCompare(s.model, "phase", "failed", 15000)
        verify(shown(s, "dedicated-refund-load-error"))
        verify(textsIn(s).join("|").indexOf("internal detail") < 0, textsIn(s).join("|"))
        verify(textsIn(s).indexOf("Check your network and try again") >= 0)
        bench.script("GET", "/api/v1/user/dedicated/refund-quote", 200,
                     JSON.stringify({ status: "success", data: { refundable: true, paid_amount: 100 } }), true)
        var sent = bench.count("/api/v1/user/dedicated/refund-quote")
        tap(child(s, "dedicated-refund-retry"))
        tryCompare(s.model, "phase", "loading", 15000)
        verify(shown(s, "dedicated-refund-loading"))
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/refund-quote") > sent }, 10000)
        bench.release()
        tryCompare(s.model, "phase", "quote", 15000)
    }

    function test_aRefundClosesThePageWithTheAmount_data() {
        return [ { tag: "1250", cents: 1250, text: "¥12.50 refunded to your account balance" },
                 { tag: "1200", cents: 1200, text: "¥12.00 refunded to your account balance" } ]
    }
    function test_aRefundClosesThePageWithTheAmount(data) {
        var id = machine("active")
        bench.setQuote(id, JSON.stringify({ refundable: true, paid_amount: 3000, setup_fee: 500, refund_amount: data.cents,
                                            used_days: 3 }))
        var b = openPage(id)
        var s = openRefund(b)
        tryCompare(s.model, "phase", "quote", 15000)
        tap(child(s, "dedicated-refund-confirm"))
        sheetGone(b.win, "dedicated-refund-sheet")
        tryVerify(function() { return b.win.current.objectName === "basePage" }, 10000)
        compare(snack(b.win), data.text)
        // The refund took effect and the forced reload saw the machine go.
        tryVerify(function() { return bench.machineField(id, "id") === "" }, 10000)
    }

    function test_aFailedRefundKeepsTheSheetAndTheBusyFrameCannotBeDragged() {
        var id = machine("active")
        var b = openPage(id)
        var s = openRefund(b)
        tryCompare(s.model, "phase", "quote", 15000)
        bench.script("POST", "/api/v1/user/dedicated/refund", 409, JSON.stringify({ message: "Refund window closed" }), true)
        var sent = bench.count("/api/v1/user/dedicated/refund")
        tap(child(s, "dedicated-refund-confirm"))
        tryCompare(s.model, "submitting", true, 15000)
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/refund") > sent }, 10000)
        verify(shown(s, "dedicated-refund-spinner"))
        var handle = child(s, "dedicated-sheet-handle")
        mouseDrag(handle, handle.width / 2, 10, 0, 400, Qt.LeftButton, Qt.NoModifier, 20)
        keyClick(Qt.Key_Escape)
        wait(200)
        verify(sheet(b.win, "dedicated-refund-sheet") !== null, "a busy sheet stays")
        bench.release()
        tryCompare(s.model, "submitting", false, 15000)
        compare(child(s, "dedicated-refund-error").text, "Refund window closed")
        compare(child(s, "dedicated-refund-confirm").enabled, true)
        compare(b.win.current, b.page)
        mouseDrag(handle, handle.width / 2, 10, 0, 400, Qt.LeftButton, Qt.NoModifier, 20)
        sheetGone(b.win, "dedicated-refund-sheet")
    }

    // --- renew ---

    // The renew sheet, once its first pending-orders load ran.
    function openRenew(b) {
        var before = bench.count(orders)
        verify(action(b.page, "renew").enabled)
        b.page.runAction("renew")
        var s = waitSheet(b.win, "dedicated-renew-sheet")
        tryVerify(function() { return bench.count(orders) > before }, 10000, "the pending orders loaded")
        return s
    }
    function agreeRenew(s) {
        tap(child(s, "dedicated-agree-box"))
        tryCompare(s.model, "agreed", true, 15000)
    }

    function test_emptyRenewPricesShowDashes() {
        var id = machine("active", { renew_prices: {} })
        var b = openPage(id)
        // No Renew row without prices; the sheet itself shows dashes.
        compare(action(b.page, "renew"), null)
        b.page.openRenew()
        var s = waitSheet(b.win, "dedicated-renew-sheet")
        compare(child(s, "dedicated-renew-price").text, "--")
        agreeRenew(s)
        compare(child(s, "dedicated-renew-submit").enabled, false)
    }

    function test_aRenewalOpensThePaymentPage() {
        var id = machine("active")
        bench.loadAll()
        var b = openPage(id)
        var s = openRenew(b)
        verify(child(s, "dedicated-renew-subtitle").text.indexOf("Japan · Tokyo · Expires ") === 0)
        tap(child(s, "dedicated-period-yearly"))
        compare(child(s, "dedicated-renew-price").text, "¥300.00")
        agreeRenew(s)
        tap(child(s, "dedicated-renew-submit"))
        sheetGone(b.win, "dedicated-renew-sheet")
        tryVerify(function() { return b.win.current.objectName === "purchasePaymentPage" }, 10000)
        compare(b.win.current.kind, "dedicatedRenew")
        compare(b.win.current.machineId, id)
        compare(b.win.current.amount, 300)
        compare(b.win.current.name, "Dedicated node · Japan · Tokyo · Yearly")
    }

    function test_agreeingWithoutACatalogThenAVersionOneCatalogAsksAgain() {
        var id = machine("active")
        var b = openPage(id)
        compare(bench.hasCatalog(), true)
        bench.signOut()
        bench.signIn()
        addTokyo()
        id = machine("active")
        // The page's and the sheet's catalog loads wait.
        bench.holdNext("/offers")
        bench.holdNext("/offers")
        var catalogLoads = bench.count("/api/v1/user/dedicated/offers")
        b.win.root.navigator.pop()
        tryCompare(b.win.root.navigator, "busy", false, 15000)
        b.win.root.push(machineComponent, { machineId: id })
        tryVerify(function() { return b.win.current.objectName === "dedicatedMachinePage" && b.win.current.model.phase === "machine" }, 10000)
        var page = b.win.current
        compare(bench.hasCatalog(), false)
        page.openRenew()
        var s = waitSheet(b.win, "dedicated-renew-sheet")
        agreeRenew(s)
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/offers") > catalogLoads }, 15000, "a catalog load is held")
        bench.release()
        tryVerify(function() { return bench.hasCatalog() }, 10000)
        tap(child(s, "dedicated-renew-submit"))
        tryCompare(s.model, "error", "The terms of service have been updated to version 1. Please read and agree again.", 15000)
        compare(s.model.agreed, false)
        compare(bench.orderBodies().length, 0)
        // Changing the agreement clears the line.
        agreeRenew(s)
        compare(s.model.error, "")
    }

    function test_anUncertainRenewalWithoutTheListBeforeOpensTheOrders() {
        var id = machine("active")
        bench.loadAll()
        var b = openPage(id)
        var before = bench.count(orders)
        b.page.openRenew()
        var s = waitSheet(b.win, "dedicated-renew-sheet")
        tryVerify(function() { return bench.count(orders) > before }, 10000, "the pending orders loaded")
        agreeRenew(s)
        bench.script("GET", orders, 500, JSON.stringify({ message: "" }), false)
        bench.dropNext("/renew")
        tap(child(s, "dedicated-renew-submit"))
        sheetGone(b.win, "dedicated-renew-sheet")
        tryVerify(function() { return b.win.current.objectName === "orderRecordPage" }, 10000)
        compare(snack(b.win), "Your order may already have been created. Please check below first to avoid ordering twice.")
    }

    function test_aFoundRenewalShowsTheChosenPeriodForAPlanPeriodName() {
        var id = machine("active")
        bench.loadAll()
        var b = openPage(id)
        var s = openRenew(b)
        tap(child(s, "dedicated-period-yearly"))
        agreeRenew(s)
        var t = now()
        bench.script("GET", orders, 200, JSON.stringify({ status: "success", data: [] }), false)
        bench.script("POST", "/api/v1/user/dedicated/renew", 504, JSON.stringify({ message: "" }), false)
        bench.script("GET", orders, 200, JSON.stringify({ status: "success", data: [
            { trade_no: "R9", type: 11, status: 0, total_amount: 30000, created_at: t, period: "year_price",
              plan: { name: "Tokyo Pro" } }] }), false)
        tap(child(s, "dedicated-renew-submit"))
        tryVerify(function() { return topDialog(b.win) !== null }, 15000)
        var dialog = topDialog(b.win)
        compare(child(dialog, "dedicated-found-order-line").text, "Yearly · ¥300.00")
        tap(child(dialog, "dedicated-found-order-pay"))
        sheetGone(b.win, "dedicated-renew-sheet")
        tryVerify(function() { return b.win.current.objectName === "purchasePaymentPage" }, 10000)
        compare(b.win.current.tradeNo, "R9")
        compare(b.win.current.kind, "dedicatedRenew")
    }

    function test_aRefusedRenewalReloadsTheMachinesEvenAfterTheSheetClosed() {
        var id = machine("active")
        bench.loadAll()
        var b = openPage(id)
        var s = openRenew(b)
        agreeRenew(s)
        bench.script("POST", "/api/v1/user/dedicated/renew", 422, JSON.stringify({ message: "Not renewable" }), true)
        var sent = bench.count("/api/v1/user/dedicated/renew")
        tap(child(s, "dedicated-renew-submit"))
        tryVerify(function() { return bench.count("/api/v1/user/dedicated/renew") > sent }, 10000)
        // The page goes (and the sheet with it) before the answer comes.
        b.win.root.navigator.pop()
        tryVerify(function() { return b.win.current.objectName === "basePage" }, 10000)
        var fetches = bench.count(fetchRoute)
        bench.release()
        tryVerify(function() { return bench.count(fetchRoute) > fetches }, 10000, "a forced reload")
    }

    // --- the payment follow-up ---

    function test_thePaymentFollowUpOpensThePageOnTheTabsStack() {
        var id = machine("active")
        var win = open(400, false, tabPage)
        bench.openMachinePageViaAccess(id)
        tryVerify(function() { return win.current.objectName === "dedicatedMachinePage" }, 10000)
        compare(win.current.machineId, id)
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
        bench.loadAll()
        var cases = [
            ["machine-slow-setup", "provisioning", { provisioning: { started_at: now() - 40 * 60, stage: "installing", budget_minutes: 30 } }],
            ["machine-active-cooldown", "active", { ipv6: "2001:db8::7", auto_renewal_available: true, auto_renewal: true,
                                                    ip_change_count: 1, ip_changed_at: now() - 600, quota_reset_at: now() + 9 * 86400 }],
            ["machine-quota-blocked", "blocked", { block_reasons: ["quota"], used_bytes: 1099511627776, quota_reset_at: now() + 9 * 86400 }],
            ["machine-expired", "blocked", { block_reasons: ["expired"], expired_at: now() - 2 * 86400 }],
            ["machine-failed", "failed", {}],
        ]
        for (var i = 0; i < cases.length; ++i) {
            var id = machine(cases[i][1], cases[i][2])
            var b = openPage(id, data.w, data.dark)
            wait(200)
            shot(b.win, cases[i][0] + suffix)
            if (cases[i][0] === "machine-active-cooldown") {
                var r = openRenew(b)
                agreeRenew(r)
                wait(300)
                shot(b.win, "renew" + suffix)
                r.sheet.dismiss()
                sheetGone(b.win, "dedicated-renew-sheet")
                bench.setQuote(id, JSON.stringify({ refundable: true, paid_amount: 10000, setup_fee: 1500, refund_amount: 6000, used_days: 10 }))
                var s = openRefund(b)
                tryCompare(s.model, "phase", "quote", 15000)
                wait(300)
                shot(b.win, "refund-quote" + suffix)
                bench.script("POST", "/api/v1/user/dedicated/refund", 409, JSON.stringify({ message: "Refund window closed" }), false)
                tap(child(s, "dedicated-refund-confirm"))
                tryCompare(s.model, "error", "Refund window closed", 15000)
                wait(200)
                shot(b.win, "refund-failure" + suffix)
                s.sheet.dismiss()
                sheetGone(b.win, "dedicated-refund-sheet")
                bench.setQuote(id, JSON.stringify({ refundable: false, deny_reason: "terminated" }))
                s = openRefund(b)
                tryCompare(s.model, "phase", "denied", 15000)
                wait(300)
                shot(b.win, "refund-denied" + suffix)
                s.sheet.dismiss()
                sheetGone(b.win, "dedicated-refund-sheet")
            }
        }
        var gone = openPage(4242, data.w, data.dark)
        tryCompare(gone.page.model, "phase", "gone", 15000)
        shot(gone.win, "machine-gone" + suffix)
    }
}
