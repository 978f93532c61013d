import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Purchase

// The recharge card page over a fake model: the four cards, the rules with the panel's limits,
// the disabled state, creating with the created dialog, redeeming with the gift card preview,
// the card rows by status; screenshots narrow and wide, light and dark, and in Russian and
// simplified Chinese at 400 and 1200 px.
Item {
    id: root
    width: 400
    height: 900
    property bool darkTheme: false
    Theme.dark: darkTheme

    Component { id: fakeModel; FakeRechargeCards {} }
    Component { id: stackComponent; StackView { anchors.fill: parent } }

    TestCase {
        id: tc
        name: "RechargeCards"
        when: windowShown

        function sampleCards() {
            return [
                { code: "RCABCDEFGHJKMNPQRS", yuan: "50", status: "unused", validUntil: "2027-01-15 08:00" },
                { code: "RCZZZZZZZZZZZZZZZZ", yuan: "19.9", status: "redeemed", validUntil: "-" },
                { code: "RCYYYYYYYYYYYYYYYY", yuan: "5", status: "expired", validUntil: "-" },
                { code: "RCXXXXXXXXXXXXXXXX", yuan: "100", status: "refunded", validUntil: "-" },
                { code: "RCWWWWWWWWWWWWWWWW", yuan: "1", status: "unknown", validUntil: "-" },
            ]
        }
        function pageWith(model) {
            const stack = createTemporaryObject(stackComponent, root)
            stack.push(Qt.resolvedUrl("../RechargeCardPage.qml"), { model: model })
            tryVerify(function() { return stack.currentItem && stack.currentItem.objectName === "rechargeCardPage" })
            tryCompare(stack, "busy", false)
            return stack.currentItem
        }
        function shoot(name) {
            // The rules' open and close animation is 200 ms.
            wait(300)
            grabImage(root).save(screens.path(name))
        }
        function openDialog(page) {
            const dialogs = findChild(page, "localDialogs")
            tryVerify(function() { return dialogs.topDialog() !== null })
            wait(200)
            return dialogs.topDialog()
        }
        function init() { root.darkTheme = false; root.width = 400; root.height = 900 }
        function cleanup() { Texts.locale = "en" }

        function test_cardsRulesAndRows() {
            const model = createTemporaryObject(fakeModel, root, { cards: sampleCards() })
            const page = pageWith(model)
            tryCompare(model, "loads", 1)
            compare(findChild(page, "availableFunds").text, "Balance ¥123.45 · Commission ¥2.5")
            compare(findChild(page, "disabledNotice").visible, false)
            compare(findChild(page, "amountField").placeholderText, "Face value (CNY) 1 ~ 350")
            // The rules open with the panel's limits.
            compare(findChild(page, "rules").visible, false)
            mouseClick(findChild(page, "howtoRow"))
            const rules = findChild(page, "rules")
            tryVerify(function() { return rules.implicitHeight > 0 && rules.implicitHeight === rules.children[0].implicitHeight })
            compare(findChild(page, "rule_2").text, "•  Face value 1 – 350 CNY each, up to 20 per day")
            compare(findChild(page, "rule_3").text, "•  Auto-refunded to you if not redeemed within 30 days")
            shoot("recharge_cards_rules")

            const expected = [["Unused", true], ["Redeemed", false], ["Expired", false], ["Refunded", false], ["-", false]]
            for (let i = 0; i < expected.length; ++i) {
                const row = findChild(page, "cardRow_" + i)
                compare(findChild(row, "cardStatus").text, expected[i][0])
                compare(findChild(row, "copyCode").visible, expected[i][1])
                compare(findChild(row, "copyLink").visible, expected[i][1])
                compare(findChild(row, "cardValidUntil").visible, expected[i][1])
            }
            const first = findChild(page, "cardRow_0")
            compare(findChild(first, "cardAmount").text, "¥50")
            compare(findChild(first, "cardValidUntil").text, "Valid until 2027-01-15 08:00")
            const scroller = findChild(page, "rechargeScroller")
            scroller.contentY = scroller.contentHeight - scroller.height
            mouseClick(findChild(first, "copyCode"))
            mouseClick(findChild(first, "copyLink"))
            compare(model.copied, ["code:RCABCDEFGHJKMNPQRS", "link:RCABCDEFGHJKMNPQRS"])
            shoot("recharge_cards_list")
            root.darkTheme = true
            root.width = 1000
            root.height = 780
            scroller.contentY = 0
            shoot("recharge_cards_wide_dark")
        }

        function test_disabledAndEmpty() {
            const model = createTemporaryObject(fakeModel, root, { enabled: false, hasFunds: false })
            const page = pageWith(model)
            compare(findChild(page, "disabledNotice").visible, true)
            compare(findChild(page, "amountField").enabled, false)
            compare(findChild(page, "createButton").enabled, false)
            compare(findChild(page, "availableFunds").visible, false)
            compare(findChild(page, "cardsEmpty").visible, true)
            // Redeeming does not depend on minting.
            compare(findChild(page, "redeemButton").enabled, true)
            root.darkTheme = true
            shoot("recharge_cards_disabled_dark")
        }

        function test_createShowsTheCard() {
            const model = createTemporaryObject(fakeModel, root)
            const page = pageWith(model)
            const field = findChild(page, "amountField")
            field.text = "5"
            mouseClick(findChild(page, "createButton"))
            compare(model.createdWith, ["5"])
            model.creating = true
            compare(findChild(page, "createButton").enabled, false)
            model.creating = false
            model.amountCleared()
            compare(field.text, "")
            model.created("RCABCDEFGHJKMNPQRS", "5", model.shareLink("RCABCDEFGHJKMNPQRS"))
            const dialog = openDialog(page)
            compare(dialog.objectName, "createdDialog")
            compare(findChild(dialog, "createdCode").text, "RCABCDEFGHJKMNPQRS")
            shoot("recharge_card_created")
            mouseClick(findChild(dialog, "createdCopyLink"))
            compare(model.copied, ["link:RCABCDEFGHJKMNPQRS"])
            mouseClick(findChild(dialog, "createdConfirm"))
            tryVerify(function() { return findChild(page, "localDialogs").topDialog() === null })
        }

        function test_redeemWithTheGiftPreview() {
            const model = createTemporaryObject(fakeModel, root)
            const page = pageWith(model)
            const field = findChild(page, "codeField")
            field.text = " gift42 "
            mouseClick(findChild(page, "redeemButton"))
            compare(model.redeemedWith, [" gift42 "])
            model.redeeming = true
            compare(findChild(page, "redeemButton").enabled, false)

            model.giftPreviewRequested("Welcome <b>pack</b>", "For new users", ["Subscription +7 days", "Traffic +2 GB"])
            let dialog = openDialog(page)
            compare(dialog.objectName, "giftPreviewDialog")
            compare(findChild(dialog, "giftTitle").text, "Welcome <b>pack</b>")
            compare(findChild(dialog, "giftTitle").textFormat, Text.PlainText)
            compare(findChild(dialog, "giftDescription").text, "For new users")
            compare(findChild(findChild(dialog, "giftLine_1"), "giftLineText").text, "Traffic +2 GB")
            shoot("recharge_gift_preview")
            mouseClick(findChild(dialog, "previewCancel"))
            tryCompare(model, "previewAnswers", [false])
            // Without a name the question is the title; Confirm answers yes.
            model.giftPreviewRequested("", "", [])
            dialog = openDialog(page)
            compare(findChild(dialog, "giftTitle").text, "Redeem this gift card?")
            compare(findChild(dialog, "giftDescription").visible, false)
            mouseClick(findChild(dialog, "previewConfirm"))
            tryCompare(model, "previewAnswers", [false, true])
            model.codeCleared()
            compare(field.text, "")
        }

        function test_pullDownRefreshes() {
            const model = createTemporaryObject(fakeModel, root)
            const page = pageWith(model)
            const scroller = findChild(page, "rechargeScroller")
            mouseDrag(scroller, scroller.width / 2, 40, 0, 300, Qt.LeftButton, Qt.NoModifier, 20)
            tryCompare(model, "refreshes", 1)
        }

        // The page with its rules open and the cards of each status, then the created and the
        // gift card dialogs, in the languages with the longest texts.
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
            const model = createTemporaryObject(fakeModel, root, { cards: sampleCards() })
            const page = pageWith(model)
            mouseClick(findChild(page, "howtoRow"))
            const rules = findChild(page, "rules")
            tryVerify(function() { return rules.implicitHeight > 0 && rules.implicitHeight === rules.children[0].implicitHeight })
            shoot("recharge_cards_rules_" + data.tag)
            const scroller = findChild(page, "rechargeScroller")
            scroller.contentY = Math.max(0, scroller.contentHeight - scroller.height)
            shoot("recharge_cards_list_" + data.tag)

            model.created("RCABCDEFGHJKMNPQRS", "5", model.shareLink("RCABCDEFGHJKMNPQRS"))
            let dialog = openDialog(page)
            compare(dialog.objectName, "createdDialog")
            shoot("recharge_card_created_" + data.tag)
            mouseClick(findChild(dialog, "createdConfirm"))
            tryVerify(function() { return findChild(page, "localDialogs").topDialog() === null })

            model.giftPreviewRequested("Welcome pack", "For new users", ["Subscription +7 days", "Traffic +2 GB"])
            dialog = openDialog(page)
            compare(dialog.objectName, "giftPreviewDialog")
            shoot("recharge_gift_preview_" + data.tag)
            mouseClick(findChild(dialog, "previewCancel"))
            tryCompare(model, "previewAnswers", [false])
            page.StackView.view.destroy()
            wait(0)

            const disabled = pageWith(createTemporaryObject(fakeModel, root, { enabled: false, hasFunds: false }))
            verify(findChild(disabled, "disabledNotice").visible)
            shoot("recharge_cards_disabled_" + data.tag)
        }
    }
}
