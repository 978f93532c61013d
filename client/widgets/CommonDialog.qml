// The frame of every dialog: a title, the body in a scrolling box as wide as the view less
// 40 (at most 300) and at most the smaller of the view's height less 40 and 500 high, and
// the action buttons. `close(value)` ends the dialog with the value.
import QtQuick
import QtQuick.Controls
import Zup.Theme

Rectangle {
    id: dialog
    property string title
    default property alias content: bodyColumn.data
    property list<Item> actions
    property real contentPadding: 24
    property real viewWidth: Window.width
    property real viewHeight: Window.height
    signal done(var value)
    function close(value) { done(value) }

    property real bodyWidth: Math.max(0, Math.min(viewWidth - 40, 300))
    property real bodyMaxHeight: Math.max(0, Math.min(viewHeight - 40, 500))
    readonly property alias bodyBox: box

    implicitWidth: bodyWidth + 2 * contentPadding
    implicitHeight: column.implicitHeight + 2 * contentPadding
    radius: 28
    color: Theme.colors.surfaceContainerHigh

    Column {
        id: column
        x: dialog.contentPadding
        y: dialog.contentPadding
        spacing: 16
        Label {
            width: dialog.bodyWidth
            visible: dialog.title.length > 0
            text: dialog.title
            font: Theme.fonts.headlineSmall
            color: Theme.colors.onSurface
            wrapMode: Text.Wrap
        }
        Flickable {
            id: box
            objectName: "dialogBody"
            width: dialog.bodyWidth
            height: Math.min(bodyColumn.implicitHeight, dialog.bodyMaxHeight)
            contentHeight: bodyColumn.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: CommonScrollBar {}
            Column { id: bodyColumn; width: box.width }
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            visible: dialog.actions.length > 0
            data: dialog.actions
        }
    }
}
