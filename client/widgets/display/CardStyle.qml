// The colour tables of CommonCard: background and foreground by type and selection, and
// the border by selection and interaction state (hovered, focused, pressed, tested in that
// order; any of them gives the "active" row). A filled card has no border.
pragma Singleton
import QtQuick

QtObject {
    readonly property var cardTypes: ["plain", "filled"]
    readonly property var chipTypes: ["delete", "action"]
    function cardTypeText(t) { return "CommonCardType." + t }
    function chipTypeText(t) { return "ChipType." + t }

    function alpha(c, a) { return Qt.rgba(c.r, c.g, c.b, a / 255) }

    function background(colors, type, selected) {
        if (type === "filled") return selected ? alpha(colors.secondaryContainer, 204) : colors.surfaceContainerHigh
        return selected ? colors.secondaryContainer : colors.surfaceContainerLow
    }
    function foreground(colors, type, selected) {
        return selected ? colors.onSecondaryContainer : colors.onSurfaceVariant
    }
    // The state that decides the border: "hovered", "focused", "pressed" or "" (none).
    function interaction(hovered, focused, pressed) {
        if (hovered) return "hovered"
        if (focused) return "focused"
        if (pressed) return "pressed"
        return ""
    }
    // null when the card has no border.
    function border(colors, type, selected, state) {
        if (type === "filled") return null
        if (state !== "") return alpha(colors.primary, selected ? 204 : 153)
        return selected ? colors.primary : colors.surfaceContainerHighest
    }
}
