import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Account
import Zup.Login

// The three account forms against the fake panel: what they send, what they show, and
// screenshots of the form, an error and a countdown, and of the three forms with their field
// errors in Russian and simplified Chinese at 400 and 1200 px.
TestCase {
    id: test
    name: "AccountForms"
    when: windowShown

    Component { id: hostComponent; AccountHost {} }

    function find(root, name) { return findChild(root, name) }
    function shot(win, name) { grabImage(win.contentItem).save(screens.path(name)) }
    function openHost(dark, width) {
        var props = {darkTheme: !!dark}
        if (width) props.width = width
        var win = createTemporaryObject(hostComponent, test, props)
        verify(win)
        tryVerify(function() { return win.stack.currentItem && win.stack.currentItem.objectName === "loginFragment" })
        waitForRendering(win.contentItem)
        return win
    }
    function settle(win) {
        tryCompare(win.stack, "busy", false)
        waitForRendering(win.contentItem)
    }

    function test_signInFormValidatesOnSubmit() {
        var win = openHost(false)
        var form = win.stack.currentItem
        tryCompare(LoginViewModel, "loading", false)
        shot(win, "login_form")
        form.emailField.text = "  someone@mail.c  "
        mouseClick(find(form, "signInButton"))
        compare(form.emailError, "Invalid email format")
        tryVerify(function() { return find(form.emailField, "fieldError").visible })
        form.emailField.text = "   "
        mouseClick(find(form, "signInButton"))
        compare(form.emailError, "Please enter your email")
        compare(bench.count("/api/v1/passport/auth/login"), 0)
        waitForRendering(win.contentItem)
        shot(win, "login_field_error")

        // A narrow dark window: the card takes the width less 32.
        var narrow = createTemporaryObject(hostComponent, test, {darkTheme: true, width: 340, height: 700})
        tryVerify(function() { return narrow.stack.currentItem && narrow.stack.currentItem.objectName === "loginFragment" })
        var card = find(narrow.stack.currentItem, "loginCard")
        tryCompare(card, "width", 308)
        waitForRendering(narrow.contentItem)
        shot(narrow, "login_form_narrow_dark")
    }

    function test_signInRefusalShowsThePanelTextAsPlainText() {
        bench.clearPref("remembered_email")
        var win = openHost(false)
        var form = win.stack.currentItem
        bench.script("POST", "/api/v1/passport/auth/login", 200,
                     '{"status":"fail","message":"\\u90ae\\u7bb1\\u6216\\u5bc6\\u7801\\u9519\\u8bef <b>bold</b>"}')
        form.emailField.text = "nobody@zup.io"
        form.passwordField.text = "wrong"
        mouseClick(find(form, "signInButton"))
        var error = find(form, "loginError")
        tryCompare(error, "visible", true)
        compare(error.text, "邮箱或密码错误 <b>bold</b>")
        compare(error.textFormat, Text.PlainText)
        compare(bench.pref("remembered_email"), "<none>")
        waitForRendering(win.contentItem)
        shot(win, "login_error")
    }

    function test_signInLandsAndRemembers() {
        bench.addAccount("paid@zup.io", "pass word ", "acc-paid",
                         '{"plan_id":7,"token":"sub-7","plan":{"id":7,"name":"Pro"}}')
        var win = openHost(true)
        var form = win.stack.currentItem
        form.emailField.text = " paid@zup.io "
        form.passwordField.text = "pass word "
        mouseClick(find(form, "rememberBox"))
        compare(form.remember, true)
        mouseClick(find(form, "signInButton"))
        mouseClick(find(form, "signInButton"))
        tryCompare(win, "noticeText", "Signed in successfully!")
        compare(bench.lastPage(), "dashboard")
        compare(bench.count("/api/v1/passport/auth/login"), 1)
        compare(bench.lastBody("/api/v1/passport/auth/login").password, "pass word ")
        compare(bench.pref("remembered_email"), "paid@zup.io")
        compare(bench.pref("access_token"), "acc-paid")
        // A new form fills in the remembered address.
        win.stack.replace(null, win.stack.initialItem)
        var again = createTemporaryObject(hostComponent, test, {darkTheme: true})
        tryVerify(function() { return again.stack.currentItem && again.stack.currentItem.emailField.text === "paid@zup.io" })
        compare(again.stack.currentItem.remember, true)
        var box = find(again.stack.currentItem, "rememberBox")
        tryCompare(box, "checked", true)
        // The check mark scales in; the picture waits for the end of that animation.
        tryVerify(function() { return box.indicator.scale === 1 && box.indicator.children[0].scale === 1 })
        waitForRendering(again.contentItem)
        shot(again, "login_remembered_dark")
    }

    function test_registrationWithWhitelistAndCodeRow() {
        bench.setGuestConfig('{"is_email_verify":1,"is_invite_force":1,"email_whitelist_suffix":["zup.io","mail.example"]}')
        var win = openHost(false)
        mouseClick(find(win.stack.currentItem, "registerLink"))
        settle(win)
        var page = win.stack.currentItem
        compare(page.objectName, "registerPage")
        tryCompare(page.model, "configLoading", false)
        compare(page.model.suffixes, ["@zup.io", "@mail.example"])
        compare(find(page, "suffixBox").currentText, "@zup.io")
        compare(find(page, "suffixText").textFormat, Text.PlainText)
        verify(find(page, "codeField").visible)
        compare(page.inviteField.label, "Invite code (required)")
        var send = find(page, "sendCodeButton")
        compare(send.enabled, false)
        page.localField.text = " newbie "
        tryCompare(send, "enabled", true)
        mouseClick(page, 10, 10)
        // The required fields and the length rule, before anything is sent.
        page.passwordField.text = "1234567"
        mouseClick(find(page, "signUpButton"))
        compare(page.errors.password, "Password must be at least 8 characters")
        compare(page.errors.invite, "Please enter the invite code")
        compare(page.errors.emailCode, "Please enter the email verification code")
        compare(bench.count("/api/v1/passport/auth/register"), 0)
        mouseClick(send)
        tryCompare(send, "text", "60 s")
        tryCompare(win, "noticeText", "Verification code sent")
        compare(bench.lastBody("/api/v1/passport/comm/sendEmailVerify").email, "newbie@zup.io")
        // The countdown starts when the answer arrives.
        tryCompare(page.model, "sending", false)
        bench.advance(1000)
        tryCompare(send, "text", "59 s")
        compare(send.enabled, false)
        waitForRendering(win.contentItem)
        shot(win, "register_countdown")
        page.codeField.text = bench.sentCode("newbie@zup.io")
        page.passwordField.text = "1234567 "
        page.inviteField.text = " friend "
        mouseClick(find(page, "signUpButton"))
        tryCompare(win, "noticeText", "Registration successful, please sign in")
        tryVerify(function() { return win.stack.currentItem.objectName === "loginFragment" })
        compare(bench.passwordOf("newbie@zup.io"), "1234567 ")
        compare(bench.lastBody("/api/v1/passport/auth/register").invite_code, "friend")
        bench.advance(60000)
    }

    function test_resetKeepsItsStateAndShowsARefusal() {
        bench.addAccount("reset@zup.io", "old", "acc-reset", "")
        var win = openHost(false)
        mouseClick(find(win.stack.currentItem, "forgotLink"))
        settle(win)
        var page = win.stack.currentItem
        compare(page.objectName, "forgetPasswordPage")
        var send = find(page, "sendCodeButton")
        page.emailField.text = "reset@zup.i"
        compare(send.enabled, false)
        page.emailField.text = "reset@zup.io"
        tryCompare(send, "enabled", true)
        mouseClick(send)
        tryCompare(send, "text", "60 s")
        tryCompare(ForgetPasswordViewModel, "sending", false)
        bench.advance(3000)
        tryCompare(send, "text", "57 s")
        waitForRendering(win.contentItem)
        shot(win, "reset_countdown")

        // Closing and reopening the page keeps the address and the countdown.
        mouseClick(find(page, "backLink"))
        tryVerify(function() { return win.stack.currentItem.objectName === "loginFragment" })
        settle(win)
        mouseClick(find(win.stack.currentItem, "forgotLink"))
        settle(win)
        page = win.stack.currentItem
        compare(page.emailField.text, "reset@zup.io")
        compare(find(page, "sendCodeButton").text, "57 s")

        page.codeField.text = bench.sentCode("reset@zup.io")
        page.passwordField.text = "12345 "
        mouseClick(find(page, "resetButton"))
        compare(page.errors.password, "Password must be at least 6 characters")
        page.passwordField.text = "new pass "
        bench.script("POST", "/api/v1/passport/auth/forget", 200, '{"status":"fail","message":"Code expired"}')
        mouseClick(find(page, "resetButton"))
        tryCompare(win, "noticeText", "Code expired")
        compare(win.noticeError, true)
        compare(win.stack.currentItem, page)
        waitForRendering(win.contentItem)
        shot(win, "reset_error")

        var before = win.noticeCount
        mouseClick(find(page, "resetButton"))
        tryCompare(win, "noticeText", "Password reset successful")
        tryVerify(function() { return win.stack.currentItem.objectName === "loginFragment" })
        compare(win.noticeCount, before + 1)
        compare(bench.passwordOf("reset@zup.io"), "new pass ")
        bench.advance(60000)
        compare(ForgetPasswordViewModel.counting, false)
    }

    function cleanup() { Texts.locale = "en" }

    // Each form with the errors of an empty submit, where the longest texts stand: the
    // labels, the error lines under the fields, the links and the buttons. Nothing is sent.
    function test_screens_data() {
        var out = []
        var locales = ["ru", "zh_CN"]
        for (var l = 0; l < locales.length; ++l) {
            out.push({tag: locales[l] + "_400", locale: locales[l], w: 400})
            out.push({tag: locales[l] + "_1200", locale: locales[l], w: 1200})
        }
        return out
    }
    function test_screens(data) {
        Texts.locale = data.locale
        bench.setGuestConfig('{"is_email_verify":1,"is_invite_force":1,"email_whitelist_suffix":["zup.io","mail.example"]}')
        var win = openHost(false, data.w)
        var form = win.stack.currentItem
        tryCompare(LoginViewModel, "loading", false)
        form.emailField.text = ""
        mouseClick(find(form, "signInButton"))
        verify(form.emailError !== "")
        waitForRendering(win.contentItem)
        shot(win, "login_errors_" + data.tag)

        mouseClick(find(form, "registerLink"))
        settle(win)
        var page = win.stack.currentItem
        tryCompare(page.model, "configLoading", false)
        page.localField.text = ""
        page.passwordField.text = ""
        page.inviteField.text = ""
        page.codeField.text = ""
        mouseClick(find(page, "signUpButton"))
        verify(page.errors.password !== "")
        waitForRendering(win.contentItem)
        shot(win, "register_errors_" + data.tag)
        page.closeRequested()
        settle(win)

        mouseClick(find(win.stack.currentItem, "forgotLink"))
        settle(win)
        page = win.stack.currentItem
        page.emailField.text = ""
        page.codeField.text = ""
        page.passwordField.text = ""
        mouseClick(find(page, "resetButton"))
        compare(win.noticeCount, 0)
        waitForRendering(win.contentItem)
        shot(win, "reset_errors_" + data.tag)
    }
}
