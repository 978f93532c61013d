// The usage of a subscription: a bar of used over total, then "<used> / <total> · <expiry>".
// Nothing when there is no subscription or its total is 0.
import QtQuick
import Zup.Display
import QtQuick.Controls
import Zup.Theme

Item {
    id: view
    // {upload, download, total, expire} (bytes; expire in seconds since the epoch, 0 for none)
    property var subscriptionInfo: null
    readonly property bool shown: !!subscriptionInfo && subscriptionInfo.total > 0
    readonly property real used: shown ? subscriptionInfo.upload + subscriptionInfo.download : 0
    readonly property real progress: shown ? Math.max(0, Math.min(1, used / subscriptionInfo.total)) : 0
    readonly property string text: shown ? DisplayTexts.subscription(subscriptionInfo.upload, subscriptionInfo.download,
                                                                      subscriptionInfo.total, subscriptionInfo.expire,
                                                                      Texts.get("infiniteTime")) : ""
    implicitWidth: shown ? metrics.advanceWidth : 0
    TextMetrics { id: metrics; text: view.text; font: label.font }
    implicitHeight: shown ? column.implicitHeight : 0
    visible: shown

    Column {
        id: column
        width: parent.width
        spacing: 0
        Rectangle {
            width: parent.width; height: 6; radius: 3
            color: view.Theme.withAlpha(view.Theme.colors.primary, 38)
            Rectangle {
                width: parent.width * view.progress; height: parent.height; radius: 3
                color: view.Theme.colors.primary
            }
        }
        Item { width: 1; height: 8 }
        Text {
            id: label
            width: parent.width
            elide: Text.ElideRight
            text: view.text
            font: view.Theme.fonts.labelMedium
            color: view.Theme.colors.onSurface
            opacity: 0.8
        }
        Item { width: 1; height: 4 }
    }
}
