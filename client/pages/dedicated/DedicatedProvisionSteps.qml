// The set-up's four steps as a list: done ones with a check, the current one as a ring with
// a dot (tertiary while slow), the rest as rings; the long step's hint under the installing
// step while it runs. One accessibility node: the current step's text and "2/4".
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

Column {
    id: steps
    property int stage: 0
    property bool slow: false
    // The long texts of the four stages, in order.
    property var labels: []
    property string installingHint: ""
    readonly property string value: (stage + 1) + "/4"
    Accessible.role: Accessible.List
    Accessible.name: labels.length > stage ? labels[stage] : ""
    Accessible.description: value

    function stepState(i) { return i < stage ? "done" : i === stage ? "current" : "todo" }

    Repeater {
        model: 4
        delegate: Item {
            id: row
            required property int index
            objectName: "dedicated-step-" + index
            readonly property string stepState: steps.stepState(index)
            readonly property bool first: index === 0
            readonly property bool last: index === 3
            readonly property bool lineAboveDone: index <= steps.stage
            readonly property bool lineBelowDone: index < steps.stage
            readonly property string hint: index === 2 && stepState === "current" ? steps.installingHint : ""
            readonly property color accent: steps.slow ? Theme.colors.tertiary : Theme.colors.primary
            width: steps.width
            implicitHeight: Math.max(44, texts.implicitHeight + 12)
            height: implicitHeight
            Accessible.ignored: true

            Rectangle {
                x: 11; width: 2; y: 0; height: 10
                visible: !row.first
                color: row.lineAboveDone ? Theme.colors.primary : Theme.colors.outlineVariant
            }
            Rectangle {
                id: marker
                objectName: "dedicated-step-marker"
                x: 2; y: 10; width: 20; height: 20; radius: 10
                color: row.stepState === "done" ? Theme.colors.primary : "transparent"
                border.width: row.stepState === "done" ? 0 : 2
                border.color: row.stepState === "current" ? row.accent : Theme.colors.outlineVariant
                Icon {
                    anchors.centerIn: parent
                    visible: row.stepState === "done"
                    name: "check"
                    size: 14
                    color: Theme.colors.onPrimary
                }
                Rectangle {
                    anchors.centerIn: parent
                    visible: row.stepState === "current"
                    width: 8; height: 8; radius: 4
                    color: row.accent
                }
            }
            Rectangle {
                x: 11; width: 2; y: 30; height: row.height - 30
                visible: !row.last
                color: row.lineBelowDone ? Theme.colors.primary : Theme.colors.outlineVariant
            }
            Column {
                id: texts
                x: 36; y: 10
                width: row.width - x
                spacing: 2
                Label {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: steps.labels.length > row.index ? steps.labels[row.index] : ""
                    font: row.stepState === "current" ? DedicatedTones.weighted(Theme.fonts.bodyMedium, Font.Bold)
                                                      : Theme.fonts.bodyMedium
                    color: row.stepState === "todo" ? Theme.colors.onSurfaceVariant : Theme.colors.onSurface
                }
                Label {
                    width: parent.width
                    visible: row.hint !== ""
                    wrapMode: Text.Wrap
                    text: row.hint
                    font: Theme.fonts.bodySmall
                    color: Theme.colors.onSurfaceVariant
                }
            }
        }
    }
}
