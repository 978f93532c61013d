// The dedicated terms of service in a resizable bottom sheet: the title with the version pill
// once the terms answered, the body (a ring while loading; the failure with Retry; "No terms
// available yet" for blank content; else the Markdown, inert) and the Agree button, enabled
// only for content that is not blank and the only way to answer true. `loader` starts a load
// (a DedicatedTermsLoad) when the sheet is made and on each Retry.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

Item {
    id: terms
    objectName: "dedicated-terms-sheet"
    property var sheet: null
    property var loader: null
    property var load: null
    readonly property bool busy: false
    readonly property string phase: load ? load.phase : "loading"
    readonly property alias markdown: markdownView
    implicitHeight: 400

    function retry() { load = loader ? loader() : null }
    Component.onCompleted: retry()

    DedicatedSheetHandle { id: handle; sheet: terms.sheet }
    RowLayout {
        id: header
        y: 48
        x: 24
        width: parent.width - 48
        spacing: 12
        Label {
            Layout.fillWidth: true
            text: Texts.get("dedicatedTermsName")
            wrapMode: Text.Wrap
            font: DedicatedTones.weighted(Theme.fonts.titleLarge, Font.Bold)
            color: Theme.colors.onSurface
        }
        Rectangle {
            objectName: "dedicated-terms-version"
            visible: !!terms.load && terms.load.version >= 0
            implicitWidth: versionLabel.implicitWidth + 20
            implicitHeight: versionLabel.implicitHeight + 8
            radius: height / 2
            color: DedicatedTones.alpha(Theme.colors.primary, 0.12)
            Label {
                id: versionLabel
                anchors.centerIn: parent
                text: terms.load ? Texts.get("dedicatedTermsVersion", [terms.load.version]) : ""
                font: Theme.fonts.labelMedium
                color: Theme.colors.primary
            }
        }
    }
    Rectangle {
        id: divider
        y: header.y + header.height + 12
        width: parent.width
        height: 1
        color: Theme.colors.outlineVariant
    }
    Item {
        id: body
        anchors.top: divider.bottom
        anchors.bottom: footer.top
        width: parent.width
        clip: true
        BusyIndicator {
            objectName: "dedicated-terms-loading"
            anchors.centerIn: parent
            visible: terms.phase === "loading"
            running: visible
        }
        Flickable {
            objectName: "dedicated-terms-content"
            anchors.fill: parent
            visible: terms.phase === "done" && terms.load.content !== ""
            contentHeight: markdownView.implicitHeight + 40
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            DedicatedMarkdownView {
                id: markdownView
                x: 24; y: 20
                width: parent.width - 48
                height: implicitHeight
                markdown: terms.phase === "done" ? terms.load.content : ""
                color: Theme.colors.onSurface
                linkColor: Theme.colors.primary
                font: Theme.fonts.bodyMedium
            }
        }
        Column {
            objectName: "dedicated-terms-message"
            visible: terms.phase === "failed" || (terms.phase === "done" && terms.load.content === "")
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 12
            Icon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: terms.phase === "failed" ? "cloud_off" : "description"
                size: 40
                color: Theme.colors.onSurfaceVariant
            }
            Label {
                objectName: "dedicated-terms-message-text"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: terms.phase === "failed" ? terms.load.error : Texts.get("dedicatedTermsEmpty")
                font: Theme.fonts.bodyMedium
                color: Theme.colors.onSurfaceVariant
            }
            Button {
                objectName: "dedicated-terms-retry"
                visible: terms.phase === "failed"
                anchors.horizontalCenter: parent.horizontalCenter
                flat: true
                icon.name: "refresh"
                text: Texts.get("dedicatedRetry")
                onClicked: terms.retry()
            }
        }
    }
    Rectangle {
        id: footer
        anchors.bottom: parent.bottom
        width: parent.width
        height: 48 + 32
        color: Theme.colors.surfaceContainerLow
        Rectangle { width: parent.width; height: 1; color: Theme.colors.outlineVariant }
        FilledAction {
            objectName: "dedicated-terms-agree"
            x: 24
            y: 16
            width: parent.width - 48
            height: 48
            enabled: !!terms.load && terms.load.agreeable
            text: Texts.get("dedicatedTermsAgree")
            onClicked: if (terms.sheet) terms.sheet.closeWith(true)
        }
    }
}
