// A settings row that picks one of the setting's choices in the options dialog; the
// subtitle is the current choice's name. A dismissed dialog changes nothing.
import QtQuick
import Zup.Theme
import Zup.Widgets
import Zup.Input

ListItem {
    id: row
    property var settings: null
    property string key
    property string iconName
    property string dialogTitle: title
    readonly property var cell: settings ? settings.cell(key) : null
    readonly property string current: cell && cell.value !== undefined ? String(cell.value) : ""
    objectName: "setting_" + key
    subtitle: current
    leading: iconName.length > 0 ? iconComponent : null
    delegate: OptionsDelegate {
        title: row.dialogTitle
        options: row.settings ? row.settings.options(row.key) : []
        value: row.current
        onChanged: function(value) { if (row.settings && value !== undefined) row.settings.write(row.key, value) }
    }
    Component { id: iconComponent; Icon { name: row.iconName } }
}
