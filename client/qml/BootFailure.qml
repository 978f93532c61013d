// The window that replaces the user interface when the start fails: what happened, what to
// do, where the start-up log is, and the error as selectable text. English and Chinese side
// by side; no localisation table is loaded for it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    width: 560
    height: 400
    visible: true
    title: "Zup"

    // Set by the program before loading.
    property string errorText: bootErrorText
    property bool reset: bootReset
    property string logPath: bootLogPath

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 12

        Label {
            objectName: "title"
            text: "Zup failed to start / 启动失败"
            font.pixelSize: 20
            font.weight: 700
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "message"
            text: window.reset
                  ? "Corrupt local settings were reset automatically. Please close this window and start Zup again.\n本地配置损坏,已自动重置。请关闭本窗口后重新打开 Zup,并重新登录。"
                  : "Please screenshot this page and contact support.\n请截图本页面并联系客服。"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "log"
            text: "Log / 日志: " + window.logPath
            Layout.fillWidth: true
            wrapMode: Text.WrapAnywhere
        }
        Frame {
            Layout.fillWidth: true
            Layout.fillHeight: true
            padding: 8
            ScrollView {
                anchors.fill: parent
                clip: true
                TextArea {
                    objectName: "error"
                    text: window.errorText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font.family: "monospace"
                    font.pixelSize: 13
                    background: null
                }
            }
        }
    }
}
