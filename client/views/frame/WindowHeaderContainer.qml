// Reserves the 40-high band at the top of the window and lays the title bar over it; the
// content fills the rest.
import QtQuick
import Zup.Frame

Item {
    id: container
    default property alias content: body.data
    property alias header: header
    property alias control: header.control
    property alias closeAction: header.closeAction
    readonly property real headerHeight: 40
    Item {
        id: body
        anchors.fill: parent
        anchors.topMargin: container.headerHeight
    }
    WindowHeader {
        id: header
        width: parent.width
        z: 1
    }
}
