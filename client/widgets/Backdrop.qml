// The common backdrop blur over a live copy of the window content: a Gaussian blur of
// deviation 5 in the content's pixels, made at half the size in two passes of a shader
// compiled with the build (an effect whose shader is made from text at run time compiles it
// on the UI thread when it first shows). Nothing is drawn where shader effects are off.
import QtQuick
import Zup.Theme

Item {
    id: backdrop
    property Item source: null
    Loader {
        anchors.fill: parent
        active: backdrop.source !== null && Theme.effects
        sourceComponent: Item {
            id: blur
            // Half the size: a quarter of the pixels, and the blur's reach in texels halves.
            readonly property size half: Qt.size(Math.max(1, Math.ceil(width / 2)), Math.max(1, Math.ceil(height / 2)))
            ShaderEffectSource {
                id: content
                anchors.fill: parent
                sourceItem: backdrop.source
                textureSize: blur.half
                live: true
                hideSource: false
                smooth: true
                visible: false
            }
            ShaderEffect {
                id: across
                anchors.fill: parent
                visible: false
                layer.enabled: true
                layer.smooth: true
                layer.textureSize: blur.half
                property var source: content
                property vector2d texel: Qt.vector2d(1 / blur.half.width, 0)
                fragmentShader: "qrc:/qt/qml/Zup/Widgets/shaders/backdrop_blur.frag.qsb"
            }
            ShaderEffect {
                objectName: "backdropBlur"
                anchors.fill: parent
                property var source: across
                property vector2d texel: Qt.vector2d(0, 1 / blur.half.height)
                fragmentShader: "qrc:/qt/qml/Zup/Widgets/shaders/backdrop_blur.frag.qsb"
            }
        }
    }
}
