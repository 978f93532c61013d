// Holds the shell's back block while it exists (and is active): set after its first frame,
// cleared after its removal, through the application controller of Ui.
import QtQuick

Item {
    id: block
    default property alias content: holder.data
    property bool active: true
    property var controller: Ui.appController
    property bool _held: false
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item { id: holder; anchors.fill: parent }

    function _sync() {
        var want = active && controller !== null && controller !== undefined
        if (want === _held) return
        _held = want
        if (want) controller.backBlock()
        else if (controller) controller.unBackBlock()
    }
    onActiveChanged: Qt.callLater(_sync)
    Component.onCompleted: Qt.callLater(_sync)
    Component.onDestruction: {
        if (_held && controller) {
            var c = controller
            Qt.callLater(function() { c.unBackBlock() })
        }
    }
}
