// A settings row that opens the list page over the setting's texts; the list the page
// closes with replaces the setting, nothing when it closes without one.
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
    property bool blur: true
    readonly property var cell: settings ? settings.cell(key) : null
    objectName: "setting_" + key
    leading: iconName.length > 0 ? iconComponent : null
    delegate: OpenDelegate {
        blur: row.blur
        page: Component {
            ListInputPage {
                title: row.pageTitle
                items: row.cell && row.cell.value ? row.cell.value : []
            }
        }
        onChanged: function(value) { if (row.settings && value !== undefined && value !== null) row.settings.write(row.key, value) }
    }
    Component { id: iconComponent; Icon { name: row.iconName } }
}
