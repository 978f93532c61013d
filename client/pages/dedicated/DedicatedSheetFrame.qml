// The frame of the renew and refund sheets: the handle band above the content (one column,
// scrolling when taller than the sheet); as high as the content needs. While `busy`, every
// drag that starts on the sheet is taken and does nothing, and the sheet refuses to close.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Dedicated

Item {
    id: frame
    objectName: "dedicated-sheet-frame"
    property var sheet: null
    property bool busy: false
    default property alias content: column.data
    readonly property alias column: column
    readonly property alias flickable: flick
    implicitHeight: 48 + column.implicitHeight + 24

    DedicatedSheetHandle { id: handle; sheet: frame.sheet; busy: frame.busy }
    Flickable {
        id: flick
        y: 48
        width: parent.width
        height: parent.height - 48
        contentHeight: column.implicitHeight + 24
        clip: true
        interactive: !frame.busy && contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: column
            x: 24
            width: flick.width - 48
            spacing: 12
        }
    }
    // Drags on a busy sheet end here.
    MouseArea {
        anchors.fill: parent
        visible: frame.busy
        preventStealing: true
        z: 10
    }
}
