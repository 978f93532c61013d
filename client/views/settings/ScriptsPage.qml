// The override scripts: one selected at a time, created and edited in the editor page,
// deleted after a question. A save asks for a name when the title is empty and refuses a
// name another script has; the question on leaving the editor with changes drops them only
// on Cancel (a dismissed question keeps the editor open with its text).
import QtQuick
import Zup.Settings
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input
import Zup.Editor

CommonPopScope {
    id: page
    property var sheetType
    property var sheet
    onPop: function() {
        if (selected !== "") { selected = ""; return false }
        return true
    }

    property var _scriptsWatch: SettingsStore.watch("scriptsProvider")
    readonly property var scripts: _scriptsWatch && _scriptsWatch.value ? _scriptsWatch.value : []
    // The selected script's id, "" for none; it lives as long as the page.
    property string selected: ""
    readonly property alias scaffold: scaffold
    readonly property alias listView: list
    // The open editor page, while it is shown.
    property Item editor: null
    property var _alive: ({alive: true})
    Component.onDestruction: _alive.alive = false

    function root() { return Sections.findRoot(page) }
    function scriptById(id) {
        for (var i = 0; i < scripts.length; ++i) if (scripts[i].id === id) return scripts[i]
        return null
    }
    function handleSelected(id) { selected = selected === id ? "" : id }

    function handleToEditor(id) {
        var script = id ? scriptById(id) : null
        var initial = script ? script.content : SettingsLogic.scriptTemplate
        var r = root()
        var done = r.push(editorComponent, {
            title: script ? script.label : "",
            initialContent: initial,
            languages: ["javaScript"],
            saveAction: function(editorPage, title, content) { return page.handleEditorSave(title, content, script) },
            popAction: function(editorPage, title, content) { return page.handleEditorPop(title, content, initial, script) }
        })
        page.editor = r.navigator.currentItem
        done.then(function() { if (page._alive.alive) page.editor = null })
        return done
    }

    // Resolves to true when the script was stored.
    function handleEditorSave(title, content, script) {
        var state = page._alive
        var r = root()
        var plan = SettingsLogic.planScriptSave(scripts, title, content, script)
        var finish = function(p) {
            if (!p) return false
            if (p.step === "exists") {
                return r.showMessage(Texts.get("existsTip", [Texts.get("name")])).then(function() { return false })
            }
            SettingsStore.call("scriptsProvider", "setScript", [p.candidate])
            if (state.alive && page.editor && r.navigator.currentItem === page.editor) r.navigator.pop()
            return true
        }
        if (plan.step !== "askName") return Promise.resolve(finish(plan))
        var current = scripts
        return r.showCommonDialog(nameDialog, {properties: {
            title: Texts.get("save"), value: "", hintText: Texts.get("pleaseEnterScriptName"),
            validator: function(v) { return SettingsLogic.scriptNameError(current, v, script) }
        }}).then(function(name) {
            return finish(SettingsLogic.planScriptSaveWithName(current, plan, name === undefined ? null : name, script))
        })
    }

    // Resolves to whether the editor may close.
    function handleEditorPop(title, content, initial, script) {
        if (content === initial) return true
        var state = page._alive
        return root().showMessage(Texts.get("saveChanges")).then(function(answer) {
            if (!state.alive) return true
            var action = SettingsLogic.editorPopAction(answer)
            if (action === "close") return true
            if (action === "save") page.handleEditorSave(title, content, script)
            return false
        })
    }

    function handleDelScript(id) {
        return root().showMessage(Texts.get("deleteTip", [Texts.get("script")])).then(function(ok) {
            if (ok !== true) return false
            SettingsStore.call("scriptsProvider", "del", [id])
            page.selected = ""
            return true
        })
    }

    Component { id: editorComponent; EditorPage {} }
    Component { id: nameDialog; InputDialog {} }

    CommonScaffold {
        id: scaffold
        anchors.fill: parent
        canPop: page.StackView.index > 0
        title: Texts.get("script")
        actions: [
            Row {
                objectName: "scriptActions"
                spacing: 2
                IconButton {
                    objectName: "deleteButton"
                    visible: page.selected !== ""
                    label: Texts.get("delete")
                    iconName: "delete"
                    onClicked: page.handleDelScript(page.selected)
                }
                CommonButton {
                    font.capitalization: Font.MixedCase
                    objectName: "editButton"
                    visible: page.selected !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    // Filled in the scheme's primary colour (the style's accent is not the scheme's).
                    Material.background: page.Theme.colors.primary
                    Material.foreground: page.Theme.colors.onPrimary
                    text: Texts.get("edit")
                    onClicked: page.handleToEditor(page.selected)
                }
                CommonButton {
                    font.capitalization: Font.MixedCase
                    objectName: "addButton"
                    visible: page.selected === ""
                    anchors.verticalCenter: parent.verticalCenter
                    text: Texts.get("add")
                    Material.background: scaffold.Theme.colors.secondaryContainer
                    Material.foreground: scaffold.Theme.colors.onSecondaryContainer
                    onClicked: page.handleToEditor("")
                }
            }
        ]

        NullStatus {
            objectName: "emptyStatus"
            anchors.fill: parent
            visible: page.scripts.length === 0
            label: Texts.get("nullTip", [Texts.get("script")])
            illustration: Component { ScriptEmptyIllustration {} }
        }
        ListView {
            id: list
            objectName: "scriptsList"
            anchors.fill: parent
            visible: page.scripts.length > 0
            topMargin: 16
            bottomMargin: 16
            clip: true
            model: page.scripts.length
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: CommonScrollBar {}
            delegate: CommonSelectedListItem {
                required property int index
                readonly property var script: page.scripts[index]
                objectName: "scriptItem"
                width: ListView.view.width
                isSelected: script ? page.selected === script.id : false
                title: script ? script.label : ""
                selectAction: function() { page.handleSelected(script.id) }
                pressAction: function() { page.handleSelected(script.id) }
            }
        }
    }
}
