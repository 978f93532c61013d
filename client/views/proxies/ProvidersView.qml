// The providers sheet: the engine's proxy providers, then its rule providers, with a sync
// action that refreshes all of them at once.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input
import Zup.Proxies

AdaptiveSheetScaffold {
    id: sheetView
    property ProxiesModel model: null
    title: Texts.get("providers")
    actions: [
        IconButton {
            objectName: "syncAll"
            label: Texts.get("sync")
            iconName: "sync"
            onClicked: if (sheetView.model) sheetView.model.refreshAllProviders()
        }
    ]
    readonly property var all: model ? model.providers : []
    function ofType(t) {
        var out = []
        for (var i = 0; i < all.length; ++i) if (all[i].type === t) out.push(all[i])
        return out
    }

    Flickable {
        width: parent.width
        // A bottom sheet is as tall as its content; a side sheet or page gives the body its height.
        height: sheetView.isBottom || !parent ? content.implicitHeight : parent.height
        implicitHeight: content.implicitHeight
        contentHeight: content.implicitHeight
        clip: true
        Column {
            id: content
            width: parent.width
            bottomPadding: 16
            Repeater {
                model: [{type: "Proxy", title: Texts.get("proxyProviders")}, {type: "Rule", title: Texts.get("ruleProviders")}]
                Column {
                    id: section
                    required property var modelData
                    required property int index
                    readonly property var items: sheetView.ofType(modelData.type)
                    width: content.width
                    ListHeader {
                        visible: section.items.length > 0
                        width: parent.width
                        title: section.modelData.title
                        isFirst: section.index === 0
                    }
                    Repeater {
                        model: section.items
                        ProviderItem {
                            required property var modelData
                            width: section.width
                            model: sheetView.model
                            provider: modelData
                        }
                    }
                }
            }
        }
    }
}
