// The public address traffic leaves through, with its country's flag; the info button
// explains that the lookup is only a reference. The card itself does nothing when tapped.
// The info button sits at the end of the value line, not of the title's: a tile is about
// 180 wide at the default window width, too little for the title beside two icons.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Dashboard

TileFrame {
    id: card
    objectName: "networkDetectionCard"
    // {isLoading, ipInfo: {ip, countryCode} or null}
    property var detection: ({isLoading: false, ipInfo: null})
    // Opens the tip; given by the page (GlobalState.showMessage).
    property var showTip: null
    readonly property var ipInfo: detection ? detection.ipInfo : null
    readonly property string flag: ipInfo ? DashboardLogic.countryCodeToEmoji(ipInfo.countryCode || "") : ""

    Item {
        anchors.fill: parent
        Row {
            id: head
            x: Theme.ap(16)
            width: parent.width - 2 * Theme.ap(16)
            height: Theme.measure.titleMediumHeight + 16
            spacing: 8
            Icon {
                visible: !card.ipInfo
                anchors.verticalCenter: parent.verticalCenter
                name: "network_check"
                size: Theme.ap(20)
                color: Theme.colors.onSurfaceVariant
            }
            Label {
                objectName: "flagText"
                visible: !!card.ipInfo
                anchors.verticalCenter: parent.verticalCenter
                text: card.flag
                font.family: "Twemoji"
                font.pixelSize: Theme.fonts.titleMedium.pixelSize
                color: Theme.withAlpha(Theme.colors.onSurface, 204)
            }
            TooltipText {
                objectName: "detectionTitle"
                anchors.verticalCenter: parent.verticalCenter
                width: head.width - x
                text: Texts.get("networkDetection")
                font: Theme.fonts.titleSmall
                color: Theme.colors.onSurfaceVariant
                elide: Text.ElideRight
                // The last few pixels at the default width: a point smaller rather than cut.
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: Theme.fonts.titleSmall.pixelSize - 2
            }
        }
        Item {
            x: Theme.ap(16)
            anchors.bottom: parent.bottom
            anchors.bottomMargin: Theme.ap(16)
            width: parent.width - 2 * Theme.ap(16)
            height: Theme.measure.bodyMediumHeight + 2
            IconButton {
                id: infoButton
                objectName: "detectionTipButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                label: Texts.get("tip")
                iconName: "info_outline"
                width: Theme.ap(24); height: Theme.ap(24)
                contentItem: Icon { name: "info_outline"; size: Theme.ap(16); color: Theme.colors.onSurfaceVariant }
                onClicked: if (card.showTip) card.showTip()
            }
            TooltipText {
                objectName: "detectionIp"
                visible: !!card.ipInfo
                width: parent.width - infoButton.width - 2
                text: card.ipInfo ? card.ipInfo.ip : ""
                font.pixelSize: Theme.fonts.bodyMedium.pixelSize + 1
                color: Theme.withAlpha(Theme.colors.onSurface, 204)
                elide: Text.ElideRight
            }
            BusyIndicator {
                objectName: "detectionLoading"
                visible: !card.ipInfo && !!card.detection && !!card.detection.isLoading
                width: parent.height; height: parent.height
                padding: 2
            }
            Label {
                objectName: "detectionTimeout"
                visible: !card.ipInfo && !(card.detection && card.detection.isLoading)
                text: Texts.get("detectionTimeout")
                font.pixelSize: Theme.fonts.bodyMedium.pixelSize + 1
                color: "#F44336"
                elide: Text.ElideRight
            }
        }
    }
}
