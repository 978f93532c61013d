// An image address drawn from the on-disk cache (see CachedImage): the placeholder until a
// file is there, and whenever the file cannot be drawn. The address is looked up once.
import QtQuick
import Zup.Display

Item {
    id: w
    property string url: ""
    property Component placeholder: null
    readonly property alias image: image
    readonly property bool showsPlaceholder: !image.ready
    CachedImage {
        id: image
        anchors.fill: parent
        url: w.url
        visible: ready
    }
    Loader {
        anchors.fill: parent
        active: !image.ready
        sourceComponent: w.placeholder
    }
}
