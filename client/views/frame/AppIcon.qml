// The application image in its rounded tile at the top of the side bar.
import QtQuick
import Zup.Theme

Rectangle {
    objectName: "appIcon"
    width: 50
    height: 50
    radius: 14
    color: Theme.colors.surfaceContainerHighest || Theme.colors.surface
    clip: true
    Image {
        x: 8
        y: 7
        width: 34
        height: 34
        source: "qrc:/qt/qml/Zup/Frame/assets/images/icon.png"
        sourceSize: Qt.size(68, 68)
        smooth: true
        mipmap: true
    }
}
