// The window operations the title bar uses, over a Qt Quick window. `maximized` follows the
// window itself, so a change made elsewhere (a system shortcut) shows too; `pinned` is read
// back from the window after each change (window flags have no change signal).
import QtQuick

QtObject {
    property var window: null
    readonly property bool maximized: !!window && window.visibility === Window.Maximized
    readonly property bool fullScreen: !!window && window.visibility === Window.FullScreen
    property bool pinned: false
    onWindowChanged: pinned = !!window && (window.flags & Qt.WindowStaysOnTopHint) !== 0
    function maximize() { if (window) window.showMaximized() }
    function restore() { if (window) window.showNormal() }
    function minimize() { if (window) window.showMinimized() }
    function setPinned(on) {
        if (!window) return
        window.flags = on ? (window.flags | Qt.WindowStaysOnTopHint) : (window.flags & ~Qt.WindowStaysOnTopHint)
        pinned = (window.flags & Qt.WindowStaysOnTopHint) !== 0
    }
    function startMove() { if (window && !fullScreen) window.startSystemMove() }
}
