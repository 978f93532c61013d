// The main window of the client: the client's own title bar (drag, pin, minimise, maximise,
// close) over a reserved band of the frameless window, and below it the root shell, which
// holds the managers' notices and the page stack with the home page. `app` is the Application.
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
    // The 40-high band the title bar (Zup.Frame, loaded by URL) lies over.
    readonly property real headerHeight: 40
    RootShell {
        id: shell
        objectName: "home"
        anchors.fill: undefined
        y: window.headerHeight
        width: parent.width
        height: parent.height - window.headerHeight
        status: app ? app.status : null
        render: app ? app.render : null
        themeManager: app ? app.themeManager : null
        navigationItems: app ? app.navigationItems : []
        currentLabel: app ? app.pageLabel : "dashboard"
        loading: app ? app.loading : false
        isPre: app ? app.isPre : false
        // The first frame shows the window and its frame; the page is made after it.
        homeDeferred: true
        homeReady: app ? app.firstFrameShown : true
        onPageSelected: function(label) { if (app) app.selectPage(label) }
    }
    Loader {
        id: header
        objectName: "header"
        width: parent.width
        height: window.headerHeight
        z: 1
        source: "qrc:/qt/qml/Zup/Frame/WindowHeader.qml"
        onLoaded: {
            // Zup.Frame's compiled file: a snippet of text would be compiled at every start.
            var control = Qt.createComponent("qrc:/qt/qml/Zup/Frame/WindowControl.qml").createObject(item)
            control.window = window
            item.control = control
            item.closeAction = function() { window.close() }
        }
    }

    // The reminders of the application root; the answer goes back with the request's id.
    // Their files are loaded when the first one opens: a Component here would load them (and
    // the dialog types under them) before the first frame.
    property var _reminders: ({})
    function _reminder(kind) {
        if (!_reminders[kind]) {
            _reminders[kind] = Qt.createComponent(kind === "plan" ? "qrc:/qt/qml/Zup/Root/qml/PlanReminderDialog.qml"
                                                                  : "qrc:/qt/qml/Zup/Root/qml/LoginReminderDialog.qml")
        }
        return _reminders[kind]
    }
    function showPrompt(kind, texts, narrow, id) {
        shell.appRoot.showCommonDialog(_reminder(kind), {properties: {texts: texts, narrow: narrow}})
            .then(function(value) { app.promptDone(id, value === true) })
    }

    // The controller the screens reach through Ui: the back block and the update check
    // (a promise that settles when the check, with whatever it showed, has ended).
    QtObject {
        id: screensController
        function backBlock() { if (app) app.backBlock() }
        function unBackBlock() { if (app) app.unBackBlock() }
        function checkUpdate(shown) {
            if (!app || !app.canCheckUpdate()) return Promise.resolve()
            return new Promise(function(resolve) {
                var id = app.checkUpdate(shown === true)
                var done = function(finished) {
                    if (finished !== id) return
                    app.updateCheckDone.disconnect(done)
                    resolve()
                }
                app.updateCheckDone.connect(done)
            })
        }
    }
    Component.onCompleted: Ui.appController = screensController
}
