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
        width: preview.implicitWidth
        height: preview.implicitHeight
        Button {
            id: preview
            objectName: "preview"
            highlighted: true
            focusPolicy: Qt.NoFocus
            text: SettingsLogic.hexText(dialog.argb)
        }
    }
    actions: [
        TextAction { objectName: "cancel"; text: Texts.get("cancel"); onClicked: dialog.close(undefined) },
        TextAction { objectName: "confirm"; text: Texts.get("confirm"); onClicked: dialog.close(dialog.argb) }
    ]
}
