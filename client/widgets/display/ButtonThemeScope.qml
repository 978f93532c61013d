// Gives the buttons below it compact settings: Qt Quick Controls have no theme that a
// subtree inherits, so the scope sets them on each matching descendant when it is complete
// and when its children change.
import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T

Item {
    id: scope
    default property alias content: holder.data
    // Which buttons: "filled" (Button) or "icon" (ToolButton, and buttons showing only an icon).
    property string kind: "filled"
    property real horizontalPadding: 8
    property real iconSize: 0
    readonly property int applied: _applied
    property int _applied: 0
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item { id: holder; anchors.fill: parent; onChildrenChanged: Qt.callLater(scope.apply) }

    function _matches(item) {
        // The templates are the types every style's controls derive from.
        if (!(item instanceof T.AbstractButton)) return false
        if (kind === "icon") return item instanceof T.ToolButton || item.display === T.AbstractButton.IconOnly
        return item instanceof T.Button && !(item instanceof T.ToolButton) && !item.flat
    }
    function _visit(item) {
        if (_matches(item)) {
            item.horizontalPadding = horizontalPadding
            item.verticalPadding = 0
            item.leftPadding = horizontalPadding
            item.rightPadding = horizontalPadding
            item.topPadding = 0
            item.bottomPadding = 0
            // Shrink-wrapped: no room around the visible button for a larger tap target.
            item.topInset = 0
            item.bottomInset = 0
            if (iconSize > 0) { item.icon.width = iconSize; item.icon.height = iconSize }
            _applied++
        }
        for (var i = 0; i < item.children.length; ++i) _visit(item.children[i])
    }
    function apply() { _applied = 0; _visit(holder) }
    Component.onCompleted: apply()
}
