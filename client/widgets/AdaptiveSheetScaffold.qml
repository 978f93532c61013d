// The content frame a sheet builder returns; its top bar adapts to how it is shown
// (`sheetType`: "page", "bottomSheet" or "sideSheet"). A bottom sheet draws its handle and
// a transparent bar, centring the title when it has no actions; a side sheet without
// actions shows only a close button; with actions, or as a page, a back button leads.
import QtQuick
import QtQuick.Controls
import Zup.Theme

Item {
    id: scaffold
    property string sheetType: "page"
    // The sheet or page it is shown in: `close(value)` for sheets; set by the opener.
    property var sheet: null
    property string title
    property list<Item> actions
    default property alias body: bodyArea.data

    readonly property bool isBottom: sheetType === "bottomSheet"
    readonly property bool isSide: sheetType === "sideSheet"
    readonly property bool noActions: actions.length === 0
    readonly property bool showsLeading: !(isBottom || (noActions && isSide))
    readonly property bool centresTitle: isBottom && noActions

    implicitWidth: isSide && sheet ? sheet.maxWidth : 360
    implicitHeight: (isBottom ? 16 + 4 : 0) + 56 + bodyArea.childrenRect.height

    function close(value) {
        if (sheet && sheet.close) sheet.close(value)
        else if (StackView.view) StackView.view.pop()
    }

    Rectangle { anchors.fill: parent; color: scaffold.isBottom ? "transparent" : Theme.colors.surface }

    Rectangle {
        id: handle
        objectName: "dragHandle"
        visible: scaffold.isBottom
        width: 32
        height: 4
        radius: 2
        y: 16
        anchors.horizontalCenter: parent.horizontalCenter
        color: Theme.colors.onSurfaceVariant
    }

    Rectangle {
        id: bar
        objectName: "sheetBar"
        y: scaffold.isBottom ? handle.y + handle.height : 0
        x: scaffold.isBottom ? 8 : 0
        width: parent.width - 2 * x
        height: 56
        color: scaffold.isBottom ? "transparent" : Theme.colors.surface
        IconButton {
            id: leading
            objectName: "leading"
            visible: scaffold.showsLeading
            x: 4
            anchors.verticalCenter: parent.verticalCenter
            label: Texts.get("back")
            iconName: "arrow_back"
            onClicked: scaffold.close(undefined)
        }
        Label {
            objectName: "title"
            text: scaffold.title
            font: Theme.fonts.titleLarge
            color: Theme.colors.onSurface
            elide: Text.ElideRight
            anchors.verticalCenter: parent.verticalCenter
            readonly property real start: scaffold.showsLeading ? leading.x + leading.width + 4 : 16
            width: Math.max(0, Math.min(titleMetrics.advanceWidth + 1, parent.width - actionRow.width - start))
            TextMetrics { id: titleMetrics; font: Theme.fonts.titleLarge; text: scaffold.title }
            x: scaffold.centresTitle ? (parent.width - width) / 2 : start
        }
        ActionRow {
            id: actionRow
            objectName: "actions"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            items: (scaffold.noActions && scaffold.isSide ? [closeButton] : []).concat(scaffold._actionList())
        }
    }
    function _actionList() {
        var out = []
        for (var i = 0; i < actions.length; ++i) out.push(actions[i])
        return out
    }
    Item {
        visible: false
        IconButton {
            id: closeButton
            objectName: "closeButton"
            label: Texts.get("close")
            iconName: "close"
            onClicked: scaffold.close(undefined)
        }
    }

    Item {
        id: bodyArea
        objectName: "body"
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true
    }
}
