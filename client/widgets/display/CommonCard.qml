// The outlined or filled tile of dashboard widgets, proxy cards and selectable settings.
// Without `pressAction` it is disabled. Focusable; Enter and Space press it. The selected
// overlay exists only while selected, laid over the whole card including the header. The
// header and the enter animation are made only when asked for, and `clipContent: false`
// suits content that stays inside the card by itself: every clip splits the scene's draw
// batches, which a grid of many cards pays for in each frame.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

AbstractButton {
    id: card
    // "plain" or "filled"
    property string type: "plain"
    property bool isSelected: false
    // The tap action (`onPressed`; the name is taken by the button's pressed signal).
    property var pressAction: null
    property Component selectedOverlay: null
    // {label, iconData} or null
    property var info: null
    property var radius: null
    property bool enterAnimated: false
    property bool clipContent: true
    default property alias content: body.data
    readonly property real cornerRadius: (radius === null || radius === undefined) ? 14 : radius
    readonly property string interaction: CardStyle.interaction(hovered, activeFocus, down)
    readonly property color backgroundColor: CardStyle.background(Theme.colors, type, isSelected)
    readonly property color foregroundColor: CardStyle.foreground(Theme.colors, type, isSelected)
    readonly property var borderColor: CardStyle.border(Theme.colors, type, isSelected, interaction)
    readonly property Item overlayItem: overlayLoader.item

    enabled: pressAction !== null && pressAction !== undefined
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    padding: 0
    text: info ? info.label : ""
    Accessible.name: text
    readonly property bool hasHeader: info !== null && info !== undefined
    implicitWidth: Math.max(body.implicitWidth, header.item ? header.item.implicitWidth : 0)
    implicitHeight: body.y + body.implicitHeight
    onClicked: if (pressAction) pressAction()
    Keys.onReturnPressed: if (pressAction) pressAction()
    Keys.onEnterPressed: if (pressAction) pressAction()

    // Played once when the card first shows, when asked.
    property real _enter: enterAnimated ? 0 : 1
    Component {
        id: enterAnimation
        NumberAnimation {
            target: card; property: "_enter"; from: 0; to: 1; duration: 300
            easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
            onFinished: { card._enterRunning = null; destroy() }
        }
    }
    property var _enterRunning: null
    function _playEnter() {
        if (!enterAnimated || _enterRunning) return
        _enterRunning = enterAnimation.createObject(card)
        _enterRunning.start()
    }
    onEnterAnimatedChanged: _playEnter()
    Component.onCompleted: _playEnter()
    opacity: _enter >= 0.3 ? 1 : _enter / 0.3
    scale: _enter >= 1 ? 1 : 0.7 + 0.3 * Curves.transform("decelerate", _enter)

    background: Rectangle {
        radius: card.cornerRadius
        color: card.backgroundColor
        border.width: card.borderColor === null ? 0 : 1
        border.color: card.borderColor === null ? "transparent" : card.borderColor
        antialiasing: true
    }
    contentItem: Item {
        clip: card.clipContent
        Loader {
            id: header
            active: card.hasHeader
            width: parent.width
            sourceComponent: InfoHeader {
                info: card.info
                bottomInset: 0
            }
        }
        Item {
            id: body
            y: header.item ? header.height : 0
            width: parent.width
            height: parent.height - y
            // The content's own size (its first child), which the card takes when unsized.
            implicitWidth: children.length > 0 ? children[0].implicitWidth : 0
            implicitHeight: children.length > 0 ? children[0].implicitHeight : 0
        }
        Loader {
            id: overlayLoader
            anchors.fill: parent
            active: card.isSelected && card.selectedOverlay !== null
            sourceComponent: card.selectedOverlay
        }
    }
}
