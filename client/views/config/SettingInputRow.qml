// A settings row that edits one setting as text in the input dialog, checked by the view
// model as the user types; a cancelled dialog changes nothing.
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
    property var suffixText: null
    property var resetValue: null
    // The subtitle from the value; the value as text when none.
    property var subtitleBuilder: null
    readonly property var cell: settings ? settings.cell(key) : null
    readonly property string current: cell && cell.value !== undefined && cell.value !== null ? String(cell.value) : ""
    objectName: "setting_" + key
    subtitle: subtitleBuilder ? subtitleBuilder(current) : current
    leading: iconName.length > 0 ? iconComponent : null
    delegate: InputDelegate {
        title: row.dialogTitle
        value: row.current
        suffixText: row.suffixText
        resetValue: row.resetValue
        validator: function(text) { return row.settings ? row.settings.check(row.key, text) : "" }
        onChanged: function(value) { if (row.settings && value !== undefined && value !== null) row.settings.write(row.key, String(value)) }
    }
    Component { id: iconComponent; Icon { name: row.iconName } }
}
