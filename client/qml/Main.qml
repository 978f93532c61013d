// The main window of the client: the client's header bar over the root shell, which holds
// the managers' notices and the page stack with the home page. `app` is the Application.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets
import Zup.Root

ApplicationWindow {
    id: window
    // The size used when no size is stored.
    width: 680
    height: 580
    minimumWidth: 380
    minimumHeight: 400
    visible: true
    title: "Zup"

    Theme.seedColor: app ? app.seedColor : "#D8C0C3"
    Theme.dark: app ? app.darkTheme : false
    Theme.variant: app ? app.schemeVariant : "content"
    color: Theme.colors.surface
    // The header bar's colour until the client's own window header replaces it.
    readonly property color headerColor: "#3F51B5"

    header: ToolBar {
        objectName: "header"
        // Matches the custom window header's height.
        height: 40
        background: Rectangle {
            color: window.headerColor
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 16
            text: window.title
            font.pixelSize: 16
            font.weight: Font.Medium
            color: "white"
        }
    }

    RootShell {
        id: shell
        objectName: "home"
        status: app ? app.status : null
        render: app ? app.render : null
        themeManager: app ? app.themeManager : null
        navigationItems: app ? app.navigationItems : []
        currentLabel: app ? app.pageLabel : "dashboard"
        loading: app ? app.loading : false
        isPre: app ? app.isPre : false
        onPageSelected: function(label) { if (app) app.selectPage(label) }
    }

    Component { id: planDialog; PlanReminderDialog {} }
    Component { id: loginDialog; LoginReminderDialog {} }
    // The reminders of the application root; the answer goes back with the request's id.
    function showPrompt(kind, texts, narrow, id) {
        shell.appRoot.showCommonDialog(kind === "plan" ? planDialog : loginDialog,
                                       {properties: {texts: texts, narrow: narrow}})
            .then(function(value) { app.promptDone(id, value === true) })
    }
}
