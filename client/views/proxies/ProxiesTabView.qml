// The tab body: one tab per shown group over that group's grid, an all-groups button while
// the tabs overflow, and what the page's locate and floating buttons ask of the current
// group. The tabs are made again only when the list of shown names changes.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input
import Zup.Proxies

Item {
    id: view
    property ProxiesModel model: null
    // The tab controller: the names it was made for and its index; none while no group shows.
    property var tabNames: []
    property int currentIndex: -1
    readonly property bool hasTabs: tabNames.length > 0
    readonly property bool overflow: tabBar.contentWidth > header.width - 32.5
    // How often the tabs were made (for tests).
    property int tabBuilds: 0
    readonly property Item currentGrid: pageLoader.item
    readonly property alias tabBarItem: tabBar

    function _sameNames(a, b) {
        if (a.length !== b.length) return false
        for (var i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false
        return true
    }
    function _followNames() {
        var names = model ? model.groupNames : []
        if (_sameNames(names, tabNames) && (hasTabs || names.length === 0) && tabBuilds > 0) return
        tabNames = names.slice()
        tabBuilds += 1
        if (names.length === 0) { currentIndex = -1; return }
        var i = names.indexOf(model.currentGroupName)
        currentIndex = i < 0 ? 0 : i
        _select(currentIndex)
    }
    function _select(i) {
        if (i < 0 || i >= tabNames.length || !model) return
        currentIndex = i
        model.updateCurrentGroupName(tabNames[i])
    }
    function currentName() { return currentIndex >= 0 && currentIndex < tabNames.length ? tabNames[currentIndex] : "" }
    function scrollToGroupSelected() {
        if (currentGrid && currentGrid.groupName === model.currentGroupName) currentGrid.scrollToSelected()
    }
    // Tests the current group's shown proxies; done() once they have all answered.
    function delayTestCurrentGroup(done) {
        var name = model ? model.currentGroupName : ""
        if (!model || !currentGrid || currentGrid.groupName !== name) { done(); return }
        var m = model
        var handler = function(finished) {
            if (finished !== name) return
            m.delayTestFinished.disconnect(handler)
            done()
        }
        // Connected first: a test with nothing to wait for ends inside the call.
        m.delayTestFinished.connect(handler)
        if (!m.delayTestGroup(name)) {
            m.delayTestFinished.disconnect(handler)
            done()
        }
    }
    function showGroupsSheet() {
        var root = Sections.findRoot(view)
        if (root) root.showSheet(groupsSheet, {isScrollControlled: false})
    }
    function chooseGroup(name, sheet) {
        var i = tabNames.indexOf(name)
        if (i < 0) return
        _select(i)
        if (sheet) sheet.close()
    }

    Connections {
        target: view.model
        function onGroupNamesChanged() { view._followNames() }
    }
    Component.onCompleted: _followNames()

    NullStatus {
        objectName: "emptyState"
        anchors.fill: parent
        visible: !view.hasTabs
        label: Texts.get("nullTip", [Texts.get("proxies")])
        illustration: Component { ProxyEmptyIllustration {} }
    }

    Item {
        id: header
        visible: view.hasTabs
        width: parent.width
        height: tabBar.height
        TabBar {
            id: tabBar
            objectName: "tabBar"
            x: 16
            width: parent.width - 16 - (view.overflow ? 32 : 16)
            currentIndex: view.currentIndex
            background: null
            Repeater {
                model: view.tabNames
                TabButton {
                    required property string modelData
                    required property int index
                    width: implicitWidth
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: modelData
                    // Group names keep their own case.
                    font.capitalization: Font.MixedCase
                    contentItem: EmojiText {
                        plainText: modelData
                        maxLines: 1
                        font: parent.font
                        color: parent.checked ? parent.Theme.colors.primary : parent.Theme.colors.onSurfaceVariant
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    onClicked: view._select(index)
                }
            }
        }
        Rectangle {
            visible: view.overflow
            anchors.right: parent.right
            height: parent.height
            width: 56
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0.0; color: view.Theme.withAlpha(view.Theme.colors.surface, 15) }
                GradientStop { position: 0.5; color: view.Theme.colors.surface }
            }
            IconButton {
                objectName: "allGroupsButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                label: Texts.get("proxyGroup")
                iconName: Sections.viewModeOf(view) === "mobile" ? "expand_more" : "chevron_right"
                onClicked: view.showGroupsSheet()
            }
        }
    }

    Loader {
        id: pageLoader
        visible: view.hasTabs
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        active: view.hasTabs
        // A new grid per group: each restores its own stored offset.
        sourceComponent: view.hasTabs ? pageComponent : null
        property string groupName: view.currentName()
        onGroupNameChanged: { active = false; active = view.hasTabs }
    }
    Component {
        id: pageComponent
        ProxyGroupView { source: view.model; groupName: pageLoader.groupName }
    }

    Component {
        id: groupsSheet
        AdaptiveSheetScaffold {
            id: sheetFrame
            title: Texts.get("proxyGroup")
            Flickable {
                width: parent.width
                height: Math.min(flow.implicitHeight + 32, 480)
                contentHeight: flow.implicitHeight + 32
                clip: true
                Flow {
                    id: flow
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 8
                    Repeater {
                        model: view.tabNames
                        SettingTextCard {
                            required property string modelData
                            label: modelData
                            isSelected: view.model && modelData === view.model.currentGroupName
                            pressAction: function() { view.chooseGroup(modelData, sheetFrame) }
                        }
                    }
                }
            }
        }
    }
}
