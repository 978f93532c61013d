// The support conversation: a title with the conversation's status and the end menu, the
// offline strip, the message list (newest entry at the bottom, offset 0 its newest end) or
// a card, and the composer. The page owns its view model; it opens the shared chat after
// its first frame, pauses it when it goes, closes its sign-in form once signed in, takes
// dropped files and pasted images, and shows "New messages" when content arrives while the
// list is scrolled away from its newest end.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Login
import Zup.Support

Rectangle {
    id: page
    objectName: "supportChatPage"
    color: Theme.colors.surface
    signal closeRequested()
    // Each snack the page showed, for whoever watches (tests).
    signal snackShown(string text)

    property alias model: chat
    property alias input: composer.input
    property alias list: messageList
    property bool away: false
    property bool hasNew: false
    property bool dragging: false
    property var loginPage: null
    property bool _shown: true
    property string _lastKey: ""

    SupportChatModel {
        id: chat
        onSnack: function(text) { page._snack(text) }
        onSignedInNow: page._closeLogin()
        onSaveRequested: function(file, name) { page.saveAs(file, name) }
        onStateChanged: page._onStateChanged()
    }

    function host() {
        for (var p = page.parent; p; p = p.parent) {
            if (typeof p.push === "function" && typeof p.showCommonDialog === "function") return p
        }
        return null
    }
    function close() {
        var nav = page.StackView.view
        if (nav && nav.depth > 1) nav.pop()
        else page.closeRequested()
    }
    function _snack(text) {
        if (!page._shown) return
        var root = host()
        if (root) root.showNotifier(text)
        page.snackShown(text)
    }

    // Scrolling: offset 0 is the newest end, maxOffset the oldest.
    function offset() {
        return Math.max(0, messageList.originY + messageList.contentHeight - messageList.height - messageList.contentY)
    }
    function maxOffset() { return Math.max(0, messageList.contentHeight - messageList.height) }
    // Whether the list showed its newest end at the last scroll; a list that gets shorter
    // (the offline strip, a taller composer) keeps showing it.
    property bool _atNewestEnd: true
    property real _listHeight: 0
    function _onScroll() {
        if (!messageList.visible) return
        if (messageList.height !== _listHeight) {
            const first = _listHeight === 0
            _listHeight = messageList.height
            // A new height at the newest end: back there once the list has laid itself out
            // (its own moves meanwhile do not count).
            if (!first && _atNewestEnd) {
                Qt.callLater(_keepNewestEnd)
                return
            }
        }
        _atNewestEnd = offset() < 1
        if (offset() >= maxOffset() - 200) chat.loadOlder()
        var nowAway = offset() > 80
        if (nowAway !== away || (!nowAway && hasNew)) {
            away = nowAway
            if (!nowAway) hasNew = false
        }
    }
    function _keepNewestEnd() {
        if (!page._shown || !messageList.visible || scrollAnimation.running) return
        messageList.forceLayout()
        messageList.positionViewAtBeginning()
        _onScroll()
    }
    function _onStateChanged() {
        var key = chat.newestKey
        if (key !== _lastKey && away && !hasNew) hasNew = true
        _lastKey = key
        if (chat.hasMoreHistory && !chat.loadingHistory) _fillIfShort()
    }
    function _fillIfShort() {
        fillTimer.restart()
    }
    Timer {
        id: fillTimer
        interval: 16
        onTriggered: {
            if (page._shown && messageList.visible && page.maxOffset() <= 0) chat.loadOlder()
        }
    }
    function scrollToBottom() {
        hasNew = false
        if (!messageList.visible) return
        scrollAnimation.stop()
        scrollAnimation.from = messageList.contentY
        scrollAnimation.to = messageList.originY + messageList.contentHeight - messageList.height
        scrollAnimation.start()
    }
    NumberAnimation {
        id: scrollAnimation
        target: messageList
        property: "contentY"
        duration: 250
        easing.type: Easing.OutCubic
        onFinished: messageList.positionViewAtBeginning()
    }

    function send() {
        var text = composer.input.text
        if (text.trim().length === 0 && !chat.hasDrafts) return
        composer.input.clear()
        chat.send(text)
        if (messageList.visible && offset() > 0) scrollToBottom()
    }
    function attach() {
        dialogs.openFiles(function(urls) { if (page._shown) chat.addUrls(urls) })
    }
    function fillTopic(text) {
        composer.input.text = text
        composer.input.cursorPosition = text.length
        composer.input.forceActiveFocus()
    }
    function goLogin() {
        var root = host()
        if (!root) return
        var done = root.push(loginComponent)
        var pushed = root.navigator.currentItem
        page.loginPage = pushed
        done.then(function() { if (page._shown && page.loginPage === pushed) page.loginPage = null })
    }
    function _closeLogin() {
        var nav = loginPage ? loginPage.StackView.view : null
        if (nav && nav.find(function(it) { return it === page.loginPage }) !== null) {
            if (nav.currentItem === loginPage) nav.pop()
            else nav.pop(page)
        }
        loginPage = null
    }
    function confirmEnd() {
        var root = host()
        if (!root) return
        root.showCommonDialog(endDialog).then(function(ok) {
            if (ok === true && page._shown) chat.endSession()
        })
    }
    function saveAs(file, name) {
        dialogs.saveFile(name, function(target) { if (page._shown) chat.saveCopy(file, name, target) })
    }
    // Control+V (not with Shift or Alt) while signed in: a clipboard image becomes a draft,
    // else the input pastes its text. True when the page handled the key.
    function onKeyEvent(event) {
        if (event.key !== Qt.Key_V) return false
        var mods = event.modifiers
        if (!(mods & Qt.ControlModifier) || (mods & Qt.ShiftModifier) || (mods & Qt.AltModifier)) return false
        if (!chat.signedIn) return false
        if (!chat.pasteImage() && composer.input.activeFocus) composer.input.paste()
        return true
    }

    Keys.onPressed: function(event) { if (page.onKeyEvent(event)) event.accepted = true }

    Component.onCompleted: {
        _lastKey = chat.newestKey
        startTimer.start()
    }
    // After the first frame.
    Timer { id: startTimer; interval: 0; onTriggered: if (page._shown) chat.start() }
    Component.onDestruction: {
        _shown = false
        chat.close()
    }

    Component {
        id: loginComponent
        Rectangle {
            objectName: "supportLoginPage"
            color: Theme.colors.surface
            IconButton {
                objectName: "backButton"
                x: 8
                y: 8
                label: Texts.get("back")
                iconName: "arrow_back"
                iconColor: Theme.colors.onSurface
                onClicked: { var nav = parent.StackView.view; if (nav) nav.pop() }
            }
            LoginFragment {
                anchors.fill: parent
                anchors.topMargin: 64
            }
        }
    }
    Component {
        id: endDialog
        CommonDialog {
            id: dialog
            objectName: "supportEndDialog"
            title: Texts.get("supportEndSession")
            Label {
                width: parent.width
                wrapMode: Text.Wrap
                text: Texts.get("supportEndSessionConfirm")
                font: Theme.fonts.bodyMedium
                color: Theme.colors.onSurfaceVariant
            }
            actions: [
                TextAction { objectName: "cancel"; text: Texts.get("cancel"); onClicked: dialog.close(false) },
                FilledAction { objectName: "support-end-confirm"; text: Texts.get("confirm"); onClicked: dialog.close(true) }
            ]
        }
    }
    SupportFileDialogs { id: dialogs }

    // The app bar.
    Item {
        id: bar
        objectName: "supportAppBar"
        anchors.left: parent.left
        anchors.right: parent.right
        height: 64
        IconButton {
            id: back
            objectName: "backButton"
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            label: Texts.get("back")
            iconName: "arrow_back"
            iconColor: Theme.colors.onSurface
            onClicked: page.close()
        }
        Column {
            anchors.left: back.right
            anchors.leftMargin: 8
            anchors.right: menuButton.left
            anchors.verticalCenter: parent.verticalCenter
            Label {
                objectName: "support-title"
                text: Texts.get("supportChatTitle")
                font: Theme.fonts.titleMedium
                color: Theme.colors.onSurface
            }
            Label {
                objectName: "support-header-status"
                readonly property string status: chat.signedIn ? chat.header : "none"
                visible: status !== "none"
                text: status === "waiting" ? Texts.get("supportStatusWaiting")
                    : status === "replied" ? Texts.get("supportStatusReplied")
                    : status === "ended" ? Texts.get("supportStatusEnded") : ""
                font: Theme.fonts.bodySmall
                color: Theme.colors.onSurfaceVariant
            }
        }
        IconButton {
            id: menuButton
            objectName: "support-menu-end"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            visible: chat.canEnd
            label: Texts.get("supportEndSession")
            iconName: "more_vert"
            iconColor: Theme.colors.onSurface
            onClicked: endMenu.open()
            CommonMenu {
                id: endMenu
                y: menuButton.height
                MenuItem {
                    objectName: "support-menu-end-item"
                    height: 48
                    text: Texts.get("supportEndSession")
                    onTriggered: page.confirmEnd()
                }
            }
        }
    }

    DropArea {
        id: body
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        enabled: chat.signedIn
        onEntered: function(drag) { page.dragging = drag.hasUrls }
        onExited: page.dragging = false
        onDropped: function(drop) {
            page.dragging = false
            if (drop.hasUrls) {
                chat.drop(drop.urls)
                drop.accept()
            }
        }

        Rectangle {
            id: offlineStrip
            objectName: "support-offline"
            visible: chat.signedIn && chat.offline
            anchors.top: parent.top
            width: parent.width
            height: visible ? 32 : 0
            color: Theme.colors.errorContainer || Theme.colors.error
            Row {
                anchors.centerIn: parent
                spacing: 8
                Icon { name: "wifi_off"; size: 16; color: Theme.colors.onErrorContainer; anchors.verticalCenter: parent.verticalCenter }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Texts.get("supportOffline")
                    font: Theme.fonts.bodySmall
                    color: Theme.colors.onErrorContainer
                }
            }
        }

        Item {
            id: contentArea
            anchors.top: offlineStrip.bottom
            anchors.bottom: composerBox.top
            width: parent.width
            clip: true
            Item {
                id: content
                objectName: "support-content"
                width: Math.min(parent.width, 760)
                height: parent.height
                anchors.horizontalCenter: parent.horizontalCenter

                Flickable {
                    objectName: "support-login-scroll"
                    visible: !chat.signedIn
                    anchors.fill: parent
                    contentHeight: Math.max(height, loginCard.height + 32)
                    SupportLoginRequired {
                        id: loginCard
                        width: parent.width - 32
                        x: 16
                        y: Math.max(16, (parent.height - height) / 2)
                        onLoginRequested: page.goLogin()
                    }
                }
                ListView {
                    id: messageList
                    objectName: "support-list"
                    visible: chat.signedIn && !chat.timelineEmpty
                    anchors.fill: parent
                    verticalLayoutDirection: ListView.BottomToTop
                    model: chat.timeline
                    reuseItems: true
                    boundsBehavior: Flickable.StopAtBounds
                    // Under other names: a row's own `chat` and `page` would hide the ids.
                    readonly property QtObject chatModel: chat
                    readonly property Item chatPage: page
                    delegate: SupportTimelineEntry {
                        width: messageList.width
                        rowWidth: messageList.width - 32
                        chat: messageList.chatModel
                        page: messageList.chatPage
                    }
                    onContentYChanged: page._onScroll()
                    onContentHeightChanged: page._onScroll()
                    onHeightChanged: page._onScroll()
                    ScrollBar.vertical: ScrollBar {}
                }
                BusyIndicator {
                    objectName: "support-initial-loading"
                    anchors.centerIn: parent
                    visible: chat.signedIn && chat.timelineEmpty && chat.initialLoading
                    running: visible
                }
                Flickable {
                    objectName: "support-welcome-scroll"
                    visible: chat.signedIn && chat.timelineEmpty && !chat.initialLoading
                    anchors.fill: parent
                    contentHeight: Math.max(height, welcome.height + 32)
                    SupportEmptyState {
                        id: welcome
                        width: parent.width - 32
                        x: 16
                        y: Math.max(16, parent.height - height - 16)
                        onTopicChosen: function(text) { page.fillTopic(text) }
                    }
                }
                RoundButton {
                    objectName: "support-new-messages"
                    visible: chat.signedIn && page.hasNew
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 16
                    width: 40
                    height: 40
                    ToolTip.visible: hovered
                    ToolTip.text: Texts.get("supportNewMessages")
                    Accessible.name: Texts.get("supportNewMessages")
                    contentItem: Icon { name: "arrow_downward"; color: Theme.colors.onPrimaryContainer }
                    background: Rectangle { radius: 12; color: Theme.colors.primaryContainer }
                    onClicked: page.scrollToBottom()
                }
            }
        }

        Rectangle {
            id: composerBox
            anchors.bottom: parent.bottom
            width: parent.width
            height: chat.signedIn ? composer.implicitHeight : 0
            visible: chat.signedIn
            color: Theme.colors.surface
            readonly property QtObject chatModel: chat
            readonly property Item chatPage: page
            SupportComposer {
                id: composer
                width: Math.min(parent.width, 760)
                anchors.horizontalCenter: parent.horizontalCenter
                chat: composerBox.chatModel
                page: composerBox.chatPage
            }
        }

        Rectangle {
            objectName: "support-drop-overlay"
            anchors.fill: parent
            visible: page.dragging
            color: Theme.withAlpha(Theme.colors.primaryContainer, 200)
            Column {
                anchors.centerIn: parent
                spacing: 8
                Icon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "file_download"
                    size: 48
                    color: Theme.colors.onPrimaryContainer
                }
                Label {
                    text: Texts.get("supportDropHint")
                    font: Theme.fonts.titleMedium
                    color: Theme.colors.onPrimaryContainer
                }
            }
        }
    }
}
