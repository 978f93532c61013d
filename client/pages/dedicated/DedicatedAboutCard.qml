// The last card of the dedicated tab: "About dedicated nodes", unfolding its facts (the fee
// and IP-change facts from the catalog). Folded or unfolded as last left (a stored
// preference, unless the user toggles before it is read); the arrow turns and the facts
// grow in over 200 ms.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

Rectangle {
    id: card
    objectName: "dedicated-about-card"
    // Each {icon, text} (DedicatedTabModel.aboutFacts).
    property var facts: []
    readonly property bool expanded: aboutState.expanded
    readonly property alias body: factsBox
    readonly property alias arrow: arrowIcon
    readonly property alias rows: factRows
    radius: 16
    color: Theme.colors.surfaceContainerLow
    border.width: 1
    border.color: Theme.colors.outlineVariant
    implicitHeight: heading.height + factsBox.height
    clip: true

    DedicatedAboutState { id: aboutState }

    AbstractButton {
        id: heading
        objectName: "dedicated-about-toggle"
        width: parent.width
        height: Math.max(56, headingRow.implicitHeight + 16)
        Accessible.role: Accessible.Button
        Accessible.name: titleLabel.text
        onClicked: aboutState.toggle()
        background: Item {}
        contentItem: RowLayout {
            id: headingRow
            spacing: 12
            Item { width: 4 }
            Icon { name: "info_outline"; size: 22; color: Theme.colors.primary }
            Label {
                id: titleLabel
                Layout.fillWidth: true
                text: Texts.get("dedicatedAboutTitle")
                wrapMode: Text.Wrap
                font: DedicatedTones.weighted(Theme.fonts.titleSmall, Font.Bold)
                color: Theme.colors.onSurface
            }
            Icon {
                id: arrowIcon
                name: "expand_more"
                size: 24
                rotation: card.expanded ? 180 : 0
                Behavior on rotation { NumberAnimation { duration: 200 } }
            }
            Item { width: 4 }
        }
    }
    Item {
        id: factsBox
        objectName: "dedicated-about-facts"
        y: heading.height
        width: parent.width
        height: card.expanded ? factsColumn.implicitHeight + 16 : 0
        clip: true
        Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
        Column {
            id: factsColumn
            x: 16
            width: parent.width - 32
            spacing: 12
            Repeater {
                id: factRows
                model: card.facts
                delegate: RowLayout {
                    required property var modelData
                    objectName: "dedicated-about-fact"
                    readonly property string text: modelData.text
                    width: factsColumn.width
                    spacing: 12
                    Icon { Layout.alignment: Qt.AlignTop; name: modelData.icon; size: 20; color: Theme.colors.primary }
                    Label {
                        Layout.fillWidth: true
                        text: modelData.text
                        wrapMode: Text.Wrap
                        font: Theme.fonts.bodyMedium
                        color: Theme.colors.onSurfaceVariant
                    }
                }
            }
        }
    }
}
