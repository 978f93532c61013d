// The global added rules: add, edit, reorder (long press and drag), select, delete and
// reset to the list as it was when the page opened. Back with a selection only clears it.
import QtQuick
import Zup.Settings
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input

CommonPopScope {
    id: page
    property var sheetType
    property var sheet
    onPop: function() {
        if (selection.length > 0) { setSelection([]); return false }
        return true
    }

    readonly property string selectionKey: InputUtils.id()
    property var _rulesWatch: SettingsStore.watch("rulesProvider")
    readonly property var rules: _rulesWatch && _rulesWatch.value ? _rulesWatch.value : []
    // The list as it was when the page opened, which the reset returns to.
    property var originRules: []
    property var selection: []
    readonly property bool changed: !SettingsLogic.sameList(rules, originRules)
    readonly property alias scaffold: scaffold
    readonly property alias listView: list
    property var _selectionWatch: null
    property bool _holdReleased: false

    Component.onCompleted: {
        originRules = JSON.parse(JSON.stringify(rules))
        _selectionWatch = SelectionStore.watch(selectionKey, function(l) { page.selection = l })
    }
    Component.onDestruction: if (_selectionWatch) _selectionWatch.dispose()

    function setRules(list) { SettingsStore.set("rulesProvider", list) }
    function setSelection(list) { SelectionStore.write(selectionKey, list) }
    function handleSelected(id) { setSelection(SettingsLogic.toggleSelected(selection, id)) }
    function handleSelectAll() { setSelection(SettingsLogic.selectAll(selection, rules.map(function(r) { return r.id }))) }
    function moveRule(from, to) { setRules(SettingsLogic.reorder(rules, from, to)) }
    function root() { return Sections.findRoot(page) }

    function handleAddOrUpdate(rule) {
        return root().showCommonDialog(ruleDialog, {properties: {rule: rule || null}}).then(function(r) {
            if (r === undefined || r === null) return undefined
            page.setRules(SettingsLogic.rulesUpdateWith(page.rules, r))
            return r
        })
    }
    function handleDelete() {
        return root().showMessage(Texts.get("deleteMultipTip", [Texts.get("rule")]), {title: Texts.get("tip")}).then(function(ok) {
            if (ok !== true) return false
            var chosen = SelectionStore.read(page.selectionKey)
            page.setRules(page.rules.filter(function(r) { return chosen.indexOf(r.id) < 0 }))
            page.setSelection([])
            return true
        })
    }
    function handleReset() {
        return root().showMessage(Texts.get("resetPageChangesTip")).then(function(ok) {
            if (ok !== true) return false
            page.setRules(page.originRules)
            return true
        })
    }

    Component { id: ruleDialog; AddOrEditRuleDialog {} }

    BaseScaffold {
        id: scaffold
        anchors.fill: parent
        canPop: page.StackView.index > 0
        title: Texts.get("addedRules")
        actions: [
            Row {
                objectName: "ruleActions"
                spacing: 2
                IconButton {
                    objectName: "deleteButton"
                    visible: page.selection.length > 0
                    label: Texts.get("delete")
                    iconName: "delete"
                    onClicked: page.handleDelete()
                }
                CommonButton {
                    font.capitalization: Font.MixedCase
                    objectName: "selectAllButton"
                    visible: page.selection.length > 0
                    anchors.verticalCenter: parent.verticalCenter
                    // Filled in the scheme's primary colour (the style's accent is not the scheme's).
                    Material.background: page.Theme.colors.primary
                    Material.foreground: page.Theme.colors.onPrimary
                    text: Texts.get("selectAll")
                    onClicked: page.handleSelectAll()
                }
                IconButton {
                    objectName: "resetButton"
                    visible: page.selection.length === 0 && page.changed
                    label: Texts.get("reset")
                    iconName: "replay"
                    onClicked: page.handleReset()
                }
                CommonButton {
                    font.capitalization: Font.MixedCase
                    objectName: "addButton"
                    visible: page.selection.length === 0
                    anchors.verticalCenter: parent.verticalCenter
                    text: Texts.get("add")
                    Material.background: scaffold.Theme.colors.secondaryContainer
                    Material.foreground: scaffold.Theme.colors.onSecondaryContainer
                    onClicked: page.handleAddOrUpdate(null)
                }
            }
        ]

        NullStatus {
            objectName: "emptyStatus"
            anchors.fill: parent
            visible: page.rules.length === 0
            label: Texts.get("nullTip", [Texts.get("rule")])
            illustration: Component { RuleEmptyIllustration {} }
        }
        ListView {
            id: list
            objectName: "rulesList"
            anchors.fill: parent
            visible: page.rules.length > 0
            topMargin: 16
            bottomMargin: 16
            clip: true
            model: page.rules.length
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: CommonScrollBar {}
            delegate: Item {
                id: entry
                required property int index
                readonly property var rule: page.rules[index]
                width: ListView.view.width
                height: item.implicitHeight
                z: dragging ? 2 : 1
                CommonSelectedListItem {
                    id: item
                    objectName: "ruleItem"
                    width: parent.width
                    y: entry.dragOffset
                    isSelected: entry.rule ? page.selection.indexOf(entry.rule.id) >= 0 : false
                    title: entry.rule ? entry.rule.value : ""
                    selectAction: function() { page.handleSelected(entry.rule.id) }
                    pressAction: function() { if (!page._holdReleased) page.handleAddOrUpdate(entry.rule) }
                    Component.onCompleted: {
                        // The rule line in the monospaced face.
                        var label = _findLabel(item)
                        if (label) label.font = Qt.font({family: "JetBrainsMono", pixelSize: item.Theme.fonts.bodyMedium.pixelSize})
                    }
                    function _findLabel(node) {
                        for (var i = 0; i < node.children.length; ++i) {
                            var c = node.children[i]
                            if (c instanceof Label && c.text === item.title) return c
                            var found = _findLabel(c)
                            if (found) return found
                        }
                        return null
                    }
                }
                // A press held on the row picks it up; the drop puts it where its middle is.
                property bool dragging: false
                property real dragStart: 0
                readonly property real dragOffset: dragging ? follow.point.position.y - dragStart : 0
                TapHandler {
                    longPressThreshold: 0.4
                    onLongPressed: { entry.dragStart = point.position.y; entry.dragging = true }
                }
                PointHandler {
                    id: follow
                    onActiveChanged: if (!active && entry.dragging) entry.drop()
                }
                function drop() {
                    var steps = Math.round(dragOffset / Math.max(1, height))
                    dragging = false
                    // The release after a hold is not a tap on the row.
                    page._holdReleased = true
                    Qt.callLater(function() { page._holdReleased = false })
                    if (steps === 0) return
                    var to = steps > 0 ? index + steps + 1 : index + steps
                    page.moveRule(index, Math.max(0, Math.min(page.rules.length, to)))
                }
            }
        }
    }
}
