// Composes one rule line: the kind (picked from the offered kinds), the content, the target
// (DIRECT, REJECT, MATCH or any text) and, for the kinds that take them, the "src" and
// "no-resolve" flags. The fields are checked only on submit; a line break, or a comma in
// the target, is refused because the engine would read another rule (or none) from it.
// Closes with the rule record ({id, value}), or undefined when dismissed.
import QtQuick
import Zup.Settings
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input

CommonDialog {
    id: dialog
    // The rule to edit ({id, value}), or null to add one.
    property var rule: null
    property string ruleAction: "DOMAIN"
    property bool src: false
    property bool noResolve: false
    property bool submitted: false
    readonly property bool takesParams: SettingsLogic.ruleTakesParams(ruleAction)
    readonly property alias contentField: contentField
    readonly property alias targetField: targetField
    readonly property alias actionButton: actionButton
    title: Texts.get(rule ? "editRule" : "addRule")

    function init() {
        if (rule) {
            var d = SettingsLogic.ruleDraft(rule.value)
            ruleAction = d.action
            contentField.text = d.content
            targetField.text = d.target
            src = d.src
            noResolve = d.noResolve
        } else {
            ruleAction = SettingsLogic.ruleActions[0]
            contentField.text = ""
            targetField.text = SettingsLogic.ruleTargets[0]
            src = false
            noResolve = false
        }
        submitted = false
    }
    onRuleChanged: init()
    Component.onCompleted: init()

    function handleSubmit() {
        submitted = true
        var okContent = contentField.validate()
        var okTarget = targetField.validate()
        if (!okContent || !okTarget) return
        var line = SettingsLogic.ruleLine({action: ruleAction, content: contentField.text, target: targetField.text,
                                           src: src, noResolve: noResolve})
        close(rule ? {id: rule.id, value: line} : SettingsLogic.newRule(line))
    }
    function pickAction() {
        var root = Sections.findRoot(dialog)
        if (!root) return Promise.resolve(undefined)
        var options = Qt.createComponent("qrc:/qt/qml/Zup/Input/OptionsDialog.qml", Component.PreferSynchronous)
        return root.showCommonDialog(options, {filter: false, properties: {
            title: Texts.get("ruleName"), options: SettingsLogic.ruleActions, value: dialog.ruleAction
        }}).then(function(v) {
            if (v !== undefined && v !== null) dialog.ruleAction = v
            return v
        })
    }

    CommonButton {

        font.capitalization: Font.MixedCase
        id: actionButton
        objectName: "actionButton"
        text: dialog.ruleAction
        Material.background: dialog.Theme.colors.secondaryContainer
        Material.foreground: dialog.Theme.colors.onSecondaryContainer
        Accessible.name: Texts.get("ruleName") + ": " + dialog.ruleAction
        onClicked: dialog.pickAction()
    }
    Item { width: 1; height: 24 }
    OutlinedField {
        id: contentField
        objectName: "contentField"
        width: dialog.bodyWidth
        labelText: Texts.get("content")
        validator: function(t) { return dialog.submitted ? SettingsLogic.ruleContentError(t) : "" }
        onSubmitted: dialog.handleSubmit()
    }
    Item { width: 1; height: 24 }
    Row {
        spacing: 4
        OutlinedField {
            id: targetField
            objectName: "targetField"
            width: 200
            labelText: Texts.get("ruleTarget")
            validator: function(t) { return dialog.submitted ? SettingsLogic.ruleTargetError(t) : "" }
            onSubmitted: dialog.handleSubmit()
        }
        IconButton {
            id: targetMenuButton
            objectName: "targetMenuButton"
            y: 8
            label: Texts.get("ruleTarget")
            iconName: "arrow_drop_down"
            onClicked: targetMenu.open()
            CommonMenu {
                id: targetMenu
                objectName: "targetMenu"
                y: targetMenuButton.height
                height: Math.min(250, implicitHeight)
                Repeater {
                    model: SettingsLogic.ruleTargets
                    MenuItem {
                        required property string modelData
                        text: modelData
                        onTriggered: targetField.text = modelData
                    }
                }
            }
        }
    }
    Item { width: 1; height: 20; visible: dialog.takesParams }
    Flow {
        objectName: "paramCards"
        visible: dialog.takesParams
        width: dialog.bodyWidth
        spacing: 8
        Repeater {
            model: [{key: "sourceIp", flag: "src"}, {key: "noResolve", flag: "noResolve"}]
            CommonCard {
                id: paramCard
                required property var modelData
                objectName: "card_" + modelData.flag
                type: "plain"
                radius: 8
                isSelected: dialog[modelData.flag]
                text: Texts.get(modelData.key)
                pressAction: function() { dialog[modelData.flag] = !dialog[modelData.flag] }
                Label {
                    padding: 8
                    text: Texts.get(modelData.key)
                    font: dialog.Theme.fonts.bodyMedium
                    color: paramCard.foregroundColor
                }
            }
        }
    }
    Item { width: 1; height: 20 }

    actions: [
        TextAction { objectName: "confirm"; text: Texts.get("confirm"); onClicked: dialog.handleSubmit() }
    ]
}
