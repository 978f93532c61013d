// A selectable setting: a plain card holding the info's icon and label.
import QtQuick
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets

CommonCard {
    id: sc
    property var settingInfo: null
    type: "plain"
    text: settingInfo ? settingInfo.label : ""
    Item {
        implicitWidth: row.implicitWidth + 24
        implicitHeight: row.implicitHeight + 24
        RowLayout {
            id: row
            x: 12; y: 12
            width: parent.width - 24
            spacing: 8
            Icon {
                name: sc.settingInfo ? sc.settingInfo.iconData : ""
                color: sc.Theme.colors.primary
                size: 20
            }
            Text {
                Layout.fillWidth: true
                text: sc.settingInfo ? sc.settingInfo.label : ""
                font: sc.Theme.fonts.bodyMedium
                color: sc.foregroundColor
                elide: Text.ElideRight
            }
        }
    }
}
