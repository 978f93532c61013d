// An empty-state picture on a star of the secondary-container colour; the picture follows
// the theme, and an error icon stands in when it cannot be loaded.
import QtQuick
import Zup.Display
import Zup.Theme
import Zup.Widgets

Item {
    id: ill
    property alias points: star.points
    property alias pointRounding: star.pointRounding
    property alias valleyRounding: star.valleyRounding
    property alias squash: star.squash
    property alias innerRadiusRatio: star.innerRadiusRatio
    property string assetName: ""
    readonly property alias picture: svg
    readonly property bool failed: svg.status === "error"
    implicitWidth: 200
    implicitHeight: 200

    StarShape {
        id: star
        anchors.fill: parent
        color: ill.Theme.colors.secondaryContainer
    }
    ThemeAwareSvg {
        id: svg
        anchors.fill: parent
        visible: status === "ready"
        assetName: ill.assetName
        secondaryContainer: ill.Theme.colors.secondaryContainer
        primary: ill.Theme.colors.primary
        surface: ill.Theme.colors.surface
        outlineVariant: ill.Theme.colors.outlineVariant
    }
    Icon {
        anchors.centerIn: parent
        visible: ill.failed
        name: "error"
        size: 48
        color: ill.Theme.colors.error
    }
}
