// A snack bar at the bottom of the window: inverse-surface text that goes after `duration`.
import QtQuick
import QtQuick.Controls
import Zup.Theme

Rectangle {
    id: bar
    objectName: "configSnackBar"
    property string text
    property int duration: 4000
    z: 10000
    x: (parent ? parent.width : 0) / 2 - width / 2
    y: (parent ? parent.height : 0) - height - 24
    width: Math.min((parent ? parent.width : 0) - 32, label.implicitWidth + 32)
    height: label.implicitHeight + 28
    radius: 4
    color: Theme.colors.inverseSurface
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
    Label {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, bar.width - 32)
        text: bar.text
        wrapMode: Text.Wrap
        font: bar.Theme.fonts.bodyMedium
        color: bar.Theme.colors.inverseOnSurface
    }
    Timer { running: true; interval: bar.duration; onTriggered: bar.destroy() }
}
