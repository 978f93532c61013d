// The icon of a proxy group: nothing gives the default icon; valid Base64 image data after
// "base64," is decoded (the old picture stays while a new one decodes, the default icon
// when it cannot be); anything else is an address for the image cache.
import QtQuick
import Zup.Display
import Zup.Widgets

Item {
    id: icon
    property string src: ""
    property real size: 24
    readonly property string base64: src === "" ? "" : DisplayTexts.base64Data(src)
    // "default", "data" or "address"
    readonly property string mode: src === "" ? "default" : base64 !== "" ? "data" : "address"
    readonly property Item shown: loader.item
    width: size
    height: size
    implicitWidth: size
    implicitHeight: size

    Component {
        id: defaultIcon
        Text {
            // The application's icon font has no own glyph E900 here; the Material font's
            // "public" glyph stands in.
            text: "public"
            font.family: "Material Icons"
            font.pixelSize: icon.size
            color: icon.Theme.colors.onSurfaceVariant
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
    Component {
        id: dataIcon
        Item {
            readonly property bool ready: img.ready
            CachedImage { id: img; anchors.fill: parent; data: icon.base64; visible: ready }
            Loader { anchors.fill: parent; active: !img.ready; sourceComponent: defaultIcon }
        }
    }
    Component {
        id: addressIcon
        ImageCacheWidget { url: icon.src; placeholder: defaultIcon }
    }
    Loader {
        id: loader
        anchors.fill: parent
        sourceComponent: icon.mode === "default" ? defaultIcon : icon.mode === "data" ? dataIcon : addressIcon
    }
}
