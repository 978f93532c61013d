// The common backdrop blur: a Gaussian blur of deviation 5 over a live copy of the window
// content. Nothing is drawn where shader effects are not available.
import QtQuick
import Qt5Compat.GraphicalEffects
import Zup.Theme

Item {
    id: backdrop
    property Item source: null
    Loader {
        anchors.fill: parent
        active: backdrop.source !== null && Theme.effects
        sourceComponent: GaussianBlur {
            source: ShaderEffectSource {
                sourceItem: backdrop.source
                live: true
                hideSource: false
            }
            radius: 15
            samples: 31
            deviation: 5
        }
    }
}
