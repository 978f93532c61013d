// One row of the help-and-support card: an icon, a title and a subtitle, and an arrow.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Support

ItemDelegate {
    id: entry
    property string iconName
    property string title
    property string subtitle
    property string arrow: "chevron_right"
    property bool unread: false
    property bool badge: false
    implicitHeight: Math.max(64, texts.implicitHeight + 20)
    padding: 0
    contentItem: Item {}
    background: Rectangle {
        radius: 12
        color: entry.pressed ? Theme.withAlpha(Theme.colors.onSurface, 31)
             : entry.hovered ? Theme.withAlpha(Theme.colors.onSurface, 20) : "transparent"
    }
    Accessible.name: title

    SupportUnreadBadge {
        id: iconBox
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        width: 40
        height: 40
        unread: entry.badge && entry.unread
        Rectangle {
            width: 40
            height: 40
            radius: 12
            color: Theme.colors.secondaryContainer
            Icon {
                anchors.centerIn: parent
                name: entry.iconName
                size: 22
                color: Theme.colors.onSecondaryContainer
            }
        }
    }
    Column {
        id: texts
        anchors.left: iconBox.right
        anchors.leftMargin: 16
        anchors.right: arrowIcon.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Label {
            width: parent.width
            text: entry.title
            elide: Text.ElideRight
            font: Theme.fonts.titleSmall
            color: Theme.colors.onSurface
        }
        Label {
            width: parent.width
            visible: text.length > 0
            text: entry.subtitle
            wrapMode: Text.Wrap
            font: Theme.fonts.bodySmall
            color: Theme.colors.onSurfaceVariant
        }
    }
    Icon {
        id: arrowIcon
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        name: entry.arrow
        size: 22
    }
}
