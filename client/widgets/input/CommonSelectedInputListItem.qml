// An input-page row with a check box: while some row is selected (`isSelecting`) a tap
// toggles the selection, otherwise it opens the editor; the dragged copy takes no taps.
import QtQuick
import Zup.Theme

CommonInputListItem {
    id: selected
    property bool isSelecting: false
    property var selectAction: null
    property var editAction: null
    pressAction: isDecorator ? null : function() {
        if (selected.isSelecting) { if (selected.selectAction) selected.selectAction() }
        else if (selected.editAction) selected.editAction()
    }
    trailing: Component {
        Item {
            width: 24; height: 24
            CommonCheckBox {
                anchors.fill: parent
                objectName: "check"
                value: selected.isSelected
                enabled: !selected.isDecorator
                onChangedAction: function() { if (selected.selectAction) selected.selectAction() }
            }
        }
    }
}
