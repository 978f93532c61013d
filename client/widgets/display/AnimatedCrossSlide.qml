// Slides between two children and takes the size of the shown one. Going to the second,
// the first slides out to the left while fading linearly and the second slides in from
// the right fading in on ease-out; back reverses both, from wherever the slide is. The
// inactive child stays in the tree (its state is kept) but takes no input or focus, is
// left out of accessibility, and is hidden unless sliding; `ticking` on each holder tells
// its content whether its own animations should run.
import QtQuick
import Zup.Theme

Item {
    id: slide
    // "showFirst" or "showSecond"
    property string crossState: "showFirst"
    property int duration: 250
    property alias first: firstHolder.data
    property alias second: secondHolder.data
    readonly property alias firstHolder: firstHolder
    readonly property alias secondHolder: secondHolder
    // The controller's value: 0 shows the first child, 1 the second.
    property real value: crossState === "showSecond" ? 1 : 0
    readonly property bool sliding: run.running
    readonly property bool secondActive: crossState === "showSecond"
    readonly property real firstAnimation: 1 - value
    readonly property real secondAnimation: Curves.transform("easeOut", value)
    readonly property Item activeHolder: secondActive ? secondHolder : firstHolder

    function crossStateText(s) { return "CrossSlideState." + s }

    clip: true
    implicitWidth: _width
    implicitHeight: _height
    property real _width: activeHolder.implicitWidth
    property real _height: activeHolder.implicitHeight
    Behavior on _width { enabled: slide._ready; NumberAnimation { duration: slide.duration } }
    Behavior on _height { enabled: slide._ready; NumberAnimation { duration: slide.duration } }

    property bool _ready: false
    Component.onCompleted: {
        // Bound once: later state changes run the controller instead of jumping.
        value = value
        _ready = true
    }
    onCrossStateChanged: {
        if (!_ready) return
        var target = crossState === "showSecond" ? 1 : 0
        run.stop()
        run.from = value
        run.to = target
        // The controller keeps its speed: a reversal mid-way takes the time already spent.
        run.duration = Math.max(1, Math.abs(target - value) * duration)
        run.start()
    }
    NumberAnimation { id: run; target: slide; property: "value" }

    SlideHolder {
        id: firstHolder
        active: !slide.secondActive
        opacity: slide.firstAnimation
        x: (slide.firstAnimation - 1) * width
    }
    SlideHolder {
        id: secondHolder
        active: slide.secondActive
        opacity: slide.secondAnimation
        x: (1 - slide.secondAnimation) * width
    }

    component SlideHolder: Item {
        property bool active: false
        readonly property bool ticking: active || slide.sliding
        width: slide.width
        height: active ? slide.height : implicitHeight
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
        z: active ? 1 : 0
        visible: active || slide.sliding
        enabled: active
        Accessible.ignored: !active
        activeFocusOnTab: false
    }
}
