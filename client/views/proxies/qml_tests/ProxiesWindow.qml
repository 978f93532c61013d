// A window of the proxies tests: the widget frame's root in generated colours, with
// helpers to find items.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

ApplicationWindow {
    id: window
    width: 480
    height: 800
    visible: true
    property alias root: appRoot
    property bool darkTheme: false
    Theme.dark: darkTheme
    Theme.seedColor: "#6750A4"
    Theme.variant: "tonalSpot"
    color: Theme.colors.surface
    AppRoot { id: appRoot }
    Component.onCompleted: requestActivate()

    // In the window's items and its overlay (pop-ups, bottom sheets).
    function findAny(name) { return find(contentItem.parent, name) }
    function findAllAny(name) { return findAll(contentItem.parent, name) }
    function find(item, name) {
        if (!item) return null
        if (item.objectName === name) return item
        for (var i = 0; i < item.children.length; ++i) {
            var found = find(item.children[i], name)
            if (found) return found
        }
        return null
    }
    function findAll(item, name, out) {
        var list = out || []
        if (!item) return list
        if (item.objectName === name) list.push(item)
        for (var i = 0; i < item.children.length; ++i) findAll(item.children[i], name, list)
        return list
    }
}
