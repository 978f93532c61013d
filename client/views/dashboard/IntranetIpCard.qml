// The computer's local address: a spinner while it is looked up, "No network" when empty.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Display
import Zup.Dashboard

TileFrame {
    id: card
    objectName: "intranetIpCard"
    // undefined/null while looked up, "" without a usable address.
    property var localIp: null
    label: Texts.get("intranetIP")
    iconName: "devices"
    Item {
        anchors.fill: parent
        anchors.leftMargin: Theme.ap(16)
        anchors.rightMargin: Theme.ap(16)
        anchors.bottomMargin: Theme.ap(16)
        Item {
            anchors.bottom: parent.bottom
            width: parent.width
            height: Theme.measure.bodyMediumHeight + 2
            BusyIndicator {
                objectName: "ipLoading"
                visible: card.localIp === null || card.localIp === undefined
                width: parent.height; height: parent.height
                padding: 2
            }
            TooltipText {
                objectName: "ipText"
                visible: !(card.localIp === null || card.localIp === undefined)
                width: parent.width
                text: card.localIp ? card.localIp : Texts.get("noNetwork")
                font.pixelSize: Theme.fonts.bodyMedium.pixelSize + 1
                color: Theme.withAlpha(Theme.colors.onSurface, 204)
                elide: Text.ElideRight
            }
        }
    }
}
