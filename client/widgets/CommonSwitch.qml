// The client's switch. The style draws the handle through a layer with an elevation shader
// effect, and where effects are off (the software scene graph draws no shader effect) the
// handle would not be drawn at all: there it is drawn flat.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme

Switch {
    id: control
    Binding {
        target: control.indicator ? control.indicator.Material : null
        property: "elevation"
        value: control.Theme.effects ? 1 : 0
    }
}
