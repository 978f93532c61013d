// A text field with an outline (1 wide, corner radius 4), a floating label, hint, suffix
// and the validator's message under it. It validates once the user has edited it (or
// `validate()` is called); Enter submits instead of breaking the line.
import QtQuick
import QtQuick.Controls
import Zup.Theme

Item {
    id: field
    property alias text: input.text
    property string labelText
    property string hintText
    property string suffixText
    // function(text) -> error text or null/undefined/""
    property var validator: null
    property int maxLines: 5
    property int minLines: 1
    property bool touched: false
    readonly property string errorText: touched ? _errorOf(input.text) : ""
    readonly property alias input: input
    signal submitted()

    function _errorOf(t) {
        if (!validator) return ""
        var e = validator(t)
        return e ? String(e) : ""
    }
    // Shows the message; true when the text is valid.
    function validate() {
        touched = true
        return _errorOf(input.text) === ""
    }

    implicitWidth: 240
    implicitHeight: frame.height + (errorLabel.visible ? errorLabel.implicitHeight + 4 : 0) + 8
    activeFocusOnTab: false

    readonly property real _lineHeight: input.font.pixelSize * 1.4
    Rectangle {
        id: frame
        y: 8
        width: field.width
        height: Math.max(field.minLines * field._lineHeight, Math.min(field.maxLines * field._lineHeight, input.contentHeight)) + 24
        radius: 4
        color: "transparent"
        border.width: input.activeFocus ? 2 : 1
        border.color: field.errorText ? field.Theme.colors.error
                    : input.activeFocus ? field.Theme.colors.primary : field.Theme.colors.outline
        Flickable {
            id: scroller
            x: 12
            y: 12
            width: parent.width - 24 - (suffix.visible ? suffix.implicitWidth + 8 : 0)
            height: parent.height - 24
            contentHeight: input.contentHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            TextEdit {
                id: input
                objectName: "input"
                width: scroller.width
                wrapMode: TextEdit.WrapAnywhere
                font: field.Theme.fonts.bodyLarge
                color: field.Theme.colors.onSurface
                selectionColor: field.Theme.colors.primary
                selectedTextColor: field.Theme.colors.onPrimary
                selectByMouse: true
                activeFocusOnTab: true
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                Accessible.role: Accessible.EditableText
                Accessible.name: field.labelText || field.hintText
                onTextChanged: if (activeFocus) field.touched = true
                onCursorRectangleChanged: {
                    if (cursorRectangle.y < scroller.contentY) scroller.contentY = cursorRectangle.y
                    else if (cursorRectangle.y + cursorRectangle.height > scroller.contentY + scroller.height)
                        scroller.contentY = cursorRectangle.y + cursorRectangle.height - scroller.height
                }
                // Tab moves on instead of typing a tab.
                Keys.onTabPressed: function(event) { event.accepted = true; var n = input.nextItemInFocusChain(true); if (n) n.forceActiveFocus(Qt.TabFocusReason) }
                Keys.onBacktabPressed: function(event) { event.accepted = true; var n = input.nextItemInFocusChain(false); if (n) n.forceActiveFocus(Qt.BacktabFocusReason) }
                Keys.onReturnPressed: function(event) { event.accepted = true; field.submitted() }
                Keys.onEnterPressed: function(event) { event.accepted = true; field.submitted() }
                Text {
                    visible: input.text.length === 0 && field.hintText.length > 0
                    text: field.hintText
                    font: input.font
                    color: field.Theme.colors.onSurfaceVariant
                    opacity: 0.7
                }
            }
        }
        Text {
            id: suffix
            visible: field.suffixText.length > 0
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: field.suffixText
            font: field.Theme.fonts.bodyLarge
            color: field.Theme.colors.onSurfaceVariant
        }
        Rectangle {
            visible: field.labelText.length > 0
            x: 8
            y: -height / 2
            width: label.implicitWidth + 8
            height: label.implicitHeight
            color: field.Theme.colors.surfaceContainerHigh
            Text {
                id: label
                x: 4
                text: field.labelText
                font: field.Theme.fonts.bodySmall
                color: field.errorText ? field.Theme.colors.error
                     : input.activeFocus ? field.Theme.colors.primary : field.Theme.colors.onSurfaceVariant
            }
        }
    }
    Text {
        id: errorLabel
        objectName: "error"
        visible: field.errorText.length > 0
        anchors.top: frame.bottom
        anchors.topMargin: 4
        x: 12
        width: field.width - 24
        wrapMode: Text.Wrap
        text: field.errorText
        font: field.Theme.fonts.bodySmall
        color: field.Theme.colors.error
    }
}
