// The support chat's unread mark around an icon: an 8 px dot in the error colour at the top
// right while support has answered since the user last looked (the unread notifier).
import QtQuick
import Zup.Theme
import Zup.Support

Item {
    id: badge
    default property alias content: holder.data
    property bool unread: SupportUnread.unread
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
