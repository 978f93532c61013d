// The client's push button: the style's button, flat where effects are off (see
// FlatWithoutEffects).
import QtQuick
import QtQuick.Controls
import Zup.Theme

Button {
    id: control
    FlatWithoutEffects { control: control }
}
