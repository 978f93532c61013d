// The two lists the benchmark scrolls, one at a time: the chat's message list (bottom to top,
// its row views over the timeline model) and a plain ListView of the same texts as wrapped
// Text rows of the same width.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Support

ApplicationWindow {
    id: window
    width: 800
    height: 800
    visible: true
    Theme.seedColor: "#6750A4"
    color: Theme.colors.surface
    property string body: ""
    readonly property Item flickable: loader.item
    Loader {
        id: loader
        anchors.fill: parent
        sourceComponent: window.body === "support" ? supportBody : window.body === "plain" ? plainBody : null
    }
    Component {
        id: supportBody
        ListView {
            id: list
            verticalLayoutDirection: ListView.BottomToTop
            model: timeline
            reuseItems: true
            delegate: SupportTimelineEntry {
                width: list.width
                rowWidth: list.width - 32
                chat: benchChat
                page: null
            }
        }
    }
    Component {
        id: plainBody
        ListView {
            id: plain
            verticalLayoutDirection: ListView.BottomToTop
            model: texts
            delegate: Text {
                required property string modelData
                x: 16
                width: plain.width - 32
                text: modelData
                wrapMode: Text.Wrap
                font: window.Theme.fonts.bodyMedium
                color: window.Theme.colors.onSurface
                topPadding: 12
                bottomPadding: 12
            }
        }
    }
}
