// A country's flag at the given width (three quarters as high): one of the bundled flags for
// its code (trimmed, any case), else a globe on the highest container colour; 4 px curved
// corners and a 1 px outline over it.
import QtQuick
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

Item {
    id: flag
    property string code: ""
    property real size: 32
    readonly property string asset: DedicatedTexts.flagAsset(code)
    readonly property bool globe: asset === ""
    implicitWidth: size
    implicitHeight: size * 0.75
    width: implicitWidth
    height: implicitHeight
    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        radius: 4
        visible: flag.globe
        color: Theme.colors.surfaceContainerHighest
        Icon {
            objectName: "dedicated-flag-globe"
            anchors.centerIn: parent
            name: "public"
            size: flag.height * 0.8
        }
    }
    DedicatedFlagPicture {
        objectName: "dedicated-flag-picture"
        anchors.fill: parent
        visible: !flag.globe
        source: flag.asset
    }
    Rectangle {
        anchors.fill: parent
        radius: 4
        color: "transparent"
        border.width: 1
        border.color: Theme.colors.outlineVariant
    }
}
