// The search bar above the code: the search field with the case ("Aa") and expression
// (".*") toggles, the counter ("3/7" or `none`) and previous, next and close. One row
// outside the mobile view (60 high), two rows in it (112 high); nothing while search is
// closed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Input
import Zup.Editor

Item {
    id: panel
    property var controller: null
    property bool mobile: false
    property real panelHeight: mobile ? 104 + 8 : 52 + 8
    readonly property real preferredHeight: controller && controller.searching ? panelHeight : 0
    readonly property alias field: searchField
    readonly property alias counter: counterLabel
    readonly property alias previousButton: previousButton
    readonly property alias nextButton: nextButton
    readonly property alias closeButton: closeButton
    signal moved()
    height: preferredHeight
    visible: preferredHeight > 0
    clip: true

    Rectangle {
        anchors.fill: parent
        anchors.bottomMargin: 8
        color: panel.Theme.colors.surface
    }

    Item {
        id: inputRow
        property real maxWidth: panel.mobile ? panel.width - 16 : 360
        width: Math.min(maxWidth, panel.width - 16)
        height: 36
        Row {
            anchors.fill: parent
            spacing: 8
            TextField {
                id: searchField
                objectName: "searchField"
                width: parent.width - 2 * 28 - 4 - 3 * parent.spacing
                height: panel.Theme.measure.bodyMediumHeight + 16
                y: (inputRow.height - height) / 2
                font: panel.Theme.fonts.bodyMedium
                topPadding: 0; bottomPadding: 0
                leftPadding: 8; rightPadding: 8
                placeholderText: Texts.get("search")
                Accessible.name: Texts.get("search")
                text: panel.controller ? panel.controller.query : ""
                onTextEdited: if (panel.controller) panel.controller.query = text
                background: Rectangle {
                    radius: 4
                    color: "transparent"
                    border.width: searchField.activeFocus ? 2 : 1
                    border.color: searchField.activeFocus ? panel.Theme.colors.primary : panel.Theme.colors.outline
                }
                Keys.onReturnPressed: panel._enter()
                Keys.onEnterPressed: panel._enter()
            }
            Repeater {
                model: [{label: "Aa", option: "caseSensitive", name: "caseToggle"}, {label: ".*", option: "regex", name: "regexToggle"}]
                AbstractButton {
                    id: toggle
                    required property var modelData
                    objectName: modelData.name
                    width: 28; height: 28
                    y: 4
                    focusPolicy: Qt.StrongFocus
                    checkable: true
                    checked: panel.controller ? panel.controller[modelData.option] : false
                    Accessible.role: Accessible.CheckBox
                    Accessible.name: Texts.get(modelData.option === "regex" ? "regularExpression" : "matchCase")
                    onClicked: if (panel.controller) panel.controller[modelData.option] = !panel.controller[modelData.option]
                    HoverHandler { cursorShape: Qt.PointingHandCursor }
                    background: Rectangle {
                        radius: 6
                        color: toggle.checked ? panel.Theme.colors.secondaryContainer : "transparent"
                        border.width: toggle.visualFocus ? 2 : 0
                        border.color: panel.Theme.colors.secondary
                    }
                    contentItem: Label {
                        text: toggle.modelData.label
                        font: panel.Theme.fonts.bodySmall
                        color: toggle.checked ? panel.Theme.colors.onSecondaryContainer : panel.Theme.colors.onSurfaceVariant
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }
        }
    }

    Label {
        id: counterLabel
        objectName: "counter"
        // Read for the binding: the counter follows every search change.
        text: panel.controller ? (panel.controller.currentMatch, panel.controller.matchCount, panel.controller.hasResult,
                                  panel.controller.counterText(Texts.get("none"))) : ""
        font: panel.Theme.fonts.bodyMedium
        color: panel.Theme.colors.onSurface
    }
    Row {
        id: navigation
        spacing: 2
        IconButton {
            id: previousButton
            objectName: "previousButton"
            width: 32; height: 32
            label: Texts.get("previous")
            iconName: "arrow_upward"
            enabled: panel.controller ? panel.controller.hasResult : false
            contentItem: Icon { name: "arrow_upward"; size: 16; color: previousButton.enabled ? panel.Theme.colors.onSurfaceVariant : panel.Theme.withAlpha(panel.Theme.colors.onSurfaceVariant, 97) }
            onClicked: { panel.controller.previousMatch(); panel.moved() }
        }
        IconButton {
            id: nextButton
            objectName: "nextButton"
            width: 32; height: 32
            label: Texts.get("next")
            iconName: "arrow_downward"
            enabled: panel.controller ? panel.controller.hasResult : false
            contentItem: Icon { name: "arrow_downward"; size: 16; color: nextButton.enabled ? panel.Theme.colors.onSurfaceVariant : panel.Theme.withAlpha(panel.Theme.colors.onSurfaceVariant, 97) }
            onClicked: { panel.controller.nextMatch(); panel.moved() }
        }
        Item { width: 2; height: 1 }
        IconButton {
            id: closeButton
            objectName: "closeSearchButton"
            width: 32; height: 32
            label: Texts.get("close")
            iconName: "close"
            contentItem: Icon { name: "close"; size: 16; color: panel.Theme.colors.onSecondaryContainer }
            background: Rectangle { anchors.centerIn: parent; width: 28; height: 28; radius: 14; color: panel.Theme.colors.secondaryContainer }
            onClicked: panel.controller.closeSearch()
        }
    }

    // One row: input, 12, counter, navigation on the right. Mobile: counter and navigation
    // over the input.
    states: [
        State {
            when: !panel.mobile
            PropertyChanges { target: inputRow; x: 8; y: (panel.height - 8 - inputRow.height) / 2 }
            PropertyChanges { target: counterLabel; x: inputRow.x + inputRow.width + 12; y: (panel.height - 8 - counterLabel.height) / 2 }
            PropertyChanges { target: navigation; x: panel.width - navigation.width - 8; y: (panel.height - 8 - navigation.height) / 2 }
        },
        State {
            when: panel.mobile
            PropertyChanges { target: counterLabel; x: 8; y: 8 + (navigation.height - counterLabel.height) / 2 }
            PropertyChanges { target: navigation; x: panel.width - navigation.width - 8; y: 8 }
            PropertyChanges { target: inputRow; x: panel.width - inputRow.width - 8; y: 8 + navigation.height + 4 + 8 }
        }
    ]

    function _enter() {
        if (!controller || !controller.hasResult) return
        controller.nextMatch()
        moved()
        searchField.forceActiveFocus()
    }
}
