// One member of a group: its name, its type or description, and its last delay. A tap
// switches the group to it; a tap on the delay tests it alone. The parent gives the height
// (`ProxiesModel.itemHeight` of the card type); the content is laid out to fit it.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display

CommonCard {
    id: card
    property var model: null
    property string groupName
    property string groupType: "Selector"
    property string testUrl
    property string cardType: "expand"
    property string proxyName
    property string proxyType
    property string desc
    // Milliseconds, 0 while a test runs, negative for a failure, undefined when never tested.
    property var delay: undefined
    property bool selected: false
    property bool pinned: false
    // An item of the view under all cards that draws this card's face (background and
    // border) at (faceX, faceY) of that item instead of the card itself: the faces of a
    // whole grid then come in one draw batch and the texts above them in a few, where a
    // face under each card's texts splits every text into a batch of its own.
    property Item faceLayer: null
    property real faceX: 0
    property real faceY: 0
    // False while the card's row is not where the view will show it.
    property bool faceShown: true

    readonly property real lineM: Theme.measure.bodyMediumHeight
    readonly property real lineS: Theme.measure.bodySmallHeight
    readonly property real lineL: Theme.measure.labelSmallHeight
    readonly property bool computed: groupType === "URLTest" || groupType === "Fallback"
    readonly property bool isExpand: cardType === "expand"
    readonly property string delayFace: delay === undefined || delay === null ? "untested"
                                      : delay === 0 ? "testing" : delay < 0 ? "failed"
                                      : delay < 600 ? "fast" : "slow"
    readonly property color delayColor: delayFace === "failed" ? (Theme.dark ? "#ef5350" : "#d32f2f")
                                      : delayFace === "fast" ? (Theme.dark ? "#66bb6a" : "#2e7d32")
                                      : "#c57f0a"
    readonly property real nameHeight: cardType === "min" ? lineM : 2 * lineM
    readonly property real blockHeight: nameHeight + 8 + (isExpand ? lineS + 6 + lineL : lineS)

    type: "plain"
    background.visible: faceLayer === null
    // The content is laid out to fit the card's given height.
    clipContent: false
    isSelected: selected
    pressAction: function() { if (card.model) card.model.changeProxy(card.groupName, card.proxyName) }
    text: proxyName
    Accessible.name: proxyName

    function testDelay() { if (model) model.testProxy(groupName, proxyName) }
    // Printable ASCII without runs of spaces has no emoji and lays out the same as plain
    // text, which skips the emoji scan and the styled-text parse.
    function plainText(s) { return /^[\x20-\x7e]*$/.test(s) && s.indexOf("  ") < 0 }

    Item {
        implicitHeight: card.height
        implicitWidth: card.width
        // The lines placed by hand in one centred box: a Column with spacer items per card
        // costs more than the arithmetic when a grid recycles its rows while scrolling.
        // The texts are drawn from the native glyph cache: a software renderer fills the
        // distance-field glyphs' quads at about three times the cost, for the same letters.
        Item {
            id: lines
            x: 12
            width: parent.width - 24
            height: card.blockHeight
            anchors.verticalCenter: parent.verticalCenter
            Text {
                objectName: "proxyName"
                readonly property bool plain: card.plainText(card.proxyName)
                width: parent.width
                textFormat: plain ? Text.PlainText : Text.StyledText
                text: plain ? card.proxyName : Emoji.styledText(card.proxyName, "Twemoji")
                maximumLineCount: card.cardType === "min" ? 1 : 2
                wrapMode: card.cardType === "min" ? Text.NoWrap : Text.Wrap
                elide: Text.ElideRight
                font: card.Theme.fonts.bodyMedium
                color: card.foregroundColor
                renderType: Text.NativeRendering
            }
            // expand: the description, then the delay on its own line.
            Text {
                objectName: "proxyDesc"
                readonly property bool plain: card.plainText(card.desc)
                visible: card.isExpand
                y: card.nameHeight + 8
                width: parent.width
                textFormat: plain ? Text.PlainText : Text.StyledText
                text: !card.isExpand ? "" : plain ? card.desc : Emoji.styledText(card.desc, "Twemoji")
                maximumLineCount: 1
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                font: card.Theme.fonts.bodySmall
                color: card.Theme.withAlpha(card.Theme.colors.onSurface, 204)
                renderType: Text.NativeRendering
            }
            Item {
                id: lineRow
                y: card.nameHeight + 8 + (card.isExpand ? card.lineS + 6 : 0)
                width: parent.width
                height: card.isExpand ? card.lineL : card.lineS
                Text {
                    id: typeText
                    objectName: "proxyType"
                    visible: !card.isExpand
                    anchors.left: parent.left
                    anchors.right: delayBox.left
                    anchors.rightMargin: 4
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.proxyType
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font: card.Theme.fonts.bodySmall
                    color: card.Theme.withAlpha(card.Theme.colors.onSurface, 204)
                    renderType: Text.NativeRendering
                    // The whole type in a tooltip on a long press, made only when it is cut.
                    TapHandler { enabled: typeText.truncated; onLongPressed: typeTip.active = true }
                    Loader {
                        id: typeTip
                        active: false
                        sourceComponent: ToolTip {
                            parent: typeText
                            visible: true
                            text: card.proxyType
                            timeout: 1500
                            y: -implicitHeight - 4
                            onClosed: typeTip.active = false
                        }
                    }
                }
                Item {
                    id: delayBox
                    objectName: "delay"
                    height: card.lineL
                    width: card.isExpand ? parent.width : Math.min(parent.width * 0.6, delayItem.width)
                    anchors.right: card.isExpand ? undefined : parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    readonly property string face: card.delayFace
                    Item {
                        id: delayItem
                        height: parent.height
                        width: card.delayFace === "untested" || card.delayFace === "testing" ? card.lineL
                             : Math.min(delayText.implicitWidth, card.width - 24)
                        anchors.left: card.isExpand ? parent.left : undefined
                        anchors.right: card.isExpand ? undefined : parent.right
                        opacity: 1
                        AbstractButton {
                            objectName: "testButton"
                            visible: card.delayFace === "untested"
                            anchors.fill: parent
                            padding: 0
                            focusPolicy: Qt.StrongFocus
                            Accessible.role: Accessible.Button
                            Accessible.name: Texts.get("delay")
                            contentItem: Icon { name: "bolt"; size: card.lineL; color: card.Theme.colors.primary; renderType: Text.NativeRendering }
                            background: null
                            onClicked: card.testDelay()
                        }
                        Loader {
                            objectName: "testing"
                            visible: card.delayFace === "testing"
                            active: visible
                            anchors.fill: parent
                            sourceComponent: BusyIndicator { running: true; padding: 0 }
                        }
                        Text {
                            id: delayText
                            objectName: "delayText"
                            visible: card.delayFace !== "untested" && card.delayFace !== "testing"
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width
                            elide: Text.ElideRight
                            text: card.delayFace === "failed" ? Texts.get("delayTimeout") : (visible ? card.delay + " ms" : "")
                            font: card.Theme.fonts.labelSmall
                            color: card.delayColor
                            renderType: Text.NativeRendering
                            TapHandler { onTapped: card.testDelay() }
                        }
                    }
                }
            }
        }
        // The member the user pinned in a group whose member the engine chooses.
        Rectangle {
            objectName: "pinnedMark"
            visible: card.computed && card.pinned
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 8
            width: 24
            height: width
            radius: width / 2
            color: card.Theme.colors.secondaryContainer
            Loader {
                active: parent.visible
                anchors.centerIn: parent
                width: 16
                height: 16
                sourceComponent: SelectIcon {}
            }
        }
    }
    Rectangle {
        objectName: "cardFace"
        parent: card.faceLayer
        visible: card.faceLayer !== null && card.visible && card.faceShown
        x: card.faceX
        y: card.faceY
        width: card.width
        height: card.height
        radius: card.cornerRadius
        color: card.backgroundColor
        border.width: card.borderColor === null ? 0 : 1
        border.color: card.borderColor === null ? "transparent" : card.borderColor
        antialiasing: true
    }
}
