// The colour wheel: a ring of hues around a square of saturation and value, each with a
// thumb. A press or drag on either writes the colour at once into `color` (an object with
// a `value` colour), keeping the alpha it holds. The picker reads the colour once, at
// start. Focusable; it reacts to no keys.
import QtQuick
import Zup.Input
import Zup.Theme

Item {
    id: palette
    // {value: color}: a notifier the caller listens to.
    property var color: null
    readonly property alias control: ctl
    activeFocusOnTab: true
    implicitWidth: 250
    implicitHeight: 250
    Accessible.role: Accessible.ColorChooser
    Accessible.name: Texts.get("palette")

    function _write() {
        if (!color) return
        var current = color.value
        color.value = ctl.colorWithAlpha(current === undefined || current === null ? 1 : current.a)
    }
    Component.onCompleted: if (color && color.value !== undefined) ctl.load(color.value)

    PaletteControl {
        id: ctl
        boxWidth: palette.width
        boxHeight: palette.height
    }
    readonly property real _cx: width / 2
    readonly property real _cy: height / 2

    PaletteShade {
        objectName: "shade"
        anchors.fill: parent
        hue: ctl.hue
        halfSide: ctl.halfSide
    }
    PaletteThumb {
        objectName: "shadeThumb"
        radius: 12
        width: 32; height: 32
        x: palette._cx + (ctl.saturation - 0.5) * ctl.halfSide / 0.5 - width / 2
        y: palette._cy + (0.5 - ctl.value) * ctl.halfSide / 0.5 - height / 2
    }
    PaletteTrack {
        objectName: "track"
        anchors.fill: parent
    }
    PaletteThumb {
        objectName: "trackThumb"
        radius: 14
        width: 36; height: 36
        x: palette._cx + Math.cos(ctl.hue * Math.PI / 180) * ctl.trackRadius - width / 2
        y: palette._cy + Math.sin(ctl.hue * Math.PI / 180) * ctl.trackRadius - height / 2
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        preventStealing: true
        onPressed: function(mouse) { palette.forceActiveFocus(Qt.MouseFocusReason); if (ctl.press(mouse.x, mouse.y)) palette._write() }
        onPositionChanged: function(mouse) { if (ctl.move(mouse.x, mouse.y)) palette._write() }
        onReleased: ctl.release()
        onCanceled: ctl.release()
    }
}
