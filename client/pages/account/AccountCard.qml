// The account card: the header (avatar, e-mail, plan and expiry tags) that opens the
// settings panel, the balance and traffic tiles, and the three account switches. A switch
// shows the fetched information: a change goes to the panel and the switch moves only when
// the information fetched afterwards says so.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Rectangle {
    id: card
    objectName: "accountCard"
    required property var model
    property bool settingsOpen: false
    signal helpRequested()

    radius: 24
    color: Theme.colors.surfaceContainerLow
    implicitHeight: column.implicitHeight + 32

    component Tag: Rectangle {
        property alias text: tagLabel.text
        property color tint: Theme.colors.primary
        height: tagLabel.implicitHeight + 8
        width: Math.min(tagLabel.implicitWidth + 16, maxWidth)
        property real maxWidth: 400
        radius: 8
        color: Theme.withAlpha(tint, 31)
        Label {
            id: tagLabel
            objectName: "tagText"
            anchors.centerIn: parent
            width: parent.width - 16
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            font: Theme.fonts.labelMedium
            color: parent.tint
        }
    }
    component FigureTile: Rectangle {
        property alias title: tileTitle.text
        property alias value: tileValue.text
        property alias valueName: tileValue.objectName
        height: 76
        radius: 16
        color: Theme.colors.surfaceContainerHighest
        Column {
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 28
            spacing: 4
            Label {
                id: tileTitle
                width: parent.width
                elide: Text.ElideRight
                font: Theme.fonts.labelMedium
                color: Theme.colors.onSurfaceVariant
            }
            Label {
                id: tileValue
                width: parent.width
                elide: Text.ElideRight
                textFormat: Text.PlainText
                font: Theme.fonts.titleMedium
                color: Theme.colors.onSurface
            }
        }
    }
    component SettingRow: Item {
        id: row
        property string title
        property bool value
        property string key
        property bool help: false
        property alias toggle: toggle
        width: parent ? parent.width : 0
        height: 52
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: row.title
                font: Theme.fonts.bodyLarge
                color: Theme.colors.onSurface
            }
            IconButton {
                visible: row.help
                objectName: "autoRenewHelp"
                anchors.verticalCenter: parent.verticalCenter
                label: Texts.get("userCenterAutoRenewalHelpTitle")
                iconName: "info_outline"
                onClicked: card.helpRequested()
            }
        }
        CommonSwitch {
            id: toggle
            objectName: "switch_" + row.key
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            enabled: !card.model.sending
            checked: row.value
            onToggled: {
                var wanted = checked
                // The switch waits for the panel: it follows the information fetched after.
                checked = Qt.binding(function() { return row.value })
                card.model.updateSetting(row.key, wanted)
            }
        }
    }

    Column {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 14

        ItemDelegate {
            id: header
            objectName: "accountHeader"
            width: parent.width
            height: headerRow.implicitHeight + 16
            padding: 0
            contentItem: Item {}
            background: Rectangle {
                radius: 16
                color: header.pressed ? Theme.withAlpha(Theme.colors.onSurface, 31) : "transparent"
            }
            onClicked: card.settingsOpen = !card.settingsOpen
            Row {
                id: headerRow
                x: 4
                y: 8
                width: parent.width - 8
                spacing: 14
                Rectangle {
                    width: 56
                    height: 56
                    radius: 28
                    color: Theme.colors.primary
                    anchors.verticalCenter: parent.verticalCenter
                    Label {
                        objectName: "avatarLetter"
                        anchors.centerIn: parent
                        text: card.model.avatarLetter
                        textFormat: Text.PlainText
                        font: Theme.fonts.titleLarge
                        color: Theme.colors.onPrimary
                    }
                }
                Column {
                    width: headerRow.width - 56 - 14 - 24 - 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    Label {
                        objectName: "emailText"
                        width: parent.width
                        text: card.model.email
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font: Theme.fonts.titleMedium
                        color: Theme.colors.onSurface
                    }
                    Flow {
                        width: parent.width
                        spacing: 6
                        Tag {
                            objectName: "planTag"
                            text: card.model.planTag
                            maxWidth: parent.width
                        }
                        Tag {
                            objectName: "expiryTag"
                            text: card.model.expiryTag
                            tint: Theme.colors.tertiary
                            maxWidth: parent.width
                        }
                    }
                }
                Icon {
                    objectName: "settingsArrow"
                    anchors.verticalCenter: parent.verticalCenter
                    name: card.settingsOpen ? "keyboard_arrow_up" : "keyboard_arrow_down"
                }
            }
        }

        Row {
            width: parent.width
            spacing: 12
            FigureTile {
                objectName: "balanceTile"
                width: (parent.width - 12) / 2
                title: Texts.get("userCenterBalanceCommission")
                value: card.model.balanceText
                valueName: "balanceText"
            }
            FigureTile {
                objectName: "trafficTile"
                width: (parent.width - 12) / 2
                title: Texts.get("trafficUsage")
                value: card.model.trafficText
                valueName: "trafficText"
            }
        }

        Item {
            id: panel
            objectName: "settingsPanel"
            width: parent.width
            height: card.settingsOpen ? settingsColumn.implicitHeight : 0
            clip: true
            visible: height > 0
            Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.InOutCubic } }
            Column {
                id: settingsColumn
                width: parent.width
                SettingRow {
                    objectName: "autoRenewalRow"
                    title: Texts.get("userCenterAutoRenewal")
                    key: "auto_renewal"
                    value: card.model.autoRenewal
                    help: true
                }
                SettingRow {
                    objectName: "remindExpireRow"
                    title: Texts.get("userCenterRemindExpire")
                    key: "remind_expire"
                    value: card.model.remindExpire
                }
                SettingRow {
                    objectName: "remindTrafficRow"
                    title: Texts.get("userCenterRemindTraffic")
                    key: "remind_traffic"
                    value: card.model.remindTraffic
                }
            }
        }
    }
}
