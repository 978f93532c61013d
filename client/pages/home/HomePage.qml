// The client's main page: the navigation (a bottom bar up to 600 wide, the side rail beyond)
// over one page per navigation item. Pages are loaded by URL and show a placeholder until
// their screen exists. The page shown always follows the current label; it slides (300 ms,
// ease-out) only in the mobile layout with `isAnimateToPage`, and jumps otherwise and when
// the item count changes. In the wide layouts each page has its own stack, so pages it
// pushes open beside the rail. Back closes the current page's inner page, else asks the
// controller to go back or exit. With `asynchronousPages` a page is loaded and made on the
// type loader's thread and between frames, so the window goes on drawing while it comes.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Frame

CommonPopScope {
    id: home
    objectName: "homePage"
    // [{label, icon, keep}] of the current items (the shell's filtering by layout).
    property var items: []
    property string currentLabel: "dashboard"
    property real viewWidth: width
    property bool isAnimateToPage: true
    property bool showLabel: false
    property bool loading: false
    // handleBackOrExit() -> promise or nothing
    property var controller: null
    // Extra properties per page label, set on the page when it loads ({dashboard: {...}}).
    property var pageProperties: ({})
    // Pages made between frames (the program's start) rather than at once (set before items).
    property bool asynchronousPages: false
    readonly property string viewMode: Ui.viewModeOf(viewWidth)
    readonly property bool mobile: viewMode === "mobile"
    readonly property real sideWidth: sidebar.sideWidth
    readonly property real contentWidth: viewWidth - sideWidth
    // The highlighted item: the last with the label, else the first.
    readonly property int currentIndex: {
        var at = 0
        for (var i = 0; i < items.length; ++i) if (items[i].label === currentLabel) at = i
        return at
    }
    // The page the view shows (follows currentIndex; a label without an item shows the first).
    property real position: 0
    readonly property int shownIndex: Math.round(position)
    readonly property bool sliding: slide.running
    signal pageSelected(string label)
    signal showLabelToggled(bool show)
    signal sideWidthMeasured(real width)

    readonly property var pageUrls: ({
        dashboard: "qrc:/qt/qml/Zup/Dashboard/DashboardPage.qml",
        proxies: "qrc:/qt/qml/Zup/Proxies/ProxiesPage.qml",
        tools: "qrc:/qt/qml/Zup/Settings/ToolsPage.qml",
        purchase: "qrc:/qt/qml/Zup/Purchase/PlanListPage.qml",
        referer: "qrc:/qt/qml/Zup/Account/InvitePage.qml",
        userInfo: "qrc:/qt/qml/Zup/Account/AccountPage.qml"
    })

    function indexOfLabel(label) {
        for (var i = 0; i < items.length; ++i) if (items[i].label === label) return i
        return -1
    }
    function moveTo(animate) {
        var i = indexOfLabel(currentLabel)
        if (i < 0) i = 0
        slide.stop()
        if (animate && isAnimateToPage && mobile && Math.abs(position - i) > 0.001) {
            slide.from = position
            slide.to = i
            slide.start()
        } else {
            position = i
        }
    }
    onCurrentLabelChanged: moveTo(true)
    property int _count: items.length
    onItemsChanged: {
        if (items.length !== _count) { _count = items.length; moveTo(false); return }
        // Same count, other items (after a recomputation): the shown page still follows the label.
        moveTo(false)
    }
    onMobileChanged: moveTo(false)
    Component.onCompleted: moveTo(false)

    // The page's stack that is open nearest to the current page, if it can pop.
    function pageAt(i) { var s = pagesRepeater.itemAt(i); return s ? s.item : null }
    function handleBack() {
        var frame = pageAt(shownIndex)
        if (frame && frame.stack && frame.stack.depth > 1) {
            frame.stack.pop()
            return false
        }
        if (controller && controller.handleBackOrExit) return Promise.resolve(controller.handleBackOrExit()).then(function() { return false })
        return false
    }
    onPop: function() { return home.handleBack() }

    NumberAnimation {
        id: slide
        target: home
        property: "position"
        duration: 300
        easing.type: Easing.BezierSpline
        easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
    }

    AppSidebarContainer {
        id: sidebar
        anchors.fill: parent
        mobile: home.mobile
        items: home.items
        currentIndex: home.currentIndex
        showLabel: home.showLabel
        loading: home.loading
        onDestinationSelected: function(label) { home.pageSelected(label) }
        onShowLabelToggled: function(show) { home.showLabelToggled(show) }
        onSideWidthMeasured: function(w) { home.sideWidthMeasured(w) }

        Rectangle {
            anchors.fill: parent
            color: Theme.colors.surface
            Behavior on color { ColorAnimation { duration: 200 } }
            Item {
                id: pageView
                objectName: "pageView"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.bottom: bar.visible ? bar.top : parent.bottom
                clip: true
                Repeater {
                    id: pagesRepeater
                    model: home.items
                    KeepScope {
                        id: scope
                        required property var modelData
                        required property int index
                        objectName: "pageScope_" + modelData.label
                        x: (index - home.position) * pageView.width
                        width: pageView.width
                        height: pageView.height
                        keep: !!modelData.keep
                        current: index === home.shownIndex || (home.sliding && Math.abs(index - home.position) < 1)
                        visible: current && Math.abs(index - home.position) < 1
                        asynchronous: home.asynchronousPages
                        sourceComponent: Item {
                            id: frame
                            readonly property string label: scope.modelData.label
                            readonly property var stack: home.mobile ? null : stackView
                            readonly property Item page: pageLoader.item
                            StackView {
                                id: stackView
                                anchors.fill: parent
                                initialItem: pageHolder
                            }
                            Item {
                                id: pageHolder
                                Loader {
                                    id: pageLoader
                                    objectName: "pageLoader"
                                    anchors.fill: parent
                                    asynchronous: home.asynchronousPages
                                    source: home.pageUrls[frame.label] || ""
                                    onLoaded: {
                                        var extra = home.pageProperties[frame.label] || {}
                                        for (var k in extra) if (k in item) item[k] = extra[k]
                                        if ("contentWidth" in item) item.contentWidth = Qt.binding(function() { return home.contentWidth })
                                    }
                                }
                                HomePlaceholder {
                                    anchors.fill: parent
                                    visible: pageLoader.status !== Loader.Ready && pageLoader.status !== Loader.Loading
                                    label: frame.label
                                    icon: scope.modelData.icon || ""
                                }
                            }
                        }
                    }
                }
            }
            BottomNavBar {
                id: bar
                visible: home.mobile
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                items: home.items
                currentIndex: home.currentIndex
                onDestinationSelected: function(label) { home.pageSelected(label) }
            }
        }
    }
}
