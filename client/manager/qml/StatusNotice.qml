// The visible status notice: a card in the top right corner, at most 500 wide, that
// cross-fades to the next notice and can be swiped away; an action adds a tonal button.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Display

Item {
    id: notice
    property var status: null
    property real availableWidth: parent ? parent.width : 0
    readonly property string messageId: status ? status.visibleId : ""
    readonly property Item card: box.current ? box.current.content : null
    // The current card has finished coming in.
    readonly property bool settled: box.current !== null && box.current.a === 1
    width: Math.max(0, Math.min(availableWidth - 24, 500))
    implicitHeight: box.implicitHeight
    height: implicitHeight
    Behavior on height { NumberAnimation { duration: 100 } }

    FadeThroughBox {
        id: box
        anchors.right: parent.right
        width: parent.width
        alignment: Qt.AlignRight | Qt.AlignTop
        key: notice.messageId
        sourceComponent: notice.messageId !== "" ? cardComponent : emptyComponent
    }

    Component { id: emptyComponent; Item { implicitWidth: 0; implicitHeight: 0 } }
    Component {
        id: cardComponent
        Item {
            id: holder
            objectName: "statusNotice"
            readonly property string messageId: notice.messageId
            readonly property string text: notice.status ? notice.status.visibleText : ""
            readonly property string actionLabel: notice.status ? notice.status.visibleActionLabel : ""
            width: notice.width
            implicitWidth: notice.width
            implicitHeight: Math.max(54, row.implicitHeight + 16)

            // Elevation: two soft layers under the card.
            Rectangle {
                anchors.fill: surface; anchors.topMargin: 3; anchors.leftMargin: -1; anchors.rightMargin: -1; anchors.bottomMargin: -5
                radius: 16; color: Qt.rgba(0, 0, 0, 0.10)
            }
            Rectangle {
                anchors.fill: surface; anchors.topMargin: 1; anchors.bottomMargin: -2
                radius: 15; color: Qt.rgba(0, 0, 0, 0.12)
            }
            Rectangle {
                id: surface
                width: parent.width
                height: parent.implicitHeight
                x: drag.active ? drag.translation.x : 0
                radius: 14
                color: Theme.colors.surfaceContainerHigh
                Row {
                    id: row
                    x: 16
                    y: 8
                    width: parent.width - 32
                    height: Math.max(implicitHeight, parent.height - 16)
                    spacing: 16
                    Label {
                        objectName: "statusNoticeText"
                        width: row.width - (action.visible ? action.width + row.spacing : 0)
                        anchors.verticalCenter: parent.verticalCenter
                        text: holder.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                        font: Theme.fonts.labelLarge
                        color: Theme.colors.onSurfaceVariant
                    }
                    Button {
                        id: action
                        objectName: "statusNoticeAction"
                        visible: holder.actionLabel !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        text: holder.actionLabel
                        flat: false
                        highlighted: false
                        Material.background: Theme.colors.secondaryContainer
                        Material.foreground: Theme.colors.onSecondaryContainer
                        onClicked: notice.status.runAction(holder.messageId)
                        FlatWithoutEffects { control: action }
                    }
                }
                DragHandler {
                    id: drag
                    target: null
                    xAxis.enabled: true
                    yAxis.enabled: false
                    onActiveChanged: {
                        if (!active && Math.abs(translation.x) > surface.width / 3) notice.status.swipe(holder.messageId)
                    }
                }
            }
        }
    }
}
