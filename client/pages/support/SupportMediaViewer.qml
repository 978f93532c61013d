// The media viewers' entry points: each pushes its page on the window's stack and resolves
// when that page is closed.
pragma Singleton
import QtQuick

QtObject {
    readonly property Component _image: Component { SupportImageViewerPage {} }
    readonly property Component _video: Component { SupportVideoPlayerPage {} }

    function image(root, file, name, chat) {
        if (!root) return Promise.resolve()
        return root.push(_image, {source: file, name: name, chat: chat})
    }
    function video(root, name, url) {
        if (!root) return Promise.resolve()
        return root.push(_video, {source: url, name: name})
    }
}
