// A tile of the editable grid with its delete badge: pressing the badge hides it, shrinks the
// tile to 40 % and fades it out over 300 ms (ease-in), then reports the deletion.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets

Item {
    id: box
    default property alias content: holder.data
    property bool badgeShown: true
    property real progress: 0
    signal deleteRequested()

    function startDelete() {
        if (!badgeShown) return
        badgeShown = false
        shrink.restart()
    }

    Item {
        id: holder
        anchors.fill: parent
        scale: 1 - 0.6 * box.progress
        opacity: 1 - box.progress
    }
    NumberAnimation {
        id: shrink
        target: box
        property: "progress"
        from: 0
        to: 1
        duration: 300
        easing.type: Easing.InQuad
        onFinished: box.deleteRequested()
    }
    // 8 above and 8 right of the top-right corner; taps reach it outside the cell because
    // no ancestor clips.
    AbstractButton {
        id: badge
        objectName: "deleteBadge"
        visible: box.badgeShown
        x: box.width - width + 8
        y: -8
        width: 24
        height: 24
        padding: 2
        z: 2
        Accessible.role: Accessible.Button
        Accessible.name: Texts.get("delete")
        focusPolicy: Qt.StrongFocus
        background: Rectangle {
            radius: 12
            color: badge.pressed ? Qt.darker(Theme.colors.primary, 1.1) : Theme.colors.primary
            border.width: badge.visualFocus ? 2 : 0
            border.color: Theme.colors.onPrimary
        }
        contentItem: Icon { name: "close"; size: 20; color: Theme.colors.onPrimary }
        onClicked: box.startDelete()
    }
}
