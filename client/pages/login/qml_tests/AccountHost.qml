// The host of the account forms in the tests: a window in generated Material 3 colours
// with a page stack that starts at the sign-in form, opens the registration and reset
// pages as the form asks and closes them when they ask, and a notice bar.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Login

ApplicationWindow {
    id: window
    width: 480
    height: 860
    visible: true
    property bool darkTheme: false
    property alias stack: stack
    property string noticeText: ""
    property bool noticeError: false
    property int noticeCount: 0
    Theme.dark: darkTheme
    Theme.seedColor: "#6750A4"
    Theme.variant: "tonalSpot"
    color: Theme.colors.surface

    function showNotice(text, error) {
        noticeText = text
        noticeError = error
        noticeCount++
    }

    Component {
        id: loginComponent
        LoginFragment {
            onRegisterRequested: stack.push(registerComponent)
            onForgotRequested: stack.push(forgetComponent)
            onNotice: function(text, error) { window.showNotice(text, error) }
        }
    }
    Component {
        id: registerComponent
        RegisterPage {
            onCloseRequested: stack.pop()
            onNotice: function(text, error) { window.showNotice(text, error) }
        }
    }
    Component {
        id: forgetComponent
        ForgetPasswordPage {
            onCloseRequested: if (stack.currentItem === this) stack.pop()
            onNotice: function(text, error) { window.showNotice(text, error) }
        }
    }

    StackView {
        id: stack
        anchors.fill: parent
        initialItem: loginComponent
    }

    Rectangle {
        objectName: "noticeBar"
        visible: window.noticeText.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(parent.width - 32, noticeLabel.implicitWidth + 32)
        height: noticeLabel.implicitHeight + 24
        radius: 8
        color: window.noticeError ? Theme.colors.error : Theme.colors.inverseSurface
        Label {
            id: noticeLabel
            anchors.centerIn: parent
            width: Math.min(implicitWidth, window.width - 64)
            text: window.noticeText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: window.noticeError ? Theme.colors.onError : Theme.colors.inverseOnSurface
        }
    }
    Component.onCompleted: requestActivate()
}
