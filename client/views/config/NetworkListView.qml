// The network settings as a plain list: the system section (system proxy, bypass domains)
// and the options section (TUN, stack), built once for the view.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Input
import Zup.Config

SettingsListView {
    id: view
    property SettingsModel settings: SettingsModel {}
    readonly property NetworkItems networkItemSet: NetworkItems { settings: view.settings }
    readonly property var networkItems: _items
    property var _items: []
    items: networkItems
    Component.onCompleted: _items = Sections.generateSection([networkItemSet.systemProxyItem, networkItemSet.bypassDomainItem],
                                                             Texts.get("system"), true)
        .concat(Sections.generateSection([networkItemSet.tunItem, networkItemSet.tunStackItem], Texts.get("options")))
}
