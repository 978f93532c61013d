// The title over a section of rows: label-large, semi-bold, on-surface-variant at alpha
// 204, padded 16, 24 (8 for the first section), 8, 8 at the text scale; actions at the end.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Item {
    id: header
    property string title
    property list<Item> actions
    property bool isFirst: false
    // {left, top, right, bottom}; the list header padding when null.
    property var padding: null
    readonly property var resolvedPadding: padding ? padding : {
        "left": Theme.ap(16), "top": Theme.ap(isFirst ? 8 : 24), "right": Theme.ap(8), "bottom": Theme.ap(8)
    }
    readonly property alias titleItem: label
    implicitHeight: resolvedPadding.top + Math.max(label.implicitHeight, actionRow.implicitHeight) + resolvedPadding.bottom
    implicitWidth: resolvedPadding.left + label.implicitWidth + actionRow.implicitWidth + resolvedPadding.right
    Accessible.role: Accessible.Heading
    Accessible.name: title

    Label {
        id: label
        x: header.resolvedPadding.left
        y: header.resolvedPadding.top
        width: header.width - x - header.resolvedPadding.right - actionRow.width
        text: header.title
        elide: Text.ElideRight
        font.family: header.Theme.fonts.labelLarge.family
        font.pixelSize: header.Theme.fonts.labelLarge.pixelSize
        font.weight: Font.DemiBold
        color: header.Theme.withAlpha(header.Theme.colors.onSurfaceVariant, 204)
    }
    ActionRow {
        id: actionRow
        anchors.right: parent.right
        anchors.rightMargin: header.resolvedPadding.right
        anchors.verticalCenter: label.verticalCenter
        height: Math.max(1, implicitHeight)
        items: { var out = []; for (var i = 0; i < header.actions.length; ++i) out.push(header.actions[i]); return out }
    }
}
