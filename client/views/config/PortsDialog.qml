// The ports dialog: the mixed port, and behind the expand toggle the HTTP, SOCKS, redirect
// and transparent-proxy ports. Each shown field is checked against all five texts (hidden
// ones keep their text); Submit or Enter writes all five in one update; Reset asks first,
// then writes the defaults. The fields are filled once, when the dialog opens.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input
import Zup.Config

CommonDialog {
    id: dialog
    property SettingsModel settings: null
    property bool expanded: false
    readonly property var fields: [mixedField, portField, socksField, redirField, tproxyField]
    readonly property alias formBox: form
    title: Texts.get("port")

    function texts() { return fields.map(function(f) { return f.text }) }
    function errorOf(index) { return settings ? settings.portError(index, texts()) : "" }
    function handleMore() { expanded = !expanded }
    // Validates the shown fields (their messages stay under them), then writes the five ports.
    function handleUpdate() {
        var ok = true
        for (var i = 0; i < (expanded ? fields.length : 1); ++i) ok = fields[i].validate() && ok
        if (!ok || !settings) return false
        if (!settings.submitPorts(texts(), expanded)) return false
        close(true)
        return true
    }
    function handleReset() {
        var root = Sections.findRoot(dialog)
        if (!root) return null
        return root.showMessage(Texts.get("resetTip")).then(function(confirmed) {
            if (confirmed !== true || !dialog.settings) return false
            dialog.settings.resetPorts()
            dialog.close(true)
            return true
        })
    }

    Component.onCompleted: {
        var start = settings ? settings.portTexts() : []
        for (var i = 0; i < fields.length; ++i) fields[i].text = start[i] !== undefined ? start[i] : ""
        mixedField.input.forceActiveFocus()
    }

    Item {
        id: form
        objectName: "portsForm"
        width: dialog.bodyWidth
        height: column.implicitHeight + 8
        clip: true
        Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.OutQuad } }
        Column {
            id: column
            y: 8
            width: parent.width
            spacing: 24
            OutlinedField {
                id: mixedField
                objectName: "mixedPortField"
                width: parent.width
                labelText: Texts.get("mixedPort")
                validator: function() { return dialog.errorOf(0) }
                onSubmitted: dialog.handleUpdate()
            }
            OutlinedField {
                id: portField
                objectName: "portField"
                visible: dialog.expanded
                width: parent.width
                labelText: Texts.get("port")
                validator: function() { return dialog.errorOf(1) }
                onSubmitted: dialog.handleUpdate()
            }
            OutlinedField {
                id: socksField
                objectName: "socksPortField"
                visible: dialog.expanded
                width: parent.width
                labelText: Texts.get("socksPort")
                validator: function() { return dialog.errorOf(2) }
                onSubmitted: dialog.handleUpdate()
            }
            OutlinedField {
                id: redirField
                objectName: "redirPortField"
                visible: dialog.expanded
                width: parent.width
                labelText: Texts.get("redirPort")
                validator: function() { return dialog.errorOf(3) }
                onSubmitted: dialog.handleUpdate()
            }
            OutlinedField {
                id: tproxyField
                objectName: "tproxyPortField"
                visible: dialog.expanded
                width: parent.width
                labelText: Texts.get("tproxyPort")
                validator: function() { return dialog.errorOf(4) }
                onSubmitted: dialog.handleUpdate()
            }
        }
    }

    actions: [
        Item {
            width: dialog.bodyWidth
            height: 40
            AbstractButton {
                id: moreButton
                objectName: "expandToggle"
                width: 40
                height: 40
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: Texts.get("more")
                Accessible.checkable: true
                Accessible.checked: dialog.expanded
                onClicked: dialog.handleMore()
                Keys.onReturnPressed: dialog.handleMore()
                Keys.onSpacePressed: dialog.handleMore()
                padding: 0
                contentItem: Item {
                    CommonExpandIcon {
                        anchors.centerIn: parent
                        width: 24
                        height: 24
                        expand: dialog.expanded
                        color: dialog.Theme.colors.onSecondaryContainer
                    }
                }
                background: Rectangle {
                    radius: 20
                    color: moreButton.pressed ? Qt.darker(dialog.Theme.colors.secondaryContainer, 1.08)
                                              : dialog.Theme.colors.secondaryContainer
                    border.width: moreButton.visualFocus ? 2 : 0
                    border.color: dialog.Theme.colors.secondary
                }
            }
            Row {
                anchors.right: parent.right
                spacing: 4
                TextAction { objectName: "reset"; text: Texts.get("reset"); onClicked: dialog.handleReset() }
                TextAction { objectName: "submit"; text: Texts.get("submit"); onClicked: dialog.handleUpdate() }
            }
        }
    ]
}
