// Shared helpers of the widgets: the view mode, the action spacing, the search state's
// value equality, and the shell's objects the widgets reach (set by the shell; tests set
// fakes with the same property names).
pragma Singleton
import QtQuick

QtObject {
    // The application controller: `backBlock()` / `unBackBlock()` (SystemBackBlock).
    property var appController: null
    // The application state: `viewWidth` (logical pixels), read when a sheet or page opens.
    property var appState: null

    readonly property var sheetTypes: ["page", "bottomSheet", "sideSheet"]
    function sheetTypeText(type) { return "SheetType." + type }

    // At most 600 wide "mobile", at most 840 "laptop", else "desktop".
    function viewModeOf(width) {
        if (width <= 600) return "mobile"
        if (width <= 840) return "laptop"
        return "desktop"
    }

    // The widgets with a gap of `space` (4 when absent) between each two and one 8 wide
    // after the last; a gap is an entry {gap: width}.
    function genActions(widgets, space) {
        var gap = (space === undefined || space === null) ? 4 : space
        var out = []
        for (var i = 0; i < widgets.length; ++i) {
            if (i > 0) out.push({gap: gap})
            out.push(widgets[i])
        }
        out.push({gap: 8})
        return out
    }

    // Search states are equal when their fields are: the callback by identity.
    function sameSearchState(a, b) {
        if (!a || !b) return !a && !b
        return a.onSearch === b.onSearch && !!a.autoAddSearch === !!b.autoAddSearch && a.query === b.query
    }
    function copySearchState(s, changes) {
        if (!s) return null
        var out = {onSearch: s.onSearch, autoAddSearch: !!s.autoAddSearch, query: s.query}
        if (changes) for (var k in changes) out[k] = changes[k]
        return out
    }
}
