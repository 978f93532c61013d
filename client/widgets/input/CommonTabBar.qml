// The sliding segmented control: equal segments, one per entry, and a thumb under the
// selected one that glides on a spring. A tap reports another segment, a drag that starts
// on the thumb carries it along; the caller sets `groupValue` to what was reported and the
// thumb follows. The thumb is one painted item that repaints on each frame of a move. The
// bar takes focus: Left and Right report the neighbouring enabled value as a tap would.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Input

Item {
    id: bar
    // [{value, text}] in order (left to right in a left-to-right layout).
    property var entries: []
    property var disabledValues: []
    property var groupValue
    property color thumbColor: Theme.colors.surface
    // {left, top, right, bottom}
    property var padding: ({left: 8, top: 0, right: 8, bottom: 0})
    readonly property bool rightToLeft: LayoutMirroring.enabled || Qt.application.layoutDirection === Qt.RightToLeft
    readonly property alias control: ctl
    readonly property int count: entries.length
    signal valueChanged(var value)

    readonly property var _keys: entries.map(function(e) { return e.value })
    // The widest label at the highlighted weight, so a segment never changes width.
    readonly property real _natural: measures.implicitWidth
    readonly property real _naturalHeight: lineProbe.implicitHeight
    readonly property real _padH: padding.left + padding.right
    // The width shared out; unsized, the bar takes its natural width (widest label + 20).
    readonly property real segmentWidth: count === 0 ? 0 : Math.max(0, (bar.width - _padH - (count - 1)) / count)
    readonly property real segmentHeight: Math.max(28, _naturalHeight)

    implicitWidth: count * (_natural + 20) + Math.max(0, count - 1) + _padH
    implicitHeight: segmentHeight + padding.top + padding.bottom
    activeFocusOnTab: true
    Accessible.role: Accessible.PageTabList
    Keys.onLeftPressed: ctl.stepKey(-1)
    Keys.onRightPressed: ctl.stepKey(1)

    Column {
        id: measures
        visible: false
        Repeater {
            model: bar.entries.length
            Text {
                required property int index
                text: bar.entries[index].text
                font.family: bar.Theme.fonts.labelLarge.family
                font.pixelSize: 13
                font.weight: 600
            }
        }
    }
    Text { id: lineProbe; visible: false; text: "Ag"; font.pixelSize: 13; font.weight: 600 }

    Rectangle {
        id: outline
        anchors.fill: parent
        radius: 9
        color: "transparent"
        clip: true
        antialiasing: true
        border.width: bar.activeFocus ? 2 : 0
        border.color: bar.Theme.colors.secondary

        TabBarControl {
            id: ctl
            objectName: "thumb"
            x: bar.padding.left - 2
            y: bar.padding.top - 2
            width: bar.count * bar.segmentWidth + Math.max(0, bar.count - 1) + 4
            height: bar.segmentHeight + 4
            keys: bar._keys
            disabledKeys: bar.disabledValues
            groupValue: bar.groupValue
            rightToLeft: bar.rightToLeft
            thumbColor: bar.thumbColor
            segmentWidth: bar.segmentWidth
            segmentHeight: bar.segmentHeight
            onValueChanged: function(value) { bar.valueChanged(value) }
            FrameAnimation {
                running: ctl.animating
                onTriggered: ctl.advance(frameTime)
            }
        }

        Item {
            id: segments
            x: bar.padding.left
            y: bar.padding.top
            width: ctl.width - 4
            height: bar.segmentHeight
            Repeater {
                model: bar.count
                Item {
                    id: segment
                    objectName: "segment"
                    required property int index
                    readonly property int keyIndex: ctl.keyIndexAt(index)
                    readonly property var entry: bar.entries[keyIndex]
                    readonly property var value: entry ? entry.value : undefined
                    readonly property bool highlighted: ctl.highlighted === value
                    readonly property bool pressed: ctl.pressed === value
                    readonly property bool enabled_: !ctl.isDisabled(value) && bar.disabledValues !== null
                    readonly property bool selected: bar.groupValue === value
                    x: index * (bar.segmentWidth + 1)
                    width: bar.segmentWidth
                    height: bar.segmentHeight
                    Accessible.role: Accessible.PageTab
                    Accessible.name: entry ? entry.text : ""
                    Accessible.selectable: true
                    Accessible.selected: selected
                    Accessible.checkable: true
                    Accessible.checked: selected
                    Accessible.onPressAction: ctl.accessibilityTap(value)
                    Item {
                        anchors.fill: parent
                        // The press scale of the thumb's own segment, about its outer edge.
                        transformOrigin: keyIndex === 0 && bar.count > 1 ? (bar.rightToLeft ? Item.Right : Item.Left)
                                       : keyIndex === bar.count - 1 && bar.count > 1 ? (bar.rightToLeft ? Item.Left : Item.Right)
                                       : bar.count === 1 ? Item.Left : Item.Center
                        scale: { ctl.thumbScale; return ctl.segmentScale(segment.keyIndex) }
                        opacity: segment.pressed && !segment.highlighted && segment.enabled_ ? 0.2 : 1
                        Behavior on opacity { NumberAnimation { duration: 470; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.25, 0.1, 0.25, 1, 1, 1] } }
                        Text {
                            id: label
                            anchors.centerIn: parent
                            width: Math.min(implicitWidth, parent.width)
                            elide: Text.ElideRight
                            text: segment.entry ? segment.entry.text : ""
                            font.family: bar.Theme.fonts.labelLarge.family
                            font.pixelSize: 13
                            font.weight: segment.highlighted ? 600 : 500
                            color: segment.enabled_ ? bar.Theme.colors.onSurface : "#737A7A7A"
                            Behavior on color { ColorAnimation { duration: 200; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.25, 0.1, 0.25, 1, 1, 1] } }
                        }
                    }
                }
            }
        }
        MouseArea {
            anchors.fill: segments
            preventStealing: true
            onPressed: function(mouse) { bar.forceActiveFocus(Qt.MouseFocusReason); ctl.pointerDown(mouse.x) }
            onPositionChanged: function(mouse) { ctl.pointerMove(mouse.x, mouse.y) }
            onReleased: function(mouse) { ctl.pointerUp(mouse.x) }
            onCanceled: ctl.pointerCancel()
        }
    }
}
