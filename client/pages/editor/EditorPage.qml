// The full-page editor for a named piece of code: an editable title (at most 20
// characters), the code with line numbers, fold marks, highlighting, search and undo, the
// imports from a file or a URL, and save. The opener keeps the storage: `saveAction(page,
// title, text)` saves, `popAction(page, title, text)` answers (or promises) whether the page
// may close.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input
import Zup.Editor

CommonPopScope {
    id: page
    property string title
    // The text the page opens with (the save button compares with it).
    property string initialContent
    // "yaml", "javaScript", "json"
    property var languages: ["javaScript"]
    property var saveAction: null
    property var popAction: null
    property var sheetType
    property var sheet
    readonly property alias titleField: titleField
    readonly property alias area: area
    readonly property alias controller: controller
    readonly property alias findPanel: findPanel
    readonly property alias saveButton: saveButton
    readonly property alias menuButton: menuButton
    readonly property alias menu: editorMenu
    readonly property alias selectionMenu: selectionMenu
    readonly property bool changed: area.text !== initialContent || titleField.text !== title
    readonly property bool mobile: Ui.viewModeOf(Ui.appState && Ui.appState.viewWidth !== undefined ? Ui.appState.viewWidth
                                                 : (Window.window ? Window.window.width : width)) === "mobile"
    readonly property real fontSize: Theme.ap(Theme.fonts.bodyLarge.pixelSize)

    onPop: function() { return page.popAction ? page.popAction(page, titleField.text, area.text) : true }

    function root() { return Sections.findRoot(page) }
    function handleSave() { if (changed && saveAction) saveAction(page, titleField.text, area.text) }
    function handleSearch() {
        controller.openSearch()
        findPanel.field.forceActiveFocus()
    }
    function handleImportFromUrl() {
        if (!_urlDialog) _urlDialog = Qt.createComponent("qrc:/qt/qml/Zup/Input/InputDialog.qml", Component.PreferSynchronous)
        return root().showCommonDialog(_urlDialog, {properties: {
            title: Texts.get("import"), value: "", labelText: Texts.get("url"),
            validator: function(v) {
                if (v.length === 0) return Texts.get("emptyTip", [Texts.get("value")])
                if (!controller.isImportUrl(v)) return Texts.get("urlTip", [Texts.get("value")])
                return ""
            }
        }}).then(function(url) {
            if (url === undefined || url === null) return false
            controller.importUrl(url)
            return true
        })
    }
    function handleImportFromFile() {
        if (!filePicker.item) { console.warn("editor: no file picker:", filePicker.sourceComponent ? "" : "missing"); return }
        filePicker.item.open()
    }
    function showSelectionMenu(x, y) {
        selectionMenu.justShown = true
        selectionMenu.entries = controller.menuEntries(area.selectionStart, area.selectionEnd)
        selectionMenu.popup(area, x, y)
    }

    property Component _urlDialog: null
    // The picker comes from QtQuick.Dialogs, loaded by URL so the page works without it.
    Loader { id: filePicker; source: "FilePicker.qml"; onLoaded: item.picked.connect(function(u) { controller.importFile(u) }) }

    CodeEditorController {
        id: controller
        textDocument: area.textDocument
        languages: page.languages
        onNotice: function(text) { var r = page.root(); if (r) r.showNotifier(text) }
        onSearchChanged: page._showCurrent()
    }
    property bool _showing: false
    function _showCurrent() {
        if (_showing || !controller.searching || controller.currentStart < 0) return
        _showing = true
        area.select(controller.currentStart, controller.currentStart + controller.currentLength)
        var r = area.positionToRectangle(controller.currentStart)
        if (r.y < flick.contentY) flick.contentY = r.y
        else if (r.y + r.height > flick.contentY + flick.height) flick.contentY = r.y + r.height - flick.height
        if (r.x + gutter.width < flick.contentX) flick.contentX = r.x
        else if (r.x + gutter.width > flick.contentX + flick.width - 16) flick.contentX = r.x + gutter.width - flick.width + 32
        _showing = false
    }

    CommonScaffold {
        id: scaffold
        anchors.fill: parent
        appBar: Component {
            Rectangle {
                id: bar
                color: scaffold.backgroundColor
                IconButton {
                    id: back
                    objectName: "leading"
                    x: 4
                    anchors.verticalCenter: parent.verticalCenter
                    label: Texts.get("back")
                    iconName: "arrow_back"
                    onClicked: BackDispatcher.back()
                }
                Row {
                    id: barActions
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    children: [saveButton, menuButton]
                }
                Component.onCompleted: { titleField.parent = bar; titleField.anchors.left = back.right; titleField.anchors.right = barActions.left }
            }
        }
        Rectangle {
            anchors.fill: parent
            color: "#fafafa"
            Column {
                anchors.fill: parent
                FindPanel {
                    id: findPanel
                    width: parent.width
                    controller: controller
                    mobile: page.mobile
                    panelHeight: page.mobile ? 104 + 8 : 52 + 8
                    onMoved: page._showCurrent()
                }
                Flickable {
                    id: flick
                    objectName: "codeArea"
                    width: parent.width - 16
                    height: parent.height - findPanel.height
                    contentWidth: gutter.width + area.implicitWidth + 16
                    contentHeight: Math.max(area.implicitHeight, height)
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: CommonScrollBar {}
                    ScrollBar.horizontal: CommonScrollBar {}
                    Item {
                        id: gutter
                        objectName: "gutter"
                        readonly property real digitsWidth: numberMetrics.advanceWidth * Math.max(2, String(controller.lineCount).length)
                        width: digitsWidth + 12 + 20
                        height: area.height
                        TextMetrics { id: numberMetrics; font: area.font; text: "0" }
                        Repeater {
                            model: controller.lineCount
                            Item {
                                id: lineMark
                                required property int index
                                // Re-read after every fold or edit. The Quick text item lays out
                                // hidden blocks too, so every line keeps its number.
                                readonly property var marks: controller.foldMarks
                                readonly property var rect: (marks, area.contentHeight, area.positionToRectangle(controller.lineStart(index)))
                                y: rect.y + area.topPadding
                                width: gutter.width
                                height: rect.height
                                Text {
                                    width: gutter.digitsWidth
                                    horizontalAlignment: Text.AlignRight
                                    text: lineMark.index + 1
                                    font: area.font
                                    color: "#9d9d9f"
                                }
                                Text {
                                    id: foldMark
                                    objectName: "foldMark"
                                    readonly property var mark: {
                                        var m = lineMark.marks
                                        for (var i = 0; i < m.length; ++i) if (m[i].line === lineMark.index) return m[i]
                                        return null
                                    }
                                    visible: mark !== null
                                    x: gutter.digitsWidth + 6
                                    width: 20
                                    horizontalAlignment: Text.AlignHCenter
                                    text: mark && mark.folded ? "\u25B8" : "\u25BE"
                                    font.pixelSize: area.font.pixelSize
                                    color: "#696c77"
                                    TapHandler { onTapped: controller.toggleFold(lineMark.index) }
                                }
                            }
                        }
                    }
                    TextEdit {
                        id: area
                        objectName: "codeEdit"
                        x: gutter.width
                        width: Math.max(implicitWidth, flick.width - gutter.width)
                        text: page.initialContent
                        textFormat: TextEdit.PlainText
                        font.family: "JetBrainsMono"
                        font.pixelSize: page.fontSize
                        color: "#383a42"
                        selectionColor: "#e5e5e6"
                        selectedTextColor: "#383a42"
                        selectByMouse: true
                        persistentSelection: true
                        wrapMode: TextEdit.NoWrap
                        tabStopDistance: fontMetrics.advanceWidth("    ")
                        activeFocusOnTab: true
                        Accessible.role: Accessible.EditableText
                        Accessible.name: page.title.length > 0 ? page.title : Texts.get("unnamed")
                        Component.onCompleted: {
                            // The opening text is no step to undo.
                            cursorPosition = 0
                        }
                        FontMetrics { id: fontMetrics; font: area.font }
                        onCursorRectangleChanged: {
                            var r = cursorRectangle
                            if (r.y < flick.contentY) flick.contentY = r.y
                            else if (r.y + r.height > flick.contentY + flick.height) flick.contentY = r.y + r.height - flick.height
                        }
                        onSelectionStartChanged: selectionMenu.followSelection()
                        onSelectionEndChanged: selectionMenu.followSelection()
                        onTextChanged: selectionMenu.followSelection()
                        TapHandler {
                            acceptedButtons: Qt.RightButton
                            onTapped: function(point) { page.showSelectionMenu(point.position.x, point.position.y) }
                        }
                        TapHandler {
                            acceptedDevices: PointerDevice.TouchScreen
                            onLongPressed: page.showSelectionMenu(point.position.x, point.position.y)
                        }
                        Keys.onPressed: function(event) {
                            if (event.key === Qt.Key_F && (event.modifiers & Qt.ControlModifier)) { page.handleSearch(); event.accepted = true }
                        }
                    }
                }
            }
        }
    }

    // Kept out of the bar's layout until the bar takes them.
    IconButton {
        id: saveButton
        objectName: "saveButton"
        visible: parent !== page
        label: Texts.get("save")
        iconName: "save"
        enabled: page.changed
        onClicked: page.handleSave()
    }
    IconButton {
        id: menuButton
        objectName: "menuButton"
        visible: parent !== page
        label: Texts.get("more")
        iconName: "more_vert"
        onClicked: editorMenu.open()
        CommonMenu {
            id: editorMenu
            objectName: "editorMenu"
            y: menuButton.height
            width: Math.max(200, implicitWidth)
            MenuItem { objectName: "searchItem"; text: Texts.get("search"); icon.name: "search"; onTriggered: page.handleSearch() }
            MenuItem { objectName: "undoItem"; text: Texts.get("undo"); enabled: controller.canUndo; onTriggered: controller.undo() }
            MenuItem { objectName: "redoItem"; text: Texts.get("redo"); enabled: controller.canRedo; onTriggered: controller.redo() }
            CommonMenu {
                objectName: "externalFetchMenu"
                title: Texts.get("externalFetch")
                MenuItem { objectName: "importUrlItem"; text: Texts.get("importUrl"); onTriggered: page.handleImportFromUrl() }
                MenuItem { objectName: "importFileItem"; text: Texts.get("importFile"); onTriggered: page.handleImportFromFile() }
            }
        }
    }
    TextField {
        id: titleField
        objectName: "titleField"
        visible: parent !== page
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        anchors.leftMargin: 4
        text: page.title
        maximumLength: 20
        placeholderText: Texts.get("unnamed")
        font: Theme.fonts.titleLarge
        color: Theme.colors.onSurface
        placeholderTextColor: Theme.colors.onSurfaceVariant
        background: null
        selectByMouse: true
        Accessible.name: Texts.get("name")
    }

    // The selection tool bar: copy and cut with a selection, paste always, select all while
    // not everything is selected. It stays at its first build and goes at a later change
    // that finds the selection empty.
    CommonMenu {
        id: selectionMenu
        objectName: "selectionMenu"
        property bool justShown: false
        property var entries: []
        function followSelection() {
            if (!visible) return
            entries = controller.menuEntries(area.selectionStart, area.selectionEnd)
            if (justShown) { justShown = false; return }
            if (area.selectionStart === area.selectionEnd) close()
        }
        Repeater {
            model: selectionMenu.entries
            MenuItem {
                required property string modelData
                objectName: "selection_" + modelData
                text: Texts.get(modelData)
                onTriggered: {
                    if (modelData === "copy") area.copy()
                    else if (modelData === "paste") area.paste()
                    else if (modelData === "cut") area.cut()
                    else if (modelData === "selectAll") area.selectAll()
                    selectionMenu.close()
                }
            }
        }
    }
}
