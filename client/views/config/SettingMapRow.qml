// A settings row that opens the map page over the setting's entries (key and value shown
// as plain text); the entries the page closes with replace the setting.
import QtQuick
import Zup.Theme
import Zup.Widgets
import Zup.Input

ListItem {
    id: row
    property var settings: null
    property string key
    property string iconName
    property string pageTitle: title
    readonly property var cell: settings ? settings.cell(key) : null
    objectName: "setting_" + key
    leading: iconName.length > 0 ? iconComponent : null
    delegate: OpenDelegate {
        page: Component {
            MapInputPage {
                title: row.pageTitle
                map: row.cell && row.cell.value ? row.cell.value : []
            }
        }
        onChanged: function(value) { if (row.settings && value !== undefined && value !== null) row.settings.write(row.key, value) }
    }
    Component { id: iconComponent; Icon { name: row.iconName } }
}
