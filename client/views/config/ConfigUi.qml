// What the settings rows ask of the window: a snack bar over the page for a while.
pragma Singleton
import QtQuick

QtObject {
    property Component _snackBar: Qt.createComponent(Qt.resolvedUrl("SnackBar.qml"), Component.PreferSynchronous)
    // Shows `text` at the bottom of the item's window for `ms` (one at a time: a newer one
    // replaces the one shown). Returns the bar, or null without a window.
    function showSnackBar(item, text, ms) {
        var win = item && item.Window ? item.Window.window : null
        if (!win || !win.contentItem || _snackBar.status !== Component.Ready) return null
        var host = win.contentItem.parent ? win.contentItem.parent : win.contentItem
        for (var i = host.children.length - 1; i >= 0; --i) {
            var c = host.children[i]
            if (c.objectName === "configSnackBar") c.destroy()
        }
        return _snackBar.createObject(host, {text: text, duration: ms})
    }
}
