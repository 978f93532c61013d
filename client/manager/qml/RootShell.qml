// The window's content inside the root's managers, from the outside in: the pre-release
// banner, the status notices with the loading indicator below them in the top right corner,
// the theme scale and view size, hover resuming the frames, then the page stack with the
// home page. The C++ managers come in as properties.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display

Item {
    id: shell
    anchors.fill: parent
    property var status: null        // StatusManager
    property var render: null        // Render
    property var themeManager: null  // ThemeManager
    property var navigationItems: []
    property string currentLabel: "dashboard"
    property bool isPre: false
    property real topInset: 0
    property real overlayTopOffset: 96
    property bool loading: false
    // The home page may wait for `homeReady` (the window's first frame) and then be made in
    // steps between frames (`homeDeferred`), so the window shows before the page is built.
    property bool homeDeferred: false
    property bool homeReady: true
    // The shell's own animations run only while frames are produced.
    readonly property bool animating: !render || !render.paused
    readonly property alias appRoot: appRoot
    readonly property alias notice: notice
    signal pageSelected(string label)

    readonly property real effectiveTopInset: themeManager ? themeManager.topInset(topInset, height) : topInset
    onWidthChanged: if (themeManager) themeManager.layout(width, height)
    onHeightChanged: if (themeManager) themeManager.layout(width, height)

    AppRoot {
        id: appRoot
        Component.onCompleted: navigator.push(homeComponent)
    }
    // The home page of Zup.Home, loaded by URL; the root's own navigation page stands in
    // where that module is not linked.
    Component {
        id: homeComponent
        Item {
            id: homeHost
            property string currentLabel: shell.currentLabel
            Loader {
                id: homeLoader
                objectName: "homeLoader"
                anchors.fill: parent
                active: shell.homeReady
                asynchronous: shell.homeDeferred
                // The page is made with its items: set after the load, they would make the
                // rail and the first page at once, in the turn that ends the load. A deferred
                // home makes its pages between frames too.
                Component.onCompleted: setSource("qrc:/qt/qml/Zup/Home/HomePage.qml", {
                    asynchronousPages: shell.homeDeferred,
                    items: Qt.binding(function() { return shell.navigationItems }),
                    currentLabel: Qt.binding(function() { return shell.currentLabel }),
                    loading: Qt.binding(function() { return shell.loading }),
                    viewWidth: Qt.binding(function() { return shell.width })
                })
                onLoaded: {
                    item.pageSelected.connect(function(label) { shell.pageSelected(label) })
                    shell._followShowLabel(item)
                }
            }
            Loader {
                anchors.fill: parent
                active: homeLoader.status === Loader.Error
                sourceComponent: HomePage {
                    items: shell.navigationItems
                    currentLabel: shell.currentLabel
                    onPageSelected: function(label) { shell.pageSelected(label) }
                }
            }
        }
    }

    // The side bar's labels follow the application setting `showLabel` and its button
    // writes it, through the process's state bridge; without one (test hosts) the choice
    // lasts as long as the window.
    property var _appSettingWatch: null
    function _stateBridge() {
        try {
            var probe = Qt.createQmlObject("import QtQml; import Zup.State; QtObject { property var b: StateBridge }",
                                           shell, "RootShellStateProbe")
            var found = probe.b
            probe.destroy()
            return found || null
        } catch (e) {
            return null
        }
    }
    function _followShowLabel(home) {
        var bridge = _stateBridge()
        if (!bridge) {
            home.showLabelToggled.connect(function(show) { home.showLabel = show })
            return
        }
        var watch = bridge.watch("appSettingProvider")
        shell._appSettingWatch = watch
        home.showLabel = Qt.binding(function() { return !!(watch && watch.value && watch.value.showLabel) })
        home.showLabelToggled.connect(function(show) {
            var current = bridge.read("appSettingProvider") || {}
            var copy = {}
            for (var k in current) copy[k] = current[k]
            copy.showLabel = show
            bridge.set("appSettingProvider", copy)
        })
    }

    HoverHandler {
        onPointChanged: if (shell.render) shell.render.resume()
    }

    Column {
        id: overlay
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.top: parent.top
        anchors.topMargin: shell.overlayTopOffset + shell.effectiveTopInset + 8
        width: shell.width - 24
        spacing: 8
        StatusNotice {
            id: notice
            anchors.right: parent.right
            status: shell.status
            availableWidth: shell.width
        }
        LoadingIndicator {
            anchors.right: parent.right
            loading: shell.loading
        }
    }

    Item {
        objectName: "preBanner"
        visible: shell.isPre
        anchors { top: parent.top; right: parent.right }
        width: 80
        height: 80
        clip: true
        Rectangle {
            width: 120
            height: 18
            x: 16
            y: 14
            rotation: 45
            color: Theme.colors.error
            Label {
                anchors.centerIn: parent
                text: "PRE"
                color: "white"
                // 10.2 px: the font takes whole pixels, the scale the rest.
                font.pixelSize: 10
                scale: 1.02
                font.weight: Font.Black
            }
        }
    }
}
