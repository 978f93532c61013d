// The dedicated tab's login page: a back button over the login form. The tab closes it once
// the user is signed in.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Login

Rectangle {
    objectName: "dedicatedLoginPage"
    color: Theme.colors.surface
    IconButton {
        objectName: "backButton"
        x: 8
        y: 8
        label: Texts.get("back")
        iconName: "arrow_back"
        iconColor: Theme.colors.onSurface
        onClicked: { var nav = parent.StackView.view; if (nav) nav.pop() }
    }
    LoginFragment {
        anchors.fill: parent
        anchors.topMargin: 64
    }
}
