// The client's push button: the style's button, flat where effects are off (see
// FlatWithoutEffects). A raised highlighted button writes its label in the scheme's colour for
// text on the primary colour: the style's own choice is white in either scheme, which the dark
// scheme's light primary colour leaves hard to read.
import QtQuick
import QtQuick.Controls
import Zup.Theme

Button {
    id: control
    FlatWithoutEffects { control: control }
    Binding {
        // Only the style's own label: a content of the button's own colours itself.
        target: control.contentItem && control.contentItem.hasOwnProperty("color") ? control.contentItem : null
        property: "color"
        value: control.Theme.colors.onPrimary
        when: control.highlighted && !control.flat && control.enabled
    }
}
