// The section builders of settings lists and what the rows ask of the window: the root
// that opens dialogs and pages, and the view mode.
pragma Singleton
import QtQuick
import Zup.Widgets

QtObject {
    // The entries of a section: a header {header, title, isFirst} when there are items and
    // a title, then the items with a divider {divider: true} between each two. No items, no
    // header.
    function generateSection(items, title, isFirst) {
        var list = items || []
        if (list.length === 0) return []
        var out = []
        if (title !== undefined && title !== null) out.push({header: true, title: title, isFirst: !!isFirst})
        for (var i = 0; i < list.length; ++i) {
            if (i > 0) out.push({divider: true})
            out.push(list[i])
        }
        return out
    }

    // The nearest ancestor that opens dialogs, sheets and pages (the window's AppRoot); else
    // one among the window's top items.
    function findRoot(item) {
        for (var p = item; p; p = p.parent) {
            if (typeof p.showCommonDialog === "function" && typeof p.showExtend === "function") return p
        }
        var win = item && item.Window ? item.Window.window : null
        var top = win ? win.contentItem : null
        return top ? _search(top, 3) : null
    }
    function _search(node, depth) {
        if (!node || depth < 0) return null
        if (typeof node.showCommonDialog === "function" && typeof node.showExtend === "function") return node
        for (var i = 0; i < node.children.length; ++i) {
            var found = _search(node.children[i], depth - 1)
            if (found) return found
        }
        return null
    }
    function viewModeOf(item) {
        var root = findRoot(item)
        if (root && typeof root.viewMode === "function") return root.viewMode()
        var win = item && item.Window ? item.Window.window : null
        return Ui.viewModeOf(win ? win.width : 0)
    }
    function findRadioGroup(item) {
        for (var p = item; p; p = p.parent) if (p.isRadioGroup === true) return p
        return null
    }
}
