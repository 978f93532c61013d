// The menu card of a pop-up: entries are {label, onPressed, icon, subItems}. An entry with
// sub-items opens them in place with a horizontal slide; one without action or sub-items
// is drawn at alpha 77 and disabled. Keys: up and down move between entries, Enter or
// Space chooses, Escape leaves a sub-menu or closes the menu.
import QtQuick
import QtQuick.Controls
import Qt5Compat.GraphicalEffects
import Zup.Theme

Pane {
    id: menu
    property var items: []
    property real minWidth: 200
    property real itemPadding: 16
    property real fontSize: 15
    // Set by the pop-up box: {close()}.
    property var popupHandle: null
    readonly property alias list: list

    padding: 0
    background: Rectangle {
        radius: 14
        color: menu.Theme.colors.surfaceContainer || menu.Theme.colors.surface
        // The raised card's shadow (elevation 12).
        layer.enabled: menu.Theme.effects
        layer.effect: DropShadow { radius: 16; samples: 33; verticalOffset: 6; color: "#55000000"; transparentBorder: true }
    }
    contentItem: PopupMenuItems {
        id: list
        items: menu.items
        minWidth: menu.minWidth
        itemPadding: menu.itemPadding
        fontSize: menu.fontSize
        focus: true
        onCloseRequested: if (menu.popupHandle) menu.popupHandle.close()
    }
    Keys.onEscapePressed: if (menu.popupHandle) menu.popupHandle.close()
}
