// A video streamed from its address on black: a spinner until the player is ready, then the
// picture at its aspect ratio (a tap toggles play) over a row of play/pause, a seek bar and
// the position and length; "Download failed" when the player reports an error. This
// desktop opens videos with the system's player instead; the page serves platforms that
// play in the application.
import QtQuick
import QtQuick.Controls
import QtMultimedia
import Zup.Theme
import Zup.Widgets

Rectangle {
    id: page
    objectName: "supportVideoPlayer"
    color: "black"
    property url source
    property string name
    readonly property bool ready: player.mediaStatus === MediaPlayer.LoadedMedia
                                  || player.mediaStatus === MediaPlayer.BufferedMedia
                                  || player.mediaStatus === MediaPlayer.BufferingMedia
                                  || player.mediaStatus === MediaPlayer.EndOfMedia
    readonly property bool failed: player.error !== MediaPlayer.NoError || player.mediaStatus === MediaPlayer.InvalidMedia

    function close() {
        var nav = page.StackView.view
        if (nav) nav.pop()
    }
    function toggle() {
        if (player.playbackState === MediaPlayer.PlayingState) player.pause()
        else player.play()
    }
    function clock(ms) {
        var s = Math.floor(ms / 1000)
        var m = Math.floor(s / 60)
        var r = s % 60
        return m + ":" + (r < 10 ? "0" : "") + r
    }

    MediaPlayer {
        id: player
        source: page.source
        videoOutput: output
        audioOutput: AudioOutput {}
        onMediaStatusChanged: if (mediaStatus === MediaPlayer.LoadedMedia) play()
    }
    Component.onDestruction: player.stop()

    VideoOutput {
        id: output
        visible: page.ready && !page.failed
        anchors.top: bar.bottom
        anchors.bottom: controls.top
        width: parent.width
        fillMode: VideoOutput.PreserveAspectFit
        MouseArea { anchors.fill: parent; onClicked: page.toggle() }
    }
    BusyIndicator {
        anchors.centerIn: parent
        visible: !page.ready && !page.failed
        running: visible
    }
    Label {
        objectName: "supportVideoFailed"
        anchors.centerIn: parent
        visible: page.failed
        text: Texts.get("supportDownloadFailed")
        color: "white"
    }
    Row {
        id: controls
        visible: page.ready && !page.failed
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        x: 16
        width: parent.width - 32
        height: 48
        spacing: 8
        IconButton {
            label: Texts.get("supportOpen")
            iconName: player.playbackState === MediaPlayer.PlayingState ? "pause" : "play_arrow"
            iconColor: "white"
            onClicked: page.toggle()
        }
        Slider {
            id: seek
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 48 - 8 - 16 - timeText.width
            from: 0
            to: Math.max(1, player.duration)
            value: player.position
            onMoved: player.position = value
        }
        Item { width: 8; height: 1 }
        Label {
            id: timeText
            anchors.verticalCenter: parent.verticalCenter
            text: page.clock(player.position) + " / " + page.clock(player.duration)
            color: "white"
        }
    }
    Item {
        id: bar
        width: parent.width
        height: 64
        IconButton {
            id: back
            objectName: "backButton"
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            label: Texts.get("back")
            iconName: "arrow_back"
            iconColor: "white"
            onClicked: page.close()
        }
        Label {
            anchors.left: back.right
            anchors.leftMargin: 8
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: page.name
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            color: "white"
            font: Theme.fonts.titleMedium
        }
    }
}
