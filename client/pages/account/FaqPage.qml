// The FAQ: a title bar, a header card with "Contact support" (the support chat's page), and
// nine questions whose answers unfold on a tap, each on its own. The items are read from the
// message tables on every build, so a language switch shows at once.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Zup.Theme
import Zup.Widgets
import Zup.Support

Rectangle {
    id: page
    objectName: "faqPage"
    color: Theme.colors.surface
    signal closeRequested()

    // The nine items in the table's order; Texts.get follows the language.
    readonly property var items: {
        var out = []
        for (var i = 1; i <= 9; ++i) out.push({question: Texts.get("faqQ" + i), answer: Texts.get("faqA" + i)})
        return out
    }
    // The unfolded tiles by index; kept while another page covers this one.
    property var unfolded: ({})
    property alias list: list

    function toggle(index) {
        var next = Object.assign({}, unfolded)
        next[index] = !next[index]
        unfolded = next
    }
    function host() {
        for (var p = page.parent; p; p = p.parent) {
            if (typeof p.push === "function" && typeof p.showCommonDialog === "function") return p
        }
        return null
    }
    function openSupport() {
        var root = host()
        if (root) root.push(supportComponent)
        else if (page.StackView.view) page.StackView.view.push(supportComponent)
    }
    function close() {
        var nav = page.StackView.view
        if (nav && nav.depth > 1) nav.pop()
        else page.closeRequested()
    }

    Component { id: supportComponent; SupportChatPage {} }

    Item {
        id: bar
        width: parent.width
        height: 64
        IconButton {
            objectName: "backButton"
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            label: Texts.get("back")
            iconName: "arrow_back"
            onClicked: page.close()
        }
        Label {
            x: 64
            anchors.verticalCenter: parent.verticalCenter
            text: Texts.get("faqTitle")
            font: Theme.fonts.titleLarge
            color: Theme.colors.onSurface
        }
    }

    ListView {
        id: list
        objectName: "faqList"
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        clip: true
        spacing: 12
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: CommonScrollBar {}
        readonly property real cardWidth: Math.min(width - 32, 720)
        header: Item {
            width: list.width
            height: headerCard.height + 12
            Rectangle {
                id: headerCard
                objectName: "faqHeader"
                x: (list.width - width) / 2
                width: list.cardWidth
                height: headerColumn.implicitHeight + 40
                radius: 16
                color: Theme.colors.primaryContainer
                Column {
                    id: headerColumn
                    x: 20
                    y: 20
                    width: parent.width - 40
                    spacing: 8
                    Label {
                        width: parent.width
                        text: Texts.get("faqTitle")
                        font.family: Theme.fonts.titleLarge.family
                        font.pixelSize: Theme.fonts.titleLarge.pixelSize
                        font.bold: true
                        color: Theme.colors.onPrimaryContainer
                    }
                    Label {
                        width: parent.width
                        text: Texts.get("faqIntro")
                        wrapMode: Text.Wrap
                        font: Theme.fonts.bodyMedium
                        color: Theme.colors.onPrimaryContainer
                    }
                    Item { width: 1; height: 4 }
                    CommonButton {
                        font.capitalization: Font.MixedCase
                        id: contact
                        objectName: "contactSupport"
                        highlighted: true
                        Material.background: Theme.colors.primary
                        Material.foreground: Theme.colors.onPrimary
                        contentItem: Row {
                            spacing: 8
                            Icon { name: "chat"; size: 18; color: Theme.colors.onPrimary; anchors.verticalCenter: parent.verticalCenter }
                            Label {
                                text: Texts.get("supportContact")
                                font: Theme.fonts.labelLarge
                                color: Theme.colors.onPrimary
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                        onClicked: page.openSupport()
                    }
                }
            }
        }
        model: page.items.length
        delegate: Rectangle {
            id: tile
            objectName: "faqTile" + index
            required property int index
            readonly property var item: page.items[index]
            readonly property bool open: !!page.unfolded[index]
            x: (list.width - width) / 2
            width: list.cardWidth
            height: tileColumn.height
            radius: 12
            color: Theme.colors.surfaceContainerLow
            clip: true
            Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
            Column {
                id: tileColumn
                width: parent.width
                ItemDelegate {
                    objectName: "faqQuestion" + tile.index
                    width: parent.width
                    height: Math.max(56, question.implicitHeight + 24)
                    onClicked: page.toggle(tile.index)
                    contentItem: Item {}
                    background: Rectangle {
                        radius: 12
                        color: parent.pressed ? Theme.withAlpha(Theme.colors.onSurface, 31) : "transparent"
                    }
                    Label {
                        id: question
                        objectName: "questionText"
                        x: 16
                        width: parent.width - 64
                        anchors.verticalCenter: parent.verticalCenter
                        text: tile.item.question
                        wrapMode: Text.Wrap
                        font: Theme.fonts.titleSmall
                        color: Theme.colors.onSurface
                    }
                    Icon {
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        name: "expand_more"
                        rotation: tile.open ? 180 : 0
                        Behavior on rotation { NumberAnimation { duration: 200 } }
                    }
                }
                Label {
                    objectName: "answerText"
                    visible: tile.open
                    x: 16
                    width: parent.width - 32
                    bottomPadding: 16
                    text: tile.item.answer
                    wrapMode: Text.Wrap
                    font: Theme.fonts.bodyMedium
                    color: Theme.colors.onSurfaceVariant
                }
            }
        }
        footer: Item { width: 1; height: 24 }
    }
}
