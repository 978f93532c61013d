// A selectable card row of the rule and script lists: a tap on the card calls
// `pressAction`, the check box `selectAction`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Display

Item {
    id: selectable
    property bool isSelected: false
    property string title
    property var selectAction: null
    property var pressAction: null
    implicitWidth: 320
    implicitHeight: card.implicitHeight + 8
    CommonCard {
        id: card
        x: 16
        y: 4
        width: selectable.width - 32
        type: "filled"
        radius: 18
        isSelected: selectable.isSelected
        pressAction: selectable.pressAction ? selectable.pressAction : function() {}
        Accessible.name: selectable.title
        implicitHeight: Math.max(row.implicitHeight + 24, selectable.Theme.measure.bodyMediumHeight + 32)
        Item {
            implicitHeight: row.implicitHeight
            RowLayout {
                id: row
                x: 16
                width: card.width - 32
                y: (card.height - height) / 2
                Label {
                    Layout.fillWidth: true
                    text: selectable.title
                    elide: Text.ElideRight
                    font: selectable.Theme.fonts.bodyLarge
                    color: card.foregroundColor
                }
                CommonCheckBox {
                    objectName: "check"
                    value: selectable.isSelected
                    onChangedAction: function() { if (selectable.selectAction) selectable.selectAction() }
                }
            }
        }
    }
}
