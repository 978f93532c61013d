import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Support

// The chat page over the real notifiers against the fake panel's support desk: signed out
// nothing is asked and nothing is taken in; the sign-in form closes by itself; the list's
// newest end, "New messages", history loading; the composer's keys and limits; pending
// bubbles' actions; ending the conversation; drops; attachments' thumbnails, downloads and
// cache; panel texts shown literally.
TestCase {
    id: test
    name: "SupportChat"
    when: windowShown
    // Drawn in the test's window, so the page's items are visible and take its keys.
    visible: true
    width: 1200
    height: 800

    Component { id: hostComponent; SupportHost {} }
    Component { id: chatPage; SupportChatPage {} }

    SignalSpy { id: snacks; signalName: "snackShown" }

    function open(props) {
        var p = props || {}
        p.page = chatPage
        var win = createTemporaryObject(hostComponent, test, p)
        verify(win)
        tryVerify(function() { return win.current !== null && win.root.navigator.busy === false }, 10000)
        snacks.clear()
        snacks.target = win.current
        return win
    }
    function child(item, name) {
        var c = null
        tryVerify(function() { c = findChild(item, name); return c !== null }, 10000, name)
        return c
    }
    function shown(item, name) {
        var c = findChild(item, name)
        return c !== null && c.visible
    }
    // Some item of that name below the item is visible (rows repeat their names).
    function anyShown(item, name) {
        if (!item) return false
        if (item.objectName === name && item.visible) return true
        var kids = item.children
        for (var i = 0; kids && i < kids.length; ++i) {
            if (anyShown(kids[i], name)) return true
        }
        return false
    }
    function shot(win, name) {
        // The pointer off the page's controls: no hover look or tooltip in the picture.
        mouseMove(win.contentItem, win.width / 2, 2)
        waitForRendering(win.contentItem)
        grabImage(win).save(screens.path(name))
    }
    // Fires the poll timer until the condition holds.
    function pollUntil(condition, what) {
        tryVerify(function() {
            if (condition()) return true
            bench.advance(5000)
            return condition()
        }, 15000, what)
    }
    // An item of the page, its window's pop-ups or sheets.
    function anywhere(win, name) {
        var c = null
        tryVerify(function() {
            c = findChild(win.overlay, name) || findChild(win.root, name) || findChild(win.contentItem, name)
            return c !== null && c.visible
        }, 10000, name)
        return c
    }
    // The composer around the page's input (its key handler).
    function composerOf(page) {
        var c = page.input.parent
        while (c && c.onKeyEvent === undefined) c = c.parent
        verify(c)
        return c
    }
    // Waits until the attachment view's thumbnail is decoded and drawn: the window's pixel at
    // its centre has the stored picture's colour (the bench's PNGs are 80, 120, 200).
    function verifyPicture(win, view) {
        var image = child(view, "support-thumbnail-image")
        tryCompare(image, "status", Image.Ready, 10000)
        tryVerify(function() {
            waitForRendering(win.contentItem)
            var at = view.mapToItem(win.contentItem, view.width / 2, view.height / 2)
            var c = grabImage(win).pixel(Math.round(at.x), Math.round(at.y))
            return Math.abs(c.r * 255 - 80) < 6 && Math.abs(c.g * 255 - 120) < 6 && Math.abs(c.b * 255 - 200) < 6
        }, 10000, "the picture drawn in " + view.objectName)
    }
    // The upload states of the draft tiles, sorted.
    function draftStates(page) {
        var strip = findChild(page, "support-draft-strip")
        var out = []
        if (!strip || !strip.visible) return ""
        var tiles = strip.contentItem.children
        for (var i = 0; i < tiles.length; ++i) {
            if (tiles[i].uploadState !== undefined && tiles[i].visible) out.push(tiles[i].uploadState)
        }
        return out.sort().join(",")
    }
    // The states of the pending bubbles shown, sorted.
    function pendingStates(page) {
        var out = []
        var rows = page.list.contentItem.children
        for (var i = 0; i < rows.length; ++i) {
            if (rows[i].kind === "pending" && rows[i].visible) out.push(rows[i].pendingState)
        }
        return out.sort().join(",")
    }
    // The file card and its title lie inside the bubble.
    function verifyCardInsideBubble(view) {
        var bubble = view.parent
        while (bubble && bubble.objectName !== "support-bubble") bubble = bubble.parent
        verify(bubble, "the bubble of " + view.objectName)
        var card = findChild(view, "support-file-card")
        var title = findChild(view, "support-file-title")
        var c = card.mapToItem(bubble, 0, 0)
        verify(c.x >= 0 && c.x + card.width <= bubble.width + 0.5,
               "card " + c.x + "+" + card.width + " in a bubble of " + bubble.width)
        var t = title.mapToItem(card, 0, 0)
        verify(t.x + title.width <= card.width + 0.5, "title " + t.x + "+" + title.width + " in a card of " + card.width)
    }
    function lastSnack() { return snacks.count ? snacks.signalArguments[snacks.count - 1][0] : "" }
    function conversation(messages) {
        var t = bench.addTicket("Help", bench.now() - 100000, 0)
        for (var i = 0; i < messages; ++i) {
            if (i % 2) bench.supportReply(t, "Answer number " + i + " with some words to wrap over a line or two", bench.now() - 90000 + i * 60)
            else bench.userMessage(t, "Question " + i, bench.now() - 90000 + i * 60)
        }
        return t
    }
    function openConversation(messages) {
        var t = conversation(messages)
        bench.signIn()
        var win = open()
        var page = win.current
        tryCompare(page.list, "visible", true, 10000)
        return {win: win, page: page, ticket: t}
    }
    function cleanup() {
        // A transfer still on its way when the program ends would leave its waiting steps
        // unfinished: every case waits for them, and for their answers to be taken in.
        tryVerify(function() { return bench.runningUploads() === 0 }, 30000, "no upload on its way")
        wait(100)
        bench.signOut()
        Texts.locale = "en"
    }

    function test_signedOutShowsTheCardAndTakesNothingIn() {
        var fetches = bench.count("/api/v1/user/ticket/fetch")
        var win = open()
        var page = win.current
        tryCompare(child(page, "support-login-required"), "visible", true)
        compare(shown(page, "support-input"), false)
        compare(shown(page, "support-menu-end"), false)
        compare(shown(page, "support-header-status"), false)
        compare(page.model.drop([bench.fileUrl(bench.writeFile("out.txt", 10))]), 0)
        page.forceActiveFocus()
        var reads = bench.clipboardReads()
        keyClick(Qt.Key_V, Qt.ControlModifier)
        compare(bench.clipboardReads(), reads)
        compare(bench.drafts(), 0)
        wait(200)
        compare(bench.count("/api/v1/user/ticket/fetch"), fetches)
        shot(win, "signed_out_400_light")
    }

    function test_signInThroughTheCardClosesTheFormAndLoads() {
        var win = open()
        var page = win.current
        child(page, "support-login-action").clicked()
        tryVerify(function() { return win.current && win.current.objectName === "supportLoginPage" && !win.root.navigator.busy }, 10000)
        var fetches = bench.count("/api/v1/user/ticket/fetch")
        bench.signIn()
        tryCompare(win, "current", page, 10000)
        tryVerify(function() { return bench.count("/api/v1/user/ticket/fetch") > fetches }, 10000)
        tryCompare(child(page, "support-empty-state"), "visible", true, 10000)
        verify(shown(page, "support-input"))
    }

    function test_welcomeChipsFillTheInput() {
        bench.signIn()
        var win = open()
        var page = win.current
        tryCompare(child(page, "support-empty-state"), "visible", true, 10000)
        shot(win, "welcome_400_light")
        child(page, "support-topic-payment").clicked()
        compare(page.input.text, "Payment or order issue")
        verify(page.input.activeFocus)
        compare(page.input.cursorPosition, page.input.text.length)
        child(page, "support-topic-other").clicked()
        compare(page.input.text, "Something else")
        compare(bench.pendingCount(), 0)
    }

    function test_enterSendsShiftEnterBreaksHeldEnterSendsOnce() {
        bench.signIn()
        var win = open()
        var page = win.current
        tryCompare(child(page, "support-empty-state"), "visible", true, 10000)
        var input = page.input
        var send = child(page, "support-send")
        input.forceActiveFocus()
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Space)
        compare(send.enabled, false)
        keyClick(Qt.Key_Return)
        compare(input.text, "  ")
        compare(bench.pendingCount(), 0)
        input.text = "first"
        input.cursorPosition = 5
        compare(send.enabled, true)
        keyClick(Qt.Key_Return, Qt.ShiftModifier)
        compare(input.text, "first\n")
        keyClick(Qt.Key_A)
        // A repeated Enter is taken and does nothing.
        var composer = composerOf(page)
        compare(composer.onKeyEvent({key: Qt.Key_Return, modifiers: Qt.NoModifier, isAutoRepeat: true}), true)
        compare(input.text, "first\na")
        var saves = bench.count("/api/v1/user/ticket/save")
        keyClick(Qt.Key_Enter)
        compare(input.text, "")
        tryVerify(function() { return bench.count("/api/v1/user/ticket/save") === saves + 1 }, 10000)
        compare(bench.lastBody("/api/v1/user/ticket/save").message, "first\na")
        tryCompare(page.list, "visible", true, 10000)
    }

    // An input method's composition: Enter while it runs is left to the input method, so the
    // composition is not sent; the text it commits is kept and goes with the next Enter.
    function test_enterDuringACompositionIsLeftToTheInputMethod() {
        bench.signIn()
        var win = open()
        var page = win.current
        tryCompare(child(page, "support-empty-state"), "visible", true, 10000)
        var input = page.input
        var composer = composerOf(page)
        input.forceActiveFocus()
        input.text = "hello "
        input.cursorPosition = input.text.length
        bench.compose(input, "shi", "")
        verify(input.inputMethodComposing)
        compare(input.preeditText, "shi")
        compare(input.text, "hello ")
        compare(child(page, "support-send").enabled, true)
        var saves = bench.count("/api/v1/user/ticket/save")
        compare(composer.onKeyEvent({key: Qt.Key_Return, modifiers: Qt.NoModifier, isAutoRepeat: false}), false)
        compare(composer.onKeyEvent({key: Qt.Key_Enter, modifiers: Qt.NoModifier, isAutoRepeat: false}), false)
        compare(bench.pendingCount(), 0)
        compare(input.text, "hello ")
        // The input method commits its choice and ends the composition.
        bench.compose(input, "", "\u662f")
        verify(!input.inputMethodComposing)
        compare(input.preeditText, "")
        compare(input.text, "hello \u662f")
        keyClick(Qt.Key_Return)
        compare(input.text, "")
        tryVerify(function() { return bench.count("/api/v1/user/ticket/save") === saves + 1 }, 10000)
        compare(bench.lastBody("/api/v1/user/ticket/save").message, "hello \u662f")
        wait(100)
        compare(bench.count("/api/v1/user/ticket/save"), saves + 1)
    }

    function test_sevenFilesAddFiveAndOneSnack() {
        bench.signIn()
        var win = open()
        var page = win.current
        tryCompare(child(page, "support-empty-state"), "visible", true, 10000)
        var paths = []
        for (var i = 0; i < 7; ++i) paths.push(bench.writeFile("f" + i + ".txt", 100 + i))
        bench.holdNext("/api/v1/user/ticket/attachment/upload-url")
        page.model.addPaths(paths)
        compare(bench.drafts(), 5)
        compare(snacks.count, 1)
        compare(lastSnack(), "Up to 5 attachments per message")
        var strip = child(page, "support-draft-strip")
        tryCompare(child(page, "support-draft-strip"), "visible", true)
        compare(child(page, "support-send").enabled, true)
        shot(win, "drafts_400_light")
        bench.release()
    }

    function test_tooLargeFileIsSkipped() {
        bench.signIn()
        var win = open()
        var page = win.current
        tryCompare(child(page, "support-empty-state"), "visible", true, 10000)
        page.model.addPaths([bench.writeFile("big.mov", 60 * 1000 * 1000), bench.writeFile("small.log", 1000 * 1000)])
        compare(bench.drafts(), 1)
        compare(snacks.count, 1)
        compare(lastSnack(), "File is larger than 50 MB. Please trim or compress it.")
        tryVerify(function() { return findChild(page, "support-draft-extension") !== null })
    }

    function test_dropSkipsFoldersAndSendsTheBaseName() {
        bench.signIn()
        var win = open()
        var page = win.current
        tryCompare(child(page, "support-empty-state"), "visible", true, 10000)
        var folder = bench.makeDir("drop\\me")
        compare(page.model.drop([bench.fileUrl(folder)]), 0)
        compare(snacks.count, 0)
        var file = bench.writeFile("drop\\me/report.txt", 12)
        compare(page.model.drop([bench.fileUrl(folder), bench.fileUrl(file)]), 1)
        compare(bench.drafts(), 1)
        // An upload of an earlier test may still arrive first; the drop's names its file alone.
        tryVerify(function() {
            var b = bench.lastBody("/api/v1/user/ticket/attachment/upload-url")
            return b && b.file_name === "report.txt"
        }, 10000)
        page.dragging = true
        shot(win, "drop_overlay_400_light")
        page.dragging = false
    }

    function test_controlVPastesAnImageOrText() {
        bench.signIn()
        var win = open()
        var page = win.current
        tryCompare(child(page, "support-empty-state"), "visible", true, 10000)
        page.input.forceActiveFocus()
        bench.setClipboardImage(true)
        keyClick(Qt.Key_V, Qt.ControlModifier)
        compare(bench.drafts(), 1)
        var reads = bench.clipboardReads()
        keyClick(Qt.Key_V, Qt.ControlModifier | Qt.ShiftModifier)
        keyClick(Qt.Key_V, Qt.ControlModifier | Qt.AltModifier)
        compare(bench.clipboardReads(), reads)
        bench.setClipboardImage(false)
    }

    function test_newMessagesOnlyWhenAway() {
        var c = openConversation(40)
        var page = c.page
        var list = page.list
        tryVerify(function() { return page.maxOffset() > 600 }, 10000)
        // At the newest end a reply shows no button.
        var first = page.model.newestKey
        bench.supportReply(c.ticket, "reply at the end", bench.now())
        pollUntil(function() { return page.model.newestKey !== first }, "reply at the end")
        compare(page.hasNew, false)
        list.contentY -= 500
        tryCompare(page, "away", true)
        var key = page.model.newestKey
        bench.supportReply(c.ticket, "reply while away", bench.now() + 10)
        pollUntil(function() { return page.model.newestKey !== key }, "reply while away")
        tryCompare(child(page, "support-new-messages"), "visible", true)
        shot(c.win, "new_messages_400_light")
        mouseClick(child(page, "support-new-messages"))
        compare(child(page, "support-new-messages").visible, false)
        tryVerify(function() { return page.offset() < 1 }, 2000)
        // The 250 ms animation ends before the list is moved again.
        wait(400)
        // Scrolling back hides it too.
        list.contentY -= 500
        tryCompare(page, "away", true)
        key = page.model.newestKey
        bench.supportReply(c.ticket, "another", bench.now() + 20)
        pollUntil(function() { return page.model.newestKey !== key }, "another")
        tryCompare(page, "hasNew", true)
        list.positionViewAtBeginning()
        tryCompare(page, "hasNew", false)
        compare(page.away, false)
    }

    function test_sendingWhileScrolledUpReturnsToTheNewestEnd() {
        var c = openConversation(40)
        var page = c.page
        tryVerify(function() { return page.maxOffset() > 600 }, 10000)
        page.list.contentY -= 500
        tryCompare(page, "away", true)
        page.input.text = "back to the end"
        page.input.forceActiveFocus()
        keyClick(Qt.Key_Return)
        tryVerify(function() { return page.offset() < 1 }, 3000)
    }

    // A list that gets shorter at its newest end (a taller composer, the offline strip above
    // it) still shows its newest entry.
    function test_theNewestEndStaysInSightWhenTheListShrinks() {
        var c = openConversation(40)
        var page = c.page
        tryVerify(function() { return page.maxOffset() > 600 }, 10000)
        compare(page.offset(), 0)
        var height = page.list.height
        page.input.text = "one\ntwo\nthree\nfour"
        tryVerify(function() { return page.list.height < height - 40 }, 5000, "a taller composer")
        tryVerify(function() { return page.offset() < 1 }, 2000, "the newest end after the composer grew, offset " + page.offset())
        height = page.list.height
        bench.dropNext("/api/v1/user/ticket/fetch")
        pollUntil(function() { return shown(page, "support-offline") }, "the offline strip")
        tryVerify(function() { return page.list.height < height }, 5000, "the strip above the list")
        tryVerify(function() { return page.offset() < 1 }, 2000, "the newest end under the strip")
        compare(page.away, false)
        // Scrolled away, the list keeps its place.
        page.input.text = ""
        page.list.contentY -= 300
        tryCompare(page, "away", true)
        page.input.text = "one\ntwo\nthree"
        wait(100)
        verify(page.offset() > 200, "offset " + page.offset())
    }

    function test_historyFillsAShortListOneTicketAfterAnother() {
        var base = bench.now() - 500000
        var ids = []
        for (var i = 0; i < 3; ++i) {
            var t = bench.addTicket("old " + i, base + i * 1000, 1)
            bench.userMessage(t, "old question " + i, base + i * 1000 + 10)
            bench.closeTicket(t, base + i * 1000 + 20)
            ids.push(t)
        }
        var open_ = bench.addTicket("new", base + 10000, 0)
        bench.userMessage(open_, "newest question", base + 10010)
        bench.signIn()
        var win = open()
        var page = win.current
        tryCompare(page.list, "visible", true, 10000)
        // Every older ticket arrives without a scroll.
        tryVerify(function() { return !page.model.hasMoreHistory && !page.model.loadingHistory }, 15000)
        // Three closed tickets of label, message and divider, then the open one's label and message.
        compare(page.list.count, 11)
        tryVerify(function() { return findChild(page.list, "support-session-ended") !== null })
        shot(win, "conversation_labels_divider_400_light")
    }

    function test_oneHistoryRequestNearTheTop() {
        var base = bench.now() - 500000
        var old = bench.addTicket("old", base, 1)
        bench.userMessage(old, "old question", base + 10)
        bench.closeTicket(old, base + 20)
        var c = openConversation(40)
        var page = c.page
        tryVerify(function() { return page.maxOffset() > 600 }, 10000)
        compare(page.model.hasMoreHistory, true)
        var fetches = bench.count("/api/v1/user/ticket/fetch")
        bench.holdNext("/api/v1/user/ticket/fetch")
        page.list.positionViewAtEnd()
        tryCompare(page.model, "loadingHistory", true)
        tryVerify(function() { return bench.count("/api/v1/user/ticket/fetch") === fetches + 1 }, 10000)
        // Scrolling on near the top while it runs asks nothing more.
        page.list.contentY += 1
        page.list.contentY -= 1
        wait(200)
        compare(bench.count("/api/v1/user/ticket/fetch"), fetches + 1)
        tryVerify(function() { return findChild(page.list, "support-history-spinner") !== null })
        bench.release()
        tryCompare(page.model, "loadingHistory", false, 10000)
        compare(page.model.hasMoreHistory, false)
    }

    function test_failedPendingBubbleRetry() {
        var c = openConversation(2)
        var page = c.page
        var win = c.win
        bench.refuseNext("POST", "/api/v1/user/ticket/reply", 500, "busy")
        page.input.text = "will fail"
        page.send()
        var failed = null
        tryVerify(function() { failed = findChild(page.list, "support-pending-failed"); return failed !== null && failed.visible }, 10000)
        shot(win, "pending_failed_400_light")
        var replies = bench.count("/api/v1/user/ticket/reply")
        mouseClick(failed)
        mouseClick(anywhere(win, "support-pending-retry"))
        tryVerify(function() { return bench.count("/api/v1/user/ticket/reply") === replies + 1 }, 10000)
        tryVerify(function() { return bench.pendingCount() === 0 }, 10000)
    }

    function test_failedPendingBubbleDelete() {
        var c = openConversation(2)
        var page = c.page
        bench.refuseNext("POST", "/api/v1/user/ticket/reply", 500, "busy")
        page.input.text = "will go"
        page.send()
        var failed = null
        tryVerify(function() { failed = findChild(page.list, "support-pending-failed"); return failed !== null && failed.visible }, 10000)
        var rows = page.list.count
        mouseClick(failed)
        mouseClick(anywhere(c.win, "support-pending-delete"))
        tryVerify(function() { return bench.pendingCount() === 0 }, 10000)
        tryVerify(function() { return page.list.count < rows }, 10000)
        compare(page.list.model.keyAt(0).indexOf("m-"), 0)
    }

    function test_endTheConversationAndItsFailure() {
        var c = openConversation(2)
        var page = c.page
        var win = c.win
        var menu = child(page, "support-menu-end")
        tryCompare(menu, "visible", true, 10000)
        compare(child(page, "support-header-status").text, "Support replied")
        // Refused: the panel's message.
        bench.refuseNext("POST", "/api/v1/user/ticket/close", 500, "Closing is switched off")
        mouseClick(menu)
        mouseClick(anywhere(win, "support-menu-end-item"))
        mouseClick(anywhere(win, "support-end-confirm"))
        tryCompare(snacks, "count", 1, 10000)
        compare(lastSnack(), "Closing is switched off")
        // Cancelled: nothing.
        var closes = bench.count("/api/v1/user/ticket/close")
        mouseClick(menu)
        mouseClick(anywhere(win, "support-menu-end-item"))
        mouseClick(anywhere(win, "cancel"))
        wait(200)
        compare(bench.count("/api/v1/user/ticket/close"), closes)
        mouseClick(menu)
        mouseClick(anywhere(win, "support-menu-end-item"))
        mouseClick(anywhere(win, "support-end-confirm"))
        tryCompare(child(page, "support-header-status"), "text", "Conversation ended", 10000)
        compare(menu.visible, false)
        tryVerify(function() { return findChild(page.list, "support-session-ended") !== null })
    }

    function test_thumbnailsAndTheCache() {
        var t = conversation(1)
        var plain = bench.supportAttachment(t, bench.now() - 500, "image", "plain.png", 60, 40, false, 0)
        var wide = bench.supportAttachment(t, bench.now() - 400, "image", "wide.png", 1000, 500, true, 0)
        bench.signIn()
        var win = open()
        var page = win.current
        var a = child(page.list, "support-att-" + plain)
        var b = child(page.list, "support-att-" + wide)
        compare(a.width, 200)
        compare(a.height, 200)
        compare(b.width, 240)
        compare(b.height, 120)
        tryVerify(function() { return b.att && b.att.imageSource.toString() !== "" }, 10000)
        tryVerify(function() { return a.att && a.att.imageSource.toString() !== "" }, 10000)
        verifyPicture(win, a)
        verifyPicture(win, b)
        var downloads = bench.imageDownloads()
        var access = bench.count("/api/v1/user/ticket/attachment/access-url")
        shot(win, "thumbnails_400_light")
        mouseClick(b)
        tryVerify(function() { return win.current && win.current.objectName === "supportImageViewer" && !win.root.navigator.busy }, 5000)
        shot(win, "image_viewer_400_light")
        win.current.close()
        tryVerify(function() { return win.current === page && !win.root.navigator.busy }, 5000)
        win.destroy()
        wait(50)
        // A new page finds the picture under its key.
        var again = open()
        var b2 = child(again.current.list, "support-att-" + wide)
        tryVerify(function() { return b2.att && b2.att.imageSource.toString() !== "" }, 10000)
        verifyPicture(again, b2)
        compare(bench.imageDownloads(), downloads)
        compare(bench.count("/api/v1/user/ticket/attachment/access-url"), access)
    }

    function test_failedDownloadShowsTheSnackAndEnablesTheCard() {
        var t = conversation(1)
        var file = bench.supportAttachment(t, bench.now() - 500, "file", "invoice-2026-quarterly-statement-final.pdf", 0, 0, false, 4000)
        bench.signIn()
        var win = open()
        var page = win.current
        var view = child(page.list, "support-att-" + file)
        compare(findChild(view, "support-file-title").text.length, 28)
        bench.refuseNext("POST", "/api/v1/user/ticket/attachment/access-url", 500, "no")
        page.model.openFile(file)
        tryCompare(snacks, "count", 1, 10000)
        compare(lastSnack(), "Download failed")
        compare(view.downloading, false)
        compare(findChild(view, "support-file-tap").enabled, true)
        page.model.openFile(file)
        tryVerify(function() { return bench.opened().length > 0 }, 10000)
        verify(bench.opened()[bench.opened().length - 1].indexOf("invoice") >= 0)
    }

    function test_panelMarkupIsShownLiterally() {
        var t = conversation(0)
        var markup = "<b>x</b><img src=\"" + "https://127.0.0.1:1/" + "tracker.png\">"
        bench.supportReply(t, markup, bench.now() - 10)
        bench.signIn()
        var win = open()
        var page = win.current
        var text = null
        tryVerify(function() { text = findChild(page.list, "support-bubble-text"); return text !== null }, 10000)
        compare(text.text, markup)
        compare(text.textFormat, TextEdit.PlainText)
        compare(bench.storeCount("/tracker"), 0)
    }

    // The screens at 400 and 1200 px, light and dark: the sign-in card, the welcome card, a
    // conversation with labels, the ended divider and attachments, a file card downloading,
    // the image viewer, the draft strip with a tile in each state, pending bubbles in each
    // state, the offline strip and the drop overlay.
    // The same in dark in Russian and simplified Chinese, the languages with the longest texts.
    function test_screens_data() {
        return [{tag: "400_light", width: 400, dark: false}, {tag: "400_dark", width: 400, dark: true},
                {tag: "1200_light", width: 1200, dark: false}, {tag: "1200_dark", width: 1200, dark: true},
                {tag: "ru_400_dark", width: 400, dark: true, locale: "ru"},
                {tag: "ru_1200_dark", width: 1200, dark: true, locale: "ru"},
                {tag: "zh_CN_400_dark", width: 400, dark: true, locale: "zh_CN"},
                {tag: "zh_CN_1200_dark", width: 1200, dark: true, locale: "zh_CN"}]
    }
    function test_screens(data) {
        if (data.locale) Texts.locale = data.locale
        var size = {width: data.width, height: 800, darkTheme: data.dark}
        var out = open(size)
        tryCompare(child(out.current, "support-login-required"), "visible", true)
        shot(out, "screen_sign_in_" + data.tag)
        out.destroy()
        bench.signIn()
        var empty = open(size)
        tryCompare(child(empty.current, "support-empty-state"), "visible", true, 10000)
        shot(empty, "screen_welcome_" + data.tag)
        empty.destroy()
        wait(50)

        var base = bench.now() - 400000
        var old = bench.addTicket("Old", base, 1)
        bench.userMessage(old, "The app would not start after the update.", base + 10)
        bench.supportReply(old, "Please reinstall from the download page; the new build fixes it.", base + 200)
        bench.closeTicket(old, base + 400)
        var t = bench.addTicket("Now", base + 100000, 0)
        bench.userMessage(t, "I can't connect since this morning. <b>Every</b> node times out.", base + 100010)
        bench.supportReply(t, "Sorry about that. Could you send a screenshot of the error and the log?", base + 100600)
        var image = bench.supportAttachment(t, base + 100700, "image", "error.png", 1000, 500, true, 0)
        var file = bench.supportAttachment(t, base + 100800, "file", "connection-log-2026-12-17-morning.txt", 0, 0, false, 20000)
        var win = open(size)
        var page = win.current
        tryCompare(page.list, "visible", true, 10000)
        tryVerify(function() { return findChild(page.list, "support-session-ended") !== null }, 10000)
        var view = child(page.list, "support-att-" + image)
        verifyPicture(win, view)
        var fileView = child(page.list, "support-att-" + file)
        verifyCardInsideBubble(fileView)
        shot(win, "screen_conversation_" + data.tag)

        // A file on its way: the access address is held.
        var accessPath = "/api/v1/user/ticket/attachment/access-url"
        var asked = bench.count(accessPath)
        bench.holdNext(accessPath)
        page.model.openFile(file)
        tryCompare(fileView, "downloading", true, 10000)
        tryVerify(function() { return bench.count(accessPath) === asked + 1 }, 10000, "the held access request")
        tryCompare(findChild(fileView, "support-file-progress"), "visible", true)
        verifyCardInsideBubble(fileView)
        shot(win, "screen_downloading_file_" + data.tag)
        bench.release()
        tryCompare(fileView, "downloading", false, 10000)

        mouseClick(view)
        tryVerify(function() { return win.current && win.current.objectName === "supportImageViewer" && !win.root.navigator.busy }, 5000)
        shot(win, "screen_image_viewer_" + data.tag)
        win.current.close()
        tryVerify(function() { return win.current === page && !win.root.navigator.busy }, 5000)

        // Drafts: one uploaded, one whose upload was refused, one still on its way.
        var upload = "/api/v1/user/ticket/attachment/upload-url"
        page.model.addPaths([bench.writeFile("screen-" + data.tag + ".png", 0)])
        tryVerify(function() { return draftStates(page) === "uploaded" }, 10000, "an uploaded draft")
        bench.refuseNext("POST", upload, 500, "refused")
        page.model.addPaths([bench.writeFile("report-" + data.tag + ".pdf", 2000)])
        tryVerify(function() { return draftStates(page) === "failed,uploaded" }, 10000, "a failed draft")
        bench.holdNext(upload)
        page.model.addPaths([bench.writeFile("recording-" + data.tag + ".mp4", 3000)])
        tryVerify(function() { return draftStates(page) === "failed,uploaded,uploading" }, 10000, "an uploading draft")
        shot(win, "screen_drafts_" + data.tag)

        // Pending messages: the one with the failed draft fails, the next waits behind it
        // (sending), the last waits for its held upload.
        page.input.text = "Here are the files."
        page.send()
        page.input.text = "Is anyone there?"
        page.send()
        bench.holdNext(upload)
        page.model.addPaths([bench.writeFile("again-" + data.tag + ".png", 0)])
        page.input.text = "One more screenshot."
        page.send()
        tryVerify(function() { return pendingStates(page) === "failed,sending,uploading" }, 10000, "pending states")
        tryVerify(function() { return anyShown(page.list, "support-pending-failed") }, 10000, "the failed bubble's button")
        shot(win, "screen_pending_" + data.tag)

        // The panel cannot be reached: the offline strip.
        bench.dropNext("/api/v1/user/ticket/fetch")
        pollUntil(function() { return shown(page, "support-offline") }, "the offline strip")
        shot(win, "screen_offline_" + data.tag)
        page.dragging = true
        shot(win, "screen_drop_overlay_" + data.tag)
        page.dragging = false
        // The two held uploads end before the test does.
        var completed = bench.count("/api/v1/user/ticket/attachment/complete")
        bench.release()
        tryVerify(function() { return bench.count("/api/v1/user/ticket/attachment/complete") === completed + 2 }, 10000,
                  "the held uploads completed")
    }
}
