// Lays a raised control flat where effects are off. The style draws a raised control's
// background (a button, a menu's or a pop-up's card) through a layer whose effect is an
// elevation shadow, a shader effect; the software scene graph draws no shader effect, and
// with it went the whole background: a button's label on nothing, a menu's entries over the
// page. At elevation 0 the style draws the background without the shadow, except for a
// button given a background colour of its own (Material.background): the style keeps that
// one's layer whatever the elevation, so the layer itself is turned off too.
import QtQml
import QtQuick.Controls.Material
import Zup.Theme

QtObject {
    id: flat
    // The control, a button or a pop-up.
    property QtObject control: null
    readonly property bool off: control !== null && !Theme.effects
    property list<QtObject> bindings: [
        Binding {
            target: flat.control ? flat.control.Material : null
            property: "elevation"
            value: 0
            when: flat.off
        },
        Binding {
            target: flat.control && flat.control.background ? flat.control.background : null
            property: "layer.enabled"
            value: false
            when: flat.off
        }
    ]
}
