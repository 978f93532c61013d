// A dashboard card of `rows` grid rows (rows x 96 - 16, grown with the text scale): a plain
// card with a header; a tile of a later screen shows this with its name until it lands.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Display
import Zup.Dashboard

CommonCard {
    id: frame
    property int rows: 1
    property string label: ""
    property string iconName: ""
    implicitHeight: DashboardLogic.widgetHeight(rows, Theme.textScale)
    info: label.length > 0 ? {label: label, iconData: iconName} : null
    // The card's press feedback only.
    pressAction: function() {}
}
