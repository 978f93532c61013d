// A selectable card row of the rule and script lists: a tap on the card calls
// `pressAction`, the check box `selectAction`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Display

Item {
    id: item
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
        width: item.width - 32
        type: "filled"
        radius: 18
        isSelected: item.isSelected
        pressAction: item.pressAction ? item.pressAction : function() {}
        Accessible.name: item.title
        implicitHeight: Math.max(row.implicitHeight + 24, item.Theme.measure.bodyMediumHeight + 32)
        Item {
            implicitHeight: row.implicitHeight
            RowLayout {
                id: row
                x: 16
                width: card.width - 32
                y: (card.height - height) / 2
                Label {
                    Layout.fillWidth: true
                    text: item.title
                    elide: Text.ElideRight
                    font: item.Theme.fonts.bodyLarge
                    color: card.foregroundColor
                }
                CommonCheckBox {
                    objectName: "check"
                    value: item.isSelected
                    onChangedAction: function() { if (item.selectAction) item.selectAction() }
                }
            }
        }
    }
}
