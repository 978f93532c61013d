// While not active, an overlay takes every pointer event so the content cannot be used;
// the content keeps its full colour (greying is DisabledMask's job) because it is not
// disabled, which would make the style grey stock controls.
import QtQuick

Item {
    id: box
    property bool active: true
    default property alias content: holder.data
    readonly property alias blocker: blocker
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item { id: holder; anchors.fill: parent }
    MouseArea {
        id: blocker
        anchors.fill: parent
        z: 1
        visible: !box.active
        enabled: !box.active
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        preventStealing: true
        onWheel: function(wheel) { wheel.accepted = true }
    }
}
