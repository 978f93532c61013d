// The mobile layout's navigation bar, 80 high: each item's icon in a pill and its caption.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Support

Rectangle {
    id: bar
    objectName: "bottomBar"
    property var items: []
    property int currentIndex: 0
    signal destinationSelected(string label)
    height: 80
    color: Theme.colors.surfaceContainer
    Rectangle { width: parent.width; height: 1; color: Theme.withAlpha(Theme.colors.shadow, 20) }
    Row {
        anchors.fill: parent
        Repeater {
            model: bar.visible ? bar.items : []
            AbstractButton {
                id: dest
                objectName: "nav_" + modelData.label
                width: bar.width / Math.max(1, bar.items.length)
                height: bar.height
                readonly property bool selected: index === bar.currentIndex
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: Texts.get(modelData.label)
                background: Item {}
                contentItem: Item {
                    Rectangle {
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 12
                        width: 64
                        height: 32
                        radius: 16
                        color: dest.selected ? Theme.colors.secondaryContainer
                             : dest.hovered ? Theme.withAlpha(Theme.colors.onSurface, 20) : "transparent"
                        border.width: dest.visualFocus ? 2 : 0
                        border.color: Theme.colors.secondary
                        SupportUnreadBadge {
                            anchors.centerIn: parent
                            unread: modelData.label === "userInfo" && SupportUnread.unread
                            Icon {
                                name: modelData.icon
                                size: 24
                                color: dest.selected ? Theme.colors.onSecondaryContainer : Theme.colors.onSurfaceVariant
                            }
                        }
                    }
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 50
                        width: parent.width - 4
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                        text: Texts.get(modelData.label)
                        font: Theme.fonts.labelMedium
                        // Five or six slots share 400 px: a longer caption ("Рефералы",
                        // "ダッシュボード") shrinks before it is cut.
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 9
                        color: dest.selected ? Theme.colors.onSurface : Theme.colors.onSurfaceVariant
                    }
                }
                onClicked: bar.destinationSelected(modelData.label)
            }
        }
    }
}
