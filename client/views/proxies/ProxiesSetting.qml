// The body of the proxies settings sheet: layout, sort order, density, card size and, with
// the list layout, the group icon style. Each row reads only its own field and stores a
// choice at once (the page behind follows).
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input
import Zup.Proxies

Column {
    id: setting
    property ProxiesModel model: null
    width: parent ? parent.width : 360
    bottomPadding: 32

    // {field, title, isFirst, text (cards are text cards), values: [{value, label, icon}]}
    readonly property var sections: [
        {field: "type", title: Texts.get("style"), isFirst: true, text: false, values: [
            {value: "tab", label: Texts.get("tab"), icon: "view_carousel"},
            {value: "list", label: Texts.get("list"), icon: "view_list"}]},
        {field: "sortType", title: Texts.get("sort"), text: false, values: [
            {value: "none", label: Texts.get("defaultText"), icon: "sort"},
            {value: "delay", label: Texts.get("delay"), icon: "network_ping"},
            {value: "name", label: Texts.get("name"), icon: "sort_by_alpha"}]},
        {field: "layout", title: Texts.get("layout"), text: true, values: [
            {value: "loose", label: Texts.get("loose")},
            {value: "standard", label: Texts.get("standard")},
            {value: "tight", label: Texts.get("tight")}]},
        {field: "cardType", title: Texts.get("size"), text: true, values: [
            {value: "expand", label: Texts.get("expand")},
            {value: "shrink", label: Texts.get("shrink")},
            {value: "min", label: Texts.get("min")}]},
        {field: "iconStyle", title: Texts.get("iconStyle"), text: true, values: [
            {value: "none", label: Texts.get("none")},
            {value: "standard", label: Texts.get("standard")},
            {value: "icon", label: Texts.get("onlyIcon")}]}
    ]
    function current(field) {
        if (!model) return ""
        return field === "type" ? model.layoutType : field === "sortType" ? model.sortType
             : field === "layout" ? model.density : field === "cardType" ? model.cardType : model.iconStyle
    }

    Repeater {
        model: setting.sections
        Column {
            id: section
            required property var modelData
            readonly property string field: modelData.field
            // The icon-style section only with the list layout; with tabs it takes no room.
            visible: field !== "iconStyle" || (setting.model && setting.model.layoutType === "list")
            width: setting.width
            ListHeader {
                width: parent.width
                title: section.modelData.title
                isFirst: !!section.modelData.isFirst
            }
            // The choices wrap to more lines where the sheet is too narrow for their names
            // side by side.
            Flow {
                objectName: "section_" + section.field
                width: parent.width
                leftPadding: 16
                rightPadding: 16
                spacing: 16
                Repeater {
                    model: section.modelData.values
                    Loader {
                        required property var modelData
                        readonly property bool chosen: setting.current(section.field) === modelData.value
                        sourceComponent: section.modelData.text ? textCard : infoCard
                        Component {
                            id: textCard
                            SettingTextCard {
                                objectName: "choice_" + section.field + "_" + modelData.value
                                label: modelData.label
                                isSelected: chosen
                                pressAction: function() { setting.model.setStyle(section.field, modelData.value) }
                            }
                        }
                        Component {
                            id: infoCard
                            SettingInfoCard {
                                objectName: "choice_" + section.field + "_" + modelData.value
                                settingInfo: ({label: modelData.label, iconData: modelData.icon})
                                isSelected: chosen
                                pressAction: function() { setting.model.setStyle(section.field, modelData.value) }
                            }
                        }
                    }
                }
            }
        }
    }
}
