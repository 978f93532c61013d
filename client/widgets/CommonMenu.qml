// The client's drop-down menu: the style's menu, its card flat where effects are off (see
// FlatWithoutEffects).
import QtQuick
import QtQuick.Controls
import Zup.Theme

Menu {
    id: control
    FlatWithoutEffects { control: control }
}
