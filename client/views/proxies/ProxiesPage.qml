// The proxies page (page label "proxies"): the frame around the tab or list body with the
// search field, the locate button and the floating delay-test button (tabs only), and the
// overflow menu with the settings sheet and, while the engine has any, the providers.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input
import Zup.Proxies

CommonScaffold {
    id: page
    property ProxiesModel model: ownModel
    readonly property bool tabs: model.layoutType === "tab"
    readonly property Item bodyItem: bodyLoader.item
    readonly property alias overflowBox: overflowBox

    ProxiesModel { id: ownModel; measure: page.Theme.measure }

    title: Texts.get("proxies")
    searchState: ({onSearch: page._onSearch, autoAddSearch: true})
    resizeToAvoidBottomInset: false
    actions: [
        IconButton {
            objectName: "locateButton"
            visible: page.tabs
            label: Texts.get("locate")
            iconName: "adjust"
            onClicked: if (page.tabs && page.bodyItem) page.bodyItem.scrollToGroupSelected()
        },
        CommonPopupBox {
            id: overflowBox
            width: 48; height: 48
            popup: Component {
                CommonPopupMenu {
                    minWidth: 200
                    itemPadding: 16
                    fontSize: 15
                    items: page.menuItems()
                }
            }
            IconButton {
                objectName: "overflowButton"
                label: Texts.get("more")
                iconName: "more_vert"
                onClicked: page.openMenu()
            }
        }
    ]
    floatingActionButton: tabs ? fabComponent : null

    function _onSearch(text) { model.setQuery(text) }
    function openMenu() {
        overflowBox.open(Sections.viewModeOf(page) === "mobile" ? Qt.point(0, 0) : Qt.point(0, 20))
    }
    function menuItems() {
        var items = [{label: Texts.get("settings"), icon: "tune", onPressed: function() { page.openSettings() }}]
        if (model.hasProviders) {
            items.push({label: Texts.get("providers"), icon: "poll", onPressed: function() { page.openProviders() }})
        }
        return items
    }
    function openSettings() {
        var root = Sections.findRoot(page)
        if (root) return root.showSheet(settingsSheet, {isScrollControlled: true})
    }
    function openProviders() {
        var root = Sections.findRoot(page)
        if (root) return root.showExtend(providersSheet, {})
    }

    Connections {
        target: page.model
        // Leaving the page ends the search, so the page shows every group on return.
        function onCurrentPageChanged() { if (!page.model.isCurrentPage) page.handleExitSearching() }
    }

    Loader {
        id: bodyLoader
        anchors.fill: parent
        sourceComponent: page.tabs ? tabBody : listBody
    }
    Component { id: tabBody; ProxiesTabView { model: page.model } }
    Component { id: listBody; ProxiesListView { model: page.model } }
    Component {
        id: fabComponent
        DelayTestButton {
            action: function(done) {
                if (page.tabs && page.bodyItem && page.bodyItem.delayTestCurrentGroup) page.bodyItem.delayTestCurrentGroup(done)
                else done()
            }
        }
    }
    Component {
        id: settingsSheet
        AdaptiveSheetScaffold {
            title: Texts.get("settings")
            ProxiesSetting { model: page.model }
        }
    }
    Component {
        id: providersSheet
        ProvidersView { model: page.model }
    }
}
