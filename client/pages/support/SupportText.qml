// A message text as the panel sent it: plain text (never rich text, so panel markup shows
// as written and fetches nothing), selectable, with a copy entry on the secondary click.
// As wide as its content up to `maxWidth`, then wrapped.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

TextEdit {
    id: field
    property real maxWidth: 320
    // The implicit width is the unwrapped text's.
    width: Math.min(maxWidth, Math.ceil(implicitWidth))
    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    persistentSelection: true
    wrapMode: TextEdit.Wrap
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        cursorShape: Qt.IBeamCursor
        onClicked: function(mouse) { copyMenu.popup() }
    }
    CommonMenu {
        id: copyMenu
        MenuItem {
            objectName: "support-copy"
            text: Texts.get("copy")
            onTriggered: {
                if (field.selectedText.length === 0) field.selectAll()
                field.copy()
            }
        }
    }
}
