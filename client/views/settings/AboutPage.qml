// Who the client is (its mark, "Zup" in every language, the installed version and a
// one-line description) and the manual update check, which runs even when automatic
// checks are off and shows the loading indicator while it runs.
import QtQuick
import Zup.Settings
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display
import Zup.Input

BaseScaffold {
    id: page
    title: Texts.get("about")
    property var sheetType
    property var sheet
    property string version: Qt.application.version
    // The manual check (the controller's safeRun over autoCheckUpdate with the check shown);
    // returns a promise or nothing. The shell's controller when it offers one.
    property var checkUpdate: Ui.appController && typeof Ui.appController.checkUpdate === "function"
                              ? function() { return Ui.appController.checkUpdate(true) } : null
    property bool loading: false
    readonly property int checks: _checks
    property int _checks: 0

    function handleCheckUpdate() {
        _checks++
        if (!checkUpdate) { console.info("about: no update check in this window"); return }
        loading = true
        var r = checkUpdate()
        var done = function() { page.loading = false }
        if (r && typeof r.then === "function") r.then(done, done)
        else done()
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: CommonScrollBar {}
        Column {
            id: column
            y: 16
            width: parent.width
            Flow {
                width: parent.width - 32
                x: 16
                spacing: 16
                Item {
                    width: 88; height: 88
                    Rectangle {
                        x: 12; y: 12; width: 64; height: 64; radius: 16
                        color: page.Theme.colors.primaryContainer
                        Label {
                            anchors.centerIn: parent
                            text: "Z"
                            font.pixelSize: 36
                            font.weight: Font.Bold
                            color: page.Theme.colors.onPrimaryContainer
                        }
                    }
                }
                Column {
                    y: (88 - height) / 2
                    spacing: 4
                    Label { objectName: "brand"; text: "Zup"; font: page.Theme.fonts.headlineSmall; color: page.Theme.colors.onSurface }
                    Label { objectName: "version"; text: page.version; font: page.Theme.fonts.labelLarge; color: page.Theme.colors.onSurfaceVariant }
                }
            }
            Item { width: 1; height: 24 }
            Label {
                x: 16
                width: parent.width - 32
                wrapMode: Text.Wrap
                text: Texts.get("desc")
                font: page.Theme.fonts.bodySmall
                color: page.Theme.colors.onSurfaceVariant
            }
            Item { width: 1; height: 12 }
            ListHeader { width: parent.width; title: Texts.get("more") }
            Item {
                width: parent.width
                height: updateCard.height
                CommonCard {
                    id: updateCard
                    objectName: "updateCard"
                    x: page.Theme.ap(16)
                    width: parent.width - 2 * x
                    type: "filled"
                    radius: 18
                    text: Texts.get("checkUpdate")
                    pressAction: function() { page.handleCheckUpdate() }
                    ListItem {
                        width: updateCard.width
                        title: Texts.get("checkUpdate")
                        subtitle: Texts.get("checkUpdateDesc")
                        leading: Component { Icon { name: "system_update" } }
                        onTapped: page.handleCheckUpdate()
                    }
                }
            }
        }
    }
    LoadingIndicator {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        loading: page.loading
        isMobile: true
    }
}
