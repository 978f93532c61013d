// The set-up's progress as four equal segments: full before the stage, half at it, empty
// after it. One accessibility node: the short stage text with "2/4" for the second stage.
import QtQuick
import Zup.Theme

Item {
    id: bar
    // 0 preparing, 1 creating, 2 installing, 3 verifying
    property int stage: 0
    property string label: ""
    readonly property string value: (stage + 1) + "/4"
    implicitHeight: 6
    Accessible.role: Accessible.ProgressBar
    Accessible.name: label
    Accessible.description: value

    Row {
        anchors.fill: parent
        spacing: 4
        Repeater {
            model: 4
            delegate: Rectangle {
                required property int index
                objectName: "dedicated-stage-segment"
                // 1 full, 0.5 half, 0 empty
                readonly property real fill: index < bar.stage ? 1 : index === bar.stage ? 0.5 : 0
                width: (bar.width - 12) / 4
                height: bar.height
                radius: height / 2
                color: Theme.colors.surfaceContainerHighest
                Rectangle {
                    width: parent.width * parent.fill
                    height: parent.height
                    radius: height / 2
                    color: Theme.colors.primary
                }
            }
        }
    }
}
