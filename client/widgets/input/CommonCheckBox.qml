// A check box with a circular outline.
import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import Zup.Theme

AbstractButton {
    id: box
    property var value: false
    // function(bool)
    property var onChangedAction: null
    readonly property bool isChecked: value === true
    implicitWidth: 24
    implicitHeight: 24
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: isChecked
    onClicked: if (onChangedAction) onChangedAction(!isChecked)
    contentItem: null
    background: Item {
        Rectangle {
            anchors.centerIn: parent
            width: 18
            height: 18
            radius: 9
            color: box.isChecked ? box.Theme.colors.primary : "transparent"
            border.width: box.isChecked ? 0 : 2
            border.color: box.Theme.colors.onSurfaceVariant
            Shape {
                anchors.fill: parent
                visible: box.isChecked
                ShapePath {
                    strokeColor: box.Theme.colors.onPrimary
                    strokeWidth: 2
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    joinStyle: ShapePath.RoundJoin
                    startX: 4.5; startY: 9.5
                    PathLine { x: 7.5; y: 12.5 }
                    PathLine { x: 13.5; y: 6 }
                }
            }
        }
        Rectangle {
            anchors.centerIn: parent
            width: 36; height: 36; radius: 18
            color: box.Theme.colors.onSurface
            opacity: box.pressed ? 0.12 : box.hovered ? 0.08 : 0
            border.width: box.visualFocus ? 2 : 0
            border.color: box.Theme.colors.secondary
        }
    }
}
