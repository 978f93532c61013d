// Picks a colour on the wheel; Confirm closes with its 32-bit ARGB value, Cancel without a
// result. The pick starts from opaque black, so every colour it returns is opaque.
import QtQuick
import Zup.Settings
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input

CommonDialog {
    id: dialog
    title: Texts.get("palette")
    readonly property QtObject picked: QtObject { property color value: SettingsLogic.toColor(SettingsLogic.paletteStartColor) }
    readonly property double argb: SettingsLogic.toArgb(picked.value)
    readonly property alias palette: wheel

    Item { width: 1; height: 8 }
    Palette {
        id: wheel
        objectName: "palette"
        anchors.horizontalCenter: parent.horizontalCenter
        width: 250
        height: 250
        color: dialog.picked
    }
    Item { width: 1; height: 24 }
    PrimaryColorBox {
        anchors.horizontalCenter: parent.horizontalCenter
        primaryColor: dialog.picked.value
        ignoreConfig: true
        width: preview.width
        height: preview.height
        // A filled button of the picked colour's scheme; pressing it does nothing.
        Rectangle {
            id: preview
            objectName: "preview"
            readonly property string text: SettingsLogic.hexText(dialog.argb)
            width: previewLabel.implicitWidth + 48
            height: 40
            radius: 20
            color: previewLabel.Theme.colors.primary
            Label {
                id: previewLabel
                anchors.centerIn: parent
                text: preview.text
                font: Theme.fonts.labelLarge
                color: Theme.colors.onPrimary
            }
        }
    }
    actions: [
        TextAction { objectName: "cancel"; text: Texts.get("cancel"); onClicked: dialog.close(undefined) },
        TextAction { objectName: "confirm"; text: Texts.get("confirm"); onClicked: dialog.close(dialog.argb) }
    ]
}
