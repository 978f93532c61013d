// Draws its content in grey (luminance plus 30/255, alpha kept) while `disabled`. The
// content always sits in the same container, drawn through the baked shader as the
// container's layer effect, so toggling keeps its state and focus. The software scene
// graph draws no shader effects: the content is then shown at reduced opacity instead.
import QtQuick
import Zup.Theme

Item {
    id: mask
    property bool disabled: false
    default property alias content: container.data
    readonly property alias container: container
    implicitWidth: container.childrenRect.width
    implicitHeight: container.childrenRect.height
    Item {
        id: container
        anchors.fill: parent
        layer.enabled: mask.disabled && Theme.effects
        layer.effect: ShaderEffect {
            fragmentShader: "qrc:/qt/qml/Zup/Display/shaders/disabled_mask.frag.qsb"
        }
        opacity: mask.disabled && !Theme.effects ? 0.5 : 1
    }
}
