// The media viewers' entry points: each pushes its page on the window's stack and resolves
// when that page is closed. A singleton is loaded with every file that imports Zup.Support,
// the window's first frame among them: the pages (and the media and dialog modules under
// them) are loaded by address on first use instead.
pragma Singleton
import QtQuick

QtObject {
    property Component _image: null
    property Component _video: null

    function image(root, file, name, chat) {
        if (!root) return Promise.resolve()
        if (!_image) _image = Qt.createComponent("SupportImageViewerPage.qml")
        return root.push(_image, {source: file, name: name, chat: chat})
    }
    function video(root, name, url) {
        if (!root) return Promise.resolve()
        if (!_video) _video = Qt.createComponent("SupportVideoPlayerPage.qml")
        return root.push(_video, {source: url, name: name})
    }
}
