// Lays a raised control flat where effects are off. The style draws a raised control's
// background (a button, a menu's or a pop-up's card) through a layer whose effect is an
// elevation shadow, a shader effect; the software scene graph draws no shader effect, and
// with it went the whole background: a button's label on nothing, a menu's entries over the
// page. At elevation 0 the style draws the background without the shadow.
import QtQml
import QtQuick.Controls.Material
import Zup.Theme

Binding {
    id: binding
    // The control, a button or a pop-up.
    property QtObject control: null
    target: control ? control.Material : null
    property: "elevation"
    value: 0
    when: control !== null && !Theme.effects
}
