// The refund sheet: a ring while the quote loads; the general hint with Retry when it
// failed; the reason and OK when the machine cannot be refunded; else the breakdown, the
// warning, the failure line and Not now / Confirm refund. Closes with the refunded amount in
// cents. Busy while the refund runs.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Dedicated

DedicatedSheetFrame {
    id: refund
    objectName: "dedicated-refund-sheet"
    property real machineId: -1
    property string title: ""
    readonly property alias model: refundModel
    busy: refundModel.submitting

    DedicatedRefundModel {
        id: refundModel
        machineId: refund.machineId
        onFinished: function(cents) { if (refund.sheet) refund.sheet.closeWith(cents) }
    }
    Component.onDestruction: refundModel.close()

    Label {
        width: parent.width
        text: Texts.get("dedicatedRefundTitle")
        font: DedicatedTones.weighted(Theme.fonts.titleLarge, Font.Bold)
        color: Theme.colors.onSurface
    }
    Label {
        width: parent.width
        wrapMode: Text.Wrap
        text: refund.title
        font: Theme.fonts.bodyMedium
        color: Theme.colors.onSurfaceVariant
    }
    Item {
        objectName: "dedicated-refund-loading"
        visible: refundModel.phase === "loading"
        width: parent.width
        height: visible ? 40 + 40 + 40 : 0
        BusyIndicator { anchors.centerIn: parent; running: parent.visible }
    }
    Column {
        objectName: "dedicated-refund-load-error"
        visible: refundModel.phase === "failed"
        width: parent.width
        spacing: 8
        Icon { anchors.horizontalCenter: parent.horizontalCenter; name: "cloud_off"; size: 36; color: Theme.colors.onSurfaceVariant }
        Label {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: Texts.get("dedicatedLoadFailedHint")
            font: Theme.fonts.bodyMedium
            color: Theme.colors.onSurfaceVariant
        }
        CommonButton {
            objectName: "dedicated-refund-retry"
            anchors.horizontalCenter: parent.horizontalCenter
            icon.name: "refresh"
            text: Texts.get("dedicatedRetry")
            onClicked: refundModel.retry()
        }
    }
    Column {
        objectName: "dedicated-refund-denied"
        visible: refundModel.phase === "denied"
        width: parent.width
        spacing: 12
        Rectangle {
            width: parent.width
            height: deniedRow.implicitHeight + 24
            radius: 12
            color: Theme.colors.surfaceContainerHighest
            RowLayout {
                id: deniedRow
                x: 12; y: 12
                width: parent.width - 24
                spacing: 8
                Icon { Layout.alignment: Qt.AlignTop; name: "info"; size: 20; color: Theme.colors.onSurfaceVariant }
                Label {
                    objectName: "dedicated-refund-deny-text"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: refundModel.denyText
                    font: Theme.fonts.bodyMedium
                    color: Theme.colors.onSurface
                }
            }
        }
        CommonButton {
            objectName: "dedicated-refund-ok"
            anchors.right: parent.right
            text: Texts.get("ok")
            onClicked: if (refund.sheet) refund.sheet.closeWith(undefined)
        }
    }
    Column {
        objectName: "dedicated-refund-quote"
        visible: refundModel.phase === "quote"
        width: parent.width
        spacing: 12
        Rectangle {
            width: parent.width
            height: linesColumn.implicitHeight + 24
            radius: 12
            color: Theme.colors.surfaceContainerHighest
            Column {
                id: linesColumn
                x: 12; y: 12
                width: parent.width - 24
                spacing: 8
                QuoteLine { key: "paid"; label: Texts.get("dedicatedRefundPaid"); value: refundModel.lines.paid || "" }
                QuoteLine { key: "used"; label: refundModel.lines.usedLabel || ""; value: refundModel.lines.used || "" }
                QuoteLine { key: "fee"; label: Texts.get("dedicatedRefundSetupFee"); value: refundModel.lines.setupFee || "" }
                Rectangle { width: parent.width; height: 1; color: Theme.colors.outlineVariant }
                RowLayout {
                    width: parent.width
                    Label {
                        Layout.fillWidth: true
                        text: Texts.get("dedicatedRefundBack")
                        font: DedicatedTones.weighted(Theme.fonts.bodyMedium, Font.Bold)
                        color: Theme.colors.onSurface
                    }
                    Label {
                        objectName: "dedicated-refund-line-refund"
                        text: refundModel.lines.refund || ""
                        font: DedicatedTones.weighted(Theme.fonts.titleLarge, Font.Bold)
                        color: Theme.colors.primary
                    }
                }
            }
        }
        Rectangle {
            width: parent.width
            height: warnRow.implicitHeight + 24
            radius: 12
            color: DedicatedTones.alpha(Theme.colors.error, 0.1)
            RowLayout {
                id: warnRow
                x: 12; y: 12
                width: parent.width - 24
                spacing: 8
                Icon { Layout.alignment: Qt.AlignTop; name: "warning"; size: 20; color: Theme.colors.error }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: Texts.get("dedicatedRefundWarning")
                    font: Theme.fonts.bodySmall
                    color: Theme.colors.onSurface
                }
            }
        }
        Label {
            objectName: "dedicated-refund-error"
            visible: refundModel.error !== ""
            width: parent.width
            wrapMode: Text.Wrap
            text: refundModel.error
            font: Theme.fonts.bodySmall
            color: Theme.colors.error
        }
        RowLayout {
            id: refundButtons
            width: parent.width
            spacing: 12
            // Halves while both names fit; on a narrow sheet the cancel button keeps its own
            // width and the confirm button takes the rest for its longer name.
            CommonButton {
                objectName: "dedicated-refund-cancel"
                Layout.preferredWidth: Math.max(implicitWidth, (refundButtons.width - refundButtons.spacing) / 2)
                enabled: !refundModel.submitting
                text: Texts.get("dedicatedRefundCancel")
                onClicked: if (refund.sheet) refund.sheet.closeWith(undefined)
            }
            AbstractButton {
                id: confirmButton
                objectName: "dedicated-refund-confirm"
                Layout.fillWidth: true
                implicitHeight: 44
                enabled: !refundModel.submitting
                Accessible.role: Accessible.Button
                Accessible.name: Texts.get("dedicatedRefundConfirm")
                onClicked: refundModel.confirm()
                background: Rectangle {
                    radius: height / 2
                    color: confirmButton.pressed ? Qt.darker(Theme.colors.error, 1.15) : Theme.colors.error
                    opacity: confirmButton.enabled || refundModel.submitting ? 1 : 0.5
                }
                contentItem: Item {
                    BusyIndicator {
                        objectName: "dedicated-refund-spinner"
                        anchors.centerIn: parent
                        visible: refundModel.submitting
                        running: visible
                        width: 20; height: 20
                    }
                    Label {
                        anchors.centerIn: parent
                        width: Math.min(implicitWidth, parent.width - 16)
                        horizontalAlignment: Text.AlignHCenter
                        fontSizeMode: Text.HorizontalFit
                        minimumPixelSize: 11
                        elide: Text.ElideRight
                        visible: !refundModel.submitting
                        text: Texts.get("dedicatedRefundConfirm")
                        font: DedicatedTones.weighted(Theme.fonts.labelLarge, Font.Bold)
                        color: Theme.colors.onError
                    }
                }
            }
        }
    }

    component QuoteLine: RowLayout {
        property string key: ""
        property string label: ""
        property string value: ""
        objectName: "dedicated-refund-line-" + key
        width: parent ? parent.width : 0
        Label {
            Layout.fillWidth: true
            text: parent.label
            font: Theme.fonts.bodyMedium
            color: Theme.colors.onSurfaceVariant
        }
        Label {
            objectName: "dedicated-refund-value-" + parent.key
            text: parent.value
            font.family: Theme.fonts.bodyMedium.family
            font.pixelSize: Theme.fonts.bodyMedium.pixelSize
            color: Theme.colors.onSurface
        }
    }
}
