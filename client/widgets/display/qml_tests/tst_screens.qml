import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest
import Zup.Theme
import Zup.Display

// Screenshots for a person to look at (<build>/screenshots/zup_display_quick/): a gallery of
// cards and chips, the four empty states, the loading pill with colour-scheme boxes and a
// masked control, and an open menu with its sub-menu; at 480 x 800 and 1280 x 800, light
// and dark.
TestCase {
    id: test
    name: "DisplayScreens"
    when: windowShown

    Component { id: windowComponent; DisplayWindow {} }

    Component {
        id: cardsPage
        Flickable {
            anchors.fill: parent
            contentHeight: flow.implicitHeight + 32
            Flow {
                id: flow
                x: 16; y: 16
                width: parent.width - 32
                spacing: 12
                CommonCard {
                    width: 200; height: 120
                    info: ({label: "Network speed", iconData: "speed"})
                    pressAction: function() {}
                    Text { x: 16; y: 8; text: "↑ 1.5KB/s   ↓ 12KB/s"; color: parent.parent.parent.foregroundColor }
                }
                CommonCard {
                    type: "filled"; width: 200; height: 120
                    info: ({label: "Traffic usage", iconData: "data_usage"})
                    pressAction: function() {}
                    SubscriptionInfoView {
                        x: 16; y: 12; width: 168
                        subscriptionInfo: ({upload: 512, download: 1024, total: 1073741824, expire: 0})
                    }
                }
                CommonCard {
                    width: 200; height: 120; isSelected: true
                    info: ({label: "Rule mode", iconData: "rule"})
                    pressAction: function() {}
                    Text { x: 16; y: 8; text: "Selected"; color: parent.parent.parent.foregroundColor }
                }
                CommonCard {
                    type: "filled"; width: 200; height: 120; isSelected: true
                    info: ({label: "Global mode with a long label that is cut", iconData: "public"})
                    pressAction: function() {}
                    Text { x: 16; y: 8; text: "Filled, selected"; color: parent.parent.parent.foregroundColor }
                }
                CommonCard {
                    width: 200; height: 120; isSelected: true
                    info: ({label: "With overlay", iconData: "layers"})
                    pressAction: function() {}
                    selectedOverlay: Component { Item { SelectIcon { anchors.right: parent.right; anchors.bottom: parent.bottom; anchors.margins: 10 } } }
                    Text { x: 16; y: 8; text: "Overlay over all"; color: parent.parent.parent.foregroundColor }
                }
                InfoHeader {
                    width: 300
                    info: ({label: "Header with actions", iconData: "tune"})
                    actions: [ToolButton { text: "Edit" }]
                }
                SettingInfoCard { settingInfo: ({label: "Tab", iconData: "tab"}); isSelected: true; pressAction: function() {} }
                SettingInfoCard { settingInfo: ({label: "List", iconData: "list"}); pressAction: function() {} }
                SettingTextCard { label: "Delay"; pressAction: function() {} }
                SettingTextCard { label: "Name"; isSelected: true; pressAction: function() {} }
                CommonChip { type: "delete"; label: "netflix.com"; avatar: "language"; pressAction: function() {} }
                CommonChip { type: "action"; label: "Update"; avatar: "sync"; pressAction: function() {} }
                CommonChip { type: "action"; label: "Sync all providers"; pressAction: function() {} }
                EmojiText { plainText: "Tokyo 🇯🇵 01 · 🚀 fast"; font.pixelSize: 16; color: Theme.colors.onSurface }
                CommonTargetIcon { size: 32; src: "" }
                CommonExpandIcon { expand: true }
            }
        }
    }

    Component {
        id: emptyPage
        GridLayout {
            anchors.fill: parent
            anchors.margins: 8
            columns: width > 900 ? 4 : 2
            NullStatus {
                Layout.fillWidth: true; Layout.fillHeight: true
                label: "No proxies"
                illustration: Component { ProxyEmptyIllustration { width: 160; height: 160 } }
            }
            NullStatus {
                Layout.fillWidth: true; Layout.fillHeight: true
                label: "No data"
                illustration: Component { DataEmptyIllustration { width: 160; height: 160 } }
            }
            NullStatus {
                Layout.fillWidth: true; Layout.fillHeight: true
                label: "No scripts yet"
                illustration: Component { ScriptEmptyIllustration { width: 160; height: 160 } }
            }
            NullStatus {
                Layout.fillWidth: true; Layout.fillHeight: true
                label: "No added rules: rules you add show here, above the profile's own"
                illustration: Component { RuleEmptyIllustration { width: 160; height: 160 } }
            }
        }
    }

    Component {
        id: schemesPage
        Column {
            anchors.fill: parent
            spacing: 16
            LoadingIndicator { width: parent.width; loading: true; isMobile: true }
            Flow {
                x: 16
                width: parent.width - 32
                spacing: 12
                ColorSchemeBox { primaryColor: null; pressAction: function() {} }
                ColorSchemeBox { primaryColor: "#6750A4"; isSelected: true; pressAction: function() {} }
                ColorSchemeBox { primaryColor: "#1b5e20"; pressAction: function() {} }
                ColorSchemeBox { primaryColor: "#b71c1c"; pressAction: function() {} }
                ColorSchemeBox { primaryColor: "#0277bd"; pressAction: function() {} }
            }
            Row {
                x: 16
                spacing: 24
                DisabledMask {
                    disabled: true
                    width: 220; height: 48
                    Row {
                        spacing: 8
                        Switch { checked: true; text: "TUN" }
                        Slider { width: 100; value: 0.6 }
                    }
                }
                ActivateBox {
                    active: false
                    width: 220; height: 48
                    Row {
                        spacing: 8
                        Switch { checked: true; text: "Blocked, full colour" }
                    }
                }
            }
        }
    }

    Component {
        id: menuBox
        CommonPopupBox {
            width: 40; height: 40
            ToolButton { width: 40; height: 40; icon.name: "more"; text: "⋮" }
            popup: Component {
                CommonPopupMenu {
                    items: [
                        {label: "Refresh", icon: "refresh", onPressed: function() {}},
                        {label: "Sort", icon: "sort", subItems: [
                            {label: "By name", onPressed: function() {}},
                            {label: "By delay", icon: "speed", onPressed: function() {}},
                            {label: "Not sortable"}]},
                        {label: "Not available"}
                    ]
                }
            }
        }
    }

    function shoot(win, name) {
        waitForRendering(win.contentItem)
        wait(50)
        grabImage(win.contentItem.parent).save(screens.path(name))
    }
    function test_screens_data() {
        var out = []
        var sizes = [480, 1280]
        for (var i = 0; i < sizes.length; ++i) {
            out.push({tag: sizes[i] + "_light", w: sizes[i], dark: false})
            out.push({tag: sizes[i] + "_dark", w: sizes[i], dark: true})
        }
        return out
    }
    function test_screens(data) {
        var win = createTemporaryObject(windowComponent, test, {width: data.w, height: 800, darkTheme: data.dark})
        tryVerify(function() { return win.active })

        var page = cardsPage.createObject(win.area)
        wait(400)
        shoot(win, "cards_" + data.tag)
        page.destroy()

        page = emptyPage.createObject(win.area)
        wait(100)
        shoot(win, "empty_" + data.tag)
        page.destroy()

        page = schemesPage.createObject(win.area)
        wait(400)
        shoot(win, "schemes_mask_" + data.tag)
        page.destroy()

        var box = menuBox.createObject(win.area, {x: win.width - 56, y: 8})
        box.open()
        tryCompare(box.popupItem, "progress", 1, 2000)
        shoot(win, "menu_" + data.tag)
        var list = box.popupItem.contentItem.item.list
        list.choose(list.items[1])
        tryCompare(list.slide, "value", 1, 2000)
        wait(300)
        shoot(win, "submenu_" + data.tag)
        box.close()
        tryCompare(box, "isOpen", false, 2000)
        box.destroy()
    }
}
