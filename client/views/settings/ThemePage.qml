// Light, dark or automatic; the seed colour from a list the user extends with the palette
// and prunes (a long press marks a colour for deletion); the scheme variant; pure black;
// the text scale. Every change is written at once into the theme settings.
import QtQuick
import Zup.Settings
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input

CommonPopScope {
    id: page
    property var sheetType
    property var sheet
    onPop: function() {
        if (marked !== null) { marked = null; return false }
        return true
    }

    property var _themeWatch: SettingsStore.watch("themeSettingProvider")
    readonly property var themeProps: _themeWatch ? _themeWatch.value : null
    // The colour marked for deletion (an ARGB number) or null.
    property var marked: null
    readonly property bool isDefault: themeProps ? SettingsLogic.isDefaultColorBlock(themeProps) : true
    readonly property alias scaffold: scaffold
    readonly property alias flickable: flick
    readonly property alias colorFlow: colorFlow
    readonly property var boxLayout: SettingsLogic.colorBoxLayout(colorFlow.width)

    function root() { return Sections.findRoot(page) }
    function update(change) {
        var current = SettingsStore.read("themeSettingProvider")
        var next = {}
        for (var k in current) next[k] = current[k]
        for (var c in change) next[c] = change[c]
        SettingsStore.set("themeSettingProvider", next)
    }
    function write(props) { SettingsStore.set("themeSettingProvider", props) }

    function handleAdd() {
        return root().showCommonDialog(paletteDialog).then(function(color) {
            if (color === undefined || color === null) return false
            var next = SettingsLogic.addThemeColor(SettingsStore.read("themeSettingProvider"), color)
            if (next === null) {
                root().showNotifier(Texts.get("existsTip", [Texts.get("colorSchemes")]))
                return false
            }
            page.write(next)
            return true
        })
    }
    function handleDel() {
        if (marked === null) return Promise.resolve(false)
        var color = marked
        return root().showMessage(Texts.get("deleteTip", [Texts.get("colorSchemes")])).then(function(ok) {
            if (ok !== true) return false
            page.write(SettingsLogic.deleteThemeColor(SettingsStore.read("themeSettingProvider"), color))
            page.marked = null
            return true
        })
    }
    function handleReset() {
        return root().showMessage(Texts.get("resetTip")).then(function(ok) {
            if (ok !== true) return false
            page.write(SettingsLogic.resetColorBlock(SettingsStore.read("themeSettingProvider")))
            return true
        })
    }
    function handleChangeSchemeVariant() {
        var options = Qt.createComponent("qrc:/qt/qml/Zup/Input/OptionsDialog.qml", Component.PreferSynchronous)
        return root().showCommonDialog(options, {properties: {
            title: Texts.get("colorSchemes"), options: SettingsLogic.schemeVariants,
            value: themeProps ? themeProps.schemeVariant : "content",
            textBuilder: function(v) { return Texts.get(v + "Scheme") }
        }}).then(function(v) {
            if (v === undefined || v === null) return false
            page.update({schemeVariant: v})
            return true
        })
    }

    Component { id: paletteDialog; PaletteDialog {} }

    BaseScaffold {
        id: scaffold
        anchors.fill: parent
        canPop: page.StackView.index > 0
        title: Texts.get("theme")

        Flickable {
            id: flick
            objectName: "themeBody"
            anchors.fill: parent
            contentHeight: body.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: CommonScrollBar {}
            Column {
                id: body
                width: flick.width

                // Theme mode.
                ItemCard {
                    width: parent.width
                    info: ({label: Texts.get("themeMode"), iconData: "brightness_6"})
                    // The three modes wrap to a second line where the window is too narrow
                    // for their names side by side.
                    Flow {
                        objectName: "modeList"
                        width: parent.width
                        leftPadding: 16
                        rightPadding: 16
                        spacing: 16
                        Repeater {
                            model: [{mode: "system", icon: "brightness_auto", key: "auto"},
                                    {mode: "light", icon: "light_mode", key: "light"},
                                    {mode: "dark", icon: "dark_mode", key: "dark"}]
                            delegate: CommonCard {
                                required property var modelData
                                objectName: "mode_" + modelData.mode
                                type: "plain"
                                height: 56
                                isSelected: page.themeProps ? page.themeProps.themeMode === modelData.mode : false
                                text: Texts.get(modelData.key)
                                pressAction: function() { page.update({themeMode: modelData.mode}) }
                                Row {
                                    leftPadding: 16
                                    rightPadding: 16
                                    height: 56
                                    spacing: 8
                                    Icon { anchors.verticalCenter: parent.verticalCenter; name: modelData.icon }
                                    Label {
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: Texts.get(modelData.key)
                                        font: page.Theme.fonts.bodyLarge
                                        color: page.Theme.colors.onSurface
                                    }
                                }
                            }
                        }
                    }
                }
                Item { width: 1; height: 16 }

                // Seed colour.
                ItemCard {
                    width: parent.width
                    info: ({label: Texts.get("themeColor"), iconData: "palette"})
                    actions: [
                        Row {
                            spacing: 8
                            rightPadding: 8
                            // Filled in the scheme's primary colour, drawn plainly: the style's
                            // raised button keeps the fill it had before a switch of mode.
                            FilledAction {
                                objectName: "variantButton"
                                anchors.verticalCenter: parent.verticalCenter
                                visible: page.marked === null
                                text: Texts.get((page.themeProps ? page.themeProps.schemeVariant : "content") + "Scheme")
                                onClicked: page.handleChangeSchemeVariant()
                            }
                            FilledAction {
                                objectName: "cancelMarkButton"
                                anchors.verticalCenter: parent.verticalCenter
                                visible: page.marked !== null
                                text: Texts.get("cancel")
                                onClicked: page.marked = null
                            }
                            IconButton {
                                objectName: "colorResetButton"
                                visible: page.marked === null && !page.isDefault
                                label: Texts.get("reset")
                                iconName: "replay"
                                onClicked: page.handleReset()
                            }
                        }
                    ]
                    Flow {
                        id: colorFlow
                        objectName: "colorFlow"
                        x: 16
                        width: parent.width - 32
                        spacing: 16
                        Repeater {
                            model: [null].concat(page.themeProps ? page.themeProps.primaryColors : [])
                            Item {
                                id: box
                                required property var modelData
                                required property int index
                                objectName: "colorBox"
                                readonly property var argb: modelData
                                readonly property bool isMarked: page.marked !== null && argb === page.marked
                                width: page.boxLayout.side
                                height: width
                                EffectGestureDetector {
                                    anchors.fill: parent
                                    onLongPress: function() { page.marked = box.argb === null ? null : box.argb }
                                    // Drawn at its own 88 x 88 and scaled to the box.
                                    ColorSchemeBox {
                                        width: 88
                                        height: 88
                                        transformOrigin: Item.TopLeft
                                        scale: box.width / 88
                                        primaryColor: box.argb === null ? null : SettingsLogic.toColor(box.argb)
                                        isSelected: page.themeProps ? (box.argb === null ? page.themeProps.primaryColor === null
                                                                                         : page.themeProps.primaryColor === box.argb)
                                                                    : false
                                        pressAction: function() { page.marked = null; page.update({primaryColor: box.argb}) }
                                    }
                                }
                                IconButton {
                                    objectName: "deleteColorButton"
                                    visible: box.isMarked
                                    anchors.centerIn: parent
                                    z: 3
                                    label: Texts.get("delete")
                                    iconName: "delete"
                                    iconColor: page.Theme.colors.primary
                                    background: Rectangle { implicitWidth: 54; implicitHeight: 54; radius: 27; color: page.Theme.colors.secondaryContainer }
                                    onClicked: page.handleDel()
                                }
                            }
                        }
                        Item {
                            visible: page.marked === null
                            width: page.boxLayout.side
                            height: width
                            IconButton {
                                objectName: "addColorButton"
                                anchors.fill: parent
                                anchors.margins: 4
                                label: Texts.get("add")
                                iconName: "add"
                                iconColor: page.Theme.colors.primary
                                contentItem: Icon { name: "add"; size: 32; color: page.Theme.colors.primary }
                                background: Rectangle { radius: 12; color: page.Theme.colors.secondaryContainer }
                                onClicked: page.handleAdd()
                            }
                        }
                    }
                }
                Item { width: 1; height: 16 }

                // Pure black.
                ListItem {
                    objectName: "pureBlackRow"
                    width: parent.width
                    title: Texts.get("pureBlackMode")
                    leading: Component { Icon { name: "contrast" } }
                    horizontalTitleGap: 12
                    contentPadding: ({left: 16, right: 8, top: 0, bottom: 0})
                    delegate: SwitchDelegate {
                        value: page.themeProps ? page.themeProps.pureBlack === true : false
                        onChanged: function(v) { page.update({pureBlack: v}) }
                    }
                }
                Item { width: 1; height: 16 }

                // Text scale.
                Column {
                    width: parent.width
                    readonly property var textScale: page.themeProps && page.themeProps.textScale ? page.themeProps.textScale : {enable: false, scale: 1}
                    id: scaleBlock
                    ListItem {
                        objectName: "textScaleRow"
                        width: parent.width
                        title: Texts.get("textScale")
                        leading: Component { Icon { name: "text_fields" } }
                        horizontalTitleGap: 12
                        contentPadding: ({left: 16, right: 8, top: 0, bottom: 0})
                        delegate: SwitchDelegate {
                            value: scaleBlock.textScale.enable === true
                            onChanged: function(v) { page.update({textScale: {enable: v, scale: scaleBlock.textScale.scale}}) }
                        }
                    }
                    Item { width: 1; height: 8 }
                    Row {
                        x: 16
                        width: parent.width - 32
                        spacing: 32
                        DisabledMask {
                            id: sliderMask
                            objectName: "sliderMask"
                            disabled: scaleBlock.textScale.enable !== true
                            width: parent.width - 32 - percent.width
                            height: 44
                            ActivateBox {
                                id: sliderBox
                                objectName: "sliderBox"
                                active: scaleBlock.textScale.enable === true
                                anchors.fill: parent
                                Slider {
                                    id: slider
                                    objectName: "scaleSlider"
                                    anchors.fill: parent
                                    padding: 0
                                    from: 0.8
                                    to: 1.4
                                    value: scaleBlock.textScale.scale
                                    Accessible.name: Texts.get("textScale")
                                    onMoved: page.update({textScale: {enable: scaleBlock.textScale.enable, scale: value}})
                                    background: Item {
                                        x: slider.leftPadding
                                        y: slider.topPadding + slider.availableHeight / 2 - 8
                                        width: slider.availableWidth
                                        height: 16
                                        Rectangle {
                                            width: Math.max(0, slider.visualPosition * parent.width - 6)
                                            height: 16
                                            radius: 8
                                            color: page.Theme.colors.primary
                                        }
                                        Rectangle {
                                            x: slider.visualPosition * parent.width + 6
                                            width: Math.max(0, parent.width - x)
                                            height: 16
                                            radius: 8
                                            color: page.Theme.colors.secondaryContainer
                                        }
                                    }
                                    handle: Rectangle {
                                        x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
                                        y: slider.topPadding + slider.availableHeight / 2 - height / 2
                                        width: slider.pressed || slider.activeFocus ? 2 : 4
                                        height: 44
                                        radius: 2
                                        color: page.Theme.colors.primary
                                    }
                                }
                            }
                        }
                        Label {
                            id: percent
                            objectName: "scalePercent"
                            rightPadding: 4
                            anchors.verticalCenter: parent.verticalCenter
                            text: SettingsLogic.textScalePercent(scaleBlock.textScale.scale)
                            font: page.Theme.fonts.titleMedium
                            color: page.Theme.colors.onSurface
                        }
                    }
                }
                Item { width: 1; height: 32 }
            }
        }
    }
}
