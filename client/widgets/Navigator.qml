// The page stack. `push` resolves to the value the page is closed with (`popWith`), or
// undefined. The transition follows the view mode at the time of the push: mobile pages
// move along the horizontal axis while cross-fading (300 ms, on the surface colour); wider
// views fade pages in over 200 ms.
import QtQuick
import QtQuick.Controls
import Zup.Theme

StackView {
    id: nav
    property string routeMode: "mobile"
    property var _entries: []

    background: Rectangle { color: Theme.colors.surface }

    function pushPage(component, properties, mode) {
        if (mode) routeMode = mode
        var item = push(component, properties || {})
        return new Promise(function(resolve) {
            nav._entries = nav._entries.concat([{item: item, resolve: resolve, value: undefined}])
        })
    }
    function popWith(value) {
        for (var i = 0; i < _entries.length; ++i) {
            if (_entries[i].item === currentItem) _entries[i].value = value
        }
        pop()
    }
    onDepthChanged: {
        var still = []
        for (var i = 0; i < _entries.length; ++i) {
            var e = _entries[i]
            if (find(function(it) { return it === e.item }) !== null) still.push(e)
            else e.resolve(e.value)
        }
        _entries = still
    }

    readonly property int _duration: routeMode === "mobile" ? 300 : 200
    readonly property real _shift: routeMode === "mobile" ? 30 : 0

    pushEnter: Transition {
        NumberAnimation { property: "x"; from: nav._shift; to: 0; duration: nav._duration; easing.type: Easing.OutCubic }
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: nav._duration }
    }
    pushExit: Transition {
        NumberAnimation { property: "x"; from: 0; to: -nav._shift; duration: nav._duration; easing.type: Easing.OutCubic }
        NumberAnimation { property: "opacity"; from: 1; to: nav.routeMode === "mobile" ? 0 : 1; duration: nav._duration }
    }
    popEnter: Transition {
        NumberAnimation { property: "x"; from: -nav._shift; to: 0; duration: nav._duration; easing.type: Easing.OutCubic }
        NumberAnimation { property: "opacity"; from: nav.routeMode === "mobile" ? 0 : 1; to: 1; duration: nav._duration }
    }
    popExit: Transition {
        NumberAnimation { property: "x"; from: 0; to: nav._shift; duration: nav._duration; easing.type: Easing.OutCubic }
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: nav._duration }
    }
    replaceEnter: pushEnter
    replaceExit: pushExit
}
