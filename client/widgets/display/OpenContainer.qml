// A row that grows into a page: opening lays a container over the navigator that grows
// from the row's rectangle to the navigator's, the page fading in over it, while a
// same-size placeholder keeps the row's place; closing measures the row again after a
// frame (it may have moved) and shrinks back into it. The row itself stays in the tree
// (a live picture of it rides in the container), so its state is kept. Back closes with
// no value; `closeContainer(value)` hands `value` to `onClosed`.
import QtQuick
import Zup.Theme
import Zup.Widgets

Item {
    id: oc
    // Made once with `openContainer` (a function); the row.
    property Component closedBuilder: null
    // Made on every opening with `closeContainer` (a function of the value).
    property Component openBuilder: null
    property var onClosed: null
    property bool tappable: true
    property int transitionDuration: 300
    // Where the container opens; the nearest StackView when unset.
    property Item navigator: null
    readonly property Item closedItem: _closed
    readonly property Item route: _route
    // The hideable's state: a placeholder size while the row is inside the container.
    property var placeholderSize: null
    property bool isVisible: true

    function transitionTypeText(t) { return "ContainerTransitionType." + t }

    implicitWidth: placeholderSize ? placeholderSize.width : (_closed ? _closed.implicitWidth : 0)
    implicitHeight: placeholderSize ? placeholderSize.height : (_closed ? _closed.implicitHeight : 0)

    property Item _closed: null
    property Item _route: null
    Component.onCompleted: {
        if (closedBuilder) _closed = closedBuilder.createObject(oc, {openContainer: oc.openContainer, width: Qt.binding(function() { return oc.width })})
    }
    Binding { target: oc._closed; property: "opacity"; value: (oc.isVisible || oc.placeholderSize) ? 1 : 0; when: oc._closed !== null }
    Binding { target: oc._closed; property: "enabled"; value: oc.isVisible; when: oc._closed !== null }
    TapHandler { enabled: oc.tappable && oc._route === null; onTapped: oc.openContainer() }

    function openContainer() {
        if (_route || !openBuilder) return
        var nav = navigator || BackDispatcher.navigatorOf(oc)
        if (!nav) return
        _route = routeComponent.createObject(nav, {host: nav})
        _route.takeMeasurements()
        _route.open()
    }

    Component {
        id: routeComponent
        Item {
            id: route
            property Item host: null
            property rect begin: Qt.rect(0, 0, 0, 0)
            property rect end: Qt.rect(0, 0, host ? host.width : 0, host ? host.height : 0)
            property real t: 0
            // "dismissed", "forward", "completed", "reverse"
            property string status: "dismissed"
            property string lastStatus: ""
            property var returnValue: undefined
            readonly property Item page: _page
            property Item _page: null
            readonly property bool interrupted: (lastStatus === "forward" || lastStatus === "reverse")
                                                 && (status === "forward" || status === "reverse")
            readonly property bool closing: status === "reverse" || (status === "dismissed" && lastStatus === "reverse")
            readonly property real curved: (closing && !interrupted)
                                           ? 1 - Curves.transform("fastOutSlowIn", 1 - t)
                                           : Curves.transform("fastOutSlowIn", t)
            readonly property bool flip: closing && !interrupted
            readonly property real openOpacity: flip ? Math.max(0, Math.min(1, (t - 0.6) / 0.2))
                                                     : Math.max(0, Math.min(1, (t - 0.2) / 0.2))
            readonly property rect rect: Qt.rect(begin.x + (end.x - begin.x) * curved, begin.y + (end.y - begin.y) * curved,
                                                 begin.width + (end.width - begin.width) * curved,
                                                 begin.height + (end.height - begin.height) * curved)
            anchors.fill: parent
            z: 1000

            function setStatus(s) {
                if (s === status) return
                lastStatus = status
                status = s
                if (s === "completed") { oc.placeholderSize = null; oc.isVisible = false }
                if (s === "dismissed") {
                    oc.placeholderSize = null
                    oc.isVisible = true
                    var value = returnValue
                    oc._route = null
                    route.destroy()
                    if (oc.onClosed) oc.onClosed(value)
                }
            }
            function takeMeasurements() {
                if (!host || !oc._closed) return
                var p = oc.mapToItem(host, 0, 0)
                begin = Qt.rect(p.x, p.y, oc.width, oc.height)
                oc.placeholderSize = Qt.size(oc.width, oc.height)
            }
            function open() {
                _page = oc.openBuilder.createObject(pageHolder, {closeContainer: route.close})
                if (_page) {
                    _page.width = Qt.binding(function() { return route.end.width })
                    _page.height = Qt.binding(function() { return route.end.height })
                }
                run.stop(); run.from = t; run.to = 1
                run.duration = Math.max(1, (1 - t) * oc.transitionDuration)
                setStatus("forward")
                run.start()
            }
            function close(value) {
                if (status === "reverse" || status === "dismissed") return
                returnValue = value
                var wasRunning = run.running
                run.stop()
                // The row may have moved while the page was open: measure it again after
                // the frame that follows, then shrink into its new place.
                var shrink = function() {
                    takeMeasurements()
                    run.from = t; run.to = 0
                    run.duration = Math.max(1, t * oc.transitionDuration)
                    setStatus("reverse")
                    run.start()
                }
                if (wasRunning) shrink()
                else Qt.callLater(shrink)
            }
            NumberAnimation {
                id: run; target: route; property: "t"
                onFinished: route.setStatus(route.t >= 1 ? "completed" : "dismissed")
            }
            Component.onDestruction: {
                // Removed while the row is hidden (the navigator went away): show it again.
                if (!oc.isVisible || oc.placeholderSize) {
                    var target = oc
                    Qt.callLater(function() { if (target) { target.placeholderSize = null; target.isVisible = true } })
                }
            }

            CommonPopScope {
                anchors.fill: parent
                navigator: ({pop: function() { route.close(undefined) }})
                Rectangle {
                    id: container
                    x: route.status === "completed" ? 0 : route.rect.x
                    y: route.status === "completed" ? 0 : route.rect.y
                    width: route.status === "completed" ? route.end.width : route.rect.width
                    height: route.status === "completed" ? route.end.height : route.rect.height
                    color: oc.Theme.colors.surface
                    clip: true
                    antialiasing: true
                    ShaderEffectSource {
                        id: closedPicture
                        visible: route.status !== "completed" && oc.placeholderSize !== null
                        sourceItem: visible ? oc._closed : null
                        hideSource: visible
                        live: true
                        width: route.begin.width
                        height: route.begin.height
                        transformOrigin: Item.TopLeft
                        scale: route.begin.width > 0 ? container.width / route.begin.width : 1
                    }
                    Item {
                        id: pageHolder
                        width: route.end.width
                        height: route.end.height
                        opacity: route.status === "completed" ? 1 : route.openOpacity
                    }
                }
            }
        }
    }
}
