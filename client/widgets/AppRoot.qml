// The root of a window: the page stack, the sheet layer, the dialog host and the notice
// area, and the functions screens call to open pages, sheets and dialogs. The view mode is
// read when a page or sheet opens: from Ui.appState.viewWidth when the shell set it, else
// from this root's width.
import QtQuick
import QtQuick.Controls
import Zup.Theme

Item {
    id: root
    anchors.fill: parent
    property alias navigator: nav
    property alias dialogs: dialogHost
    property alias notices: noticeArea
    readonly property Item sheetLayer: sheets
    readonly property Item content: contentLayer

    function viewMode() {
        var state = Ui.appState
        var w = state && state.viewWidth !== undefined ? state.viewWidth : width
        return Ui.viewModeOf(w)
    }

    // Back to the first page of the stack, without stopping at the pages between.
    function popToFirst() { if (nav.depth > 1) nav.pop(null) }

    // A page pushed on the stack; resolves to the value it closes with.
    function push(component, properties) { return nav.pushPage(component, properties, viewMode()) }

    // Small panels: a bottom sheet in the mobile view, else a side sheet at most 360 wide
    // over the blurred page. props: {isScrollControlled}.
    function showSheet(builder, props) {
        var p = props || {}
        if (viewMode() === "mobile") return _openBottom(builder, !!p.isScrollControlled)
        return _openSide(builder, 360, true)
    }
    // Larger content: a pushed page in the mobile view or with forcePage, else a side
    // sheet (maxWidth, 360 when absent; blur unless false).
    function showExtend(builder, props) {
        var p = props || {}
        if (p.forcePage || viewMode() === "mobile") return push(builder, {sheetType: "page"})
        return _openSide(builder, p.maxWidth === undefined || p.maxWidth === null ? 360 : p.maxWidth,
                         p.blur === undefined ? true : p.blur)
    }

    function showCommonDialog(component, options) { return dialogHost.showCommonDialog(component, options) }
    function showMessage(message, options) { return dialogHost.showMessage(message, options) }
    function showNotifier(text) { noticeArea.show(text) }

    function _openSide(builder, maxWidth, blur) {
        return new Promise(function(resolve) {
            var sheet = sideComponent.createObject(sheets, {maxWidth: maxWidth, blur: blur, blurSource: contentLayer})
            sheet.content = builder.createObject(sheet, {sheetType: "sideSheet", sheet: sheet})
            sheet.finished.connect(function(value) {
                var content = sheet.content
                sheet.destroy()
                if (content) content.destroy()
                resolve(value)
            })
            sheet.open()
        })
    }
    function _openBottom(builder, scrollControlled) {
        return new Promise(function(resolve) {
            var sheet = bottomComponent.createObject(root, {scrollControlled: scrollControlled})
            var handle = {close: function(value) { sheet.closeWith(value) }, maxWidth: 640}
            sheet.content = builder.createObject(root, {sheetType: "bottomSheet", sheet: handle})
            sheet.finished.connect(function(value) {
                var content = sheet.content
                sheet.destroy()
                if (content) content.destroy()
                resolve(value)
            })
            sheet.open()
        })
    }

    Component { id: sideComponent; SideSheet {} }
    Component { id: bottomComponent; BottomSheet {} }

    Item {
        id: contentLayer
        anchors.fill: parent
        Navigator { id: nav; anchors.fill: parent }
    }
    Item { id: sheets; anchors.fill: parent }
    NoticeArea { id: noticeArea }
    DialogHost { id: dialogHost; blurSource: contentLayer }

    Connections {
        target: BackDispatcher
        function onUnhandled() { if (root.visible && nav.depth > 1) nav.pop() }
    }
    Component.onCompleted: if (Window.window) BackDispatcher.install(Window.window)
}
