// The support chat's unread mark around an icon: a small dot at the top right while support
// has unread replies. The chat is not built yet, so nothing sets `unread` but tests.
import QtQuick
import Zup.Theme

Item {
    id: badge
    default property alias content: holder.data
    property bool unread: false
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item { id: holder; anchors.fill: parent }
    Rectangle {
        objectName: "unreadDot"
        visible: badge.unread
        width: 8
        height: 8
        radius: 4
        color: Theme.colors.error
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.rightMargin: -2
        anchors.topMargin: -2
    }
}
