// A group's header in the list body: icon, name, type and selected member; on an unfolded
// group a locate and a test button; the fold button. A press anywhere folds or unfolds.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Proxies

CommonCard {
    id: header
    property ProxiesModel model: null
    property string groupName
    property string groupType
    property string groupIcon
    property string selectedName
    property bool expanded: false
    property string iconStyle: model ? model.iconStyle : "standard"
    property bool testing: false
    signal toggle(string name)
    signal locate(string name)

    type: "filled"
    // The content is laid out to fit the header's given height.
    clipContent: false
    radius: Theme.ap(18)
    isSelected: false
    pressAction: function() { header.toggle(header.groupName) }
    text: groupName
    Accessible.name: groupName

    function delayTest() {
        if (testing || !model) return
        if (!model.delayTestGroup(groupName)) return
        testing = true
    }
    Connections {
        target: header.model
        function onDelayTestFinished(name) { if (name === header.groupName) header.testing = false }
    }
    onGroupNameChanged: testing = model ? model.isTesting(groupName) : false

    Item {
        implicitWidth: header.width
        implicitHeight: header.height
        Item {
            id: iconBox
            x: 16
            y: 12
            height: parent.height - 24
            width: header.iconStyle === "none" ? 0 : height
            visible: header.iconStyle !== "none"
            Rectangle {
                anchors.fill: parent
                visible: header.iconStyle === "standard"
                radius: 12
                color: header.Theme.colors.secondaryContainer
                clip: true
                CommonTargetIcon {
                    anchors.centerIn: parent
                    src: header.groupIcon
                    size: Math.max(1, iconBox.height - header.Theme.ap(12))
                }
            }
            CommonTargetIcon {
                anchors.centerIn: parent
                visible: header.iconStyle === "icon"
                src: header.groupIcon
                size: Math.max(1, iconBox.height - 8)
            }
        }
        Column {
            anchors.left: iconBox.right
            anchors.leftMargin: header.iconStyle === "none" ? 0 : 16
            anchors.right: buttons.left
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            EmojiText {
                objectName: "groupName"
                width: parent.width
                plainText: header.groupName
                maxLines: 1
                elide: Text.ElideRight
                font: header.Theme.fonts.titleMedium
                color: header.foregroundColor
            }
            Text {
                objectName: "groupSubtitle"
                width: parent.width
                text: header.groupType + (header.selectedName !== "" ? " · " + header.selectedName : "")
                elide: Text.ElideRight
                maximumLineCount: 1
                font: header.Theme.fonts.labelMedium
                color: header.Theme.withAlpha(header.foregroundColor, 204)
            }
        }
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0
            CompactIconButton {
                objectName: "locateButton"
                visible: header.expanded
                label: Texts.get("locate")
                iconName: "adjust"
                iconSize: 19
                onClicked: header.locate(header.groupName)
            }
            Item { visible: header.expanded; width: 2; height: 1 }
            CompactIconButton {
                objectName: "groupTestButton"
                visible: header.expanded
                label: Texts.get("delay")
                iconName: "network_ping"
                iconSize: 20
                enabled: !header.testing
                onClicked: header.delayTest()
            }
            Item { width: 6; height: 1 }
            CompactIconButton {
                objectName: "foldButton"
                label: Texts.get(header.expanded ? "fold" : "unfold")
                iconSize: 24
                tonal: true
                onClicked: header.toggle(header.groupName)
                CommonExpandIcon {
                    anchors.centerIn: parent
                    expand: header.expanded
                    key: header.groupName
                    size: 24
                    color: header.Theme.colors.onSecondaryContainer
                }
            }
        }
    }
}
