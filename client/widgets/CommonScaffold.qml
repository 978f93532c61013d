// The frame of every page: a 56-high top bar (title, actions, optional in-bar search), the
// body below it and an optional floating action button. Search mode is on while the
// current search state has a `query` (the empty text counts). Typing reports to the
// state's `onSearch` but never writes `query`.
import QtQuick
import QtQuick.Controls
import Zup.Theme

Item {
    id: frame
    // A ready-made bar: shown unchanged; title, actions and search are then not used.
    property Component appBar: null
    default property alias body: bodyArea.data
    property color backgroundColor: Theme.colors.surface
    property string title
    property list<Item> actions
    property Component floatingActionButton: null
    // {onSearch: function(text), autoAddSearch: bool, query: text or undefined}
    property var searchState: null
    property bool resizeToAvoidBottomInset: true
    // Whether the bar shows a back button outside search mode; set by the page's route.
    property bool canPop: StackView.index > 0

    readonly property bool searching: _current !== null && _current.query !== undefined && _current.query !== null
    readonly property alias searchField: searchInput
    property var _current: null
    property var _config: null

    function handleExitSearching() {
        if (!searching) return
        _handleClearInput()
        _update(function(s) { return Ui.copySearchState(s, {query: undefined}) })
    }
    function _handleClearInput() {
        searchInput.text = ""
        if (_current && _current.onSearch) _current.onSearch("")
    }
    function _handleClear() {
        if (searchInput.text.length > 0) _handleClearInput()
        else _update(function(s) { return Ui.copySearchState(s, {query: undefined}) })
    }
    function _update(f) { _current = f(_current) }

    onSearchStateChanged: {
        if (Ui.sameSearchState(_config, searchState)) { _config = searchState; return }
        _config = searchState
        _current = Ui.copySearchState(searchState)
    }
    Component.onCompleted: { _config = searchState; _current = Ui.copySearchState(searchState) }
    onSearchingChanged: if (searching) { searchInput.text = _current.query || ""; searchInput.forceActiveFocus() }

    Rectangle { anchors.fill: parent; color: frame.backgroundColor }

    // The bar slot.
    Item {
        id: barSlot
        width: parent.width
        height: 56
        z: 1
        Loader {
            anchors.fill: parent
            active: frame.appBar !== null
            sourceComponent: frame.appBar
        }
        SystemBackBlock {
            anchors.fill: parent
            visible: frame.appBar === null
            active: frame.searching && frame.appBar === null
            CommonPopScope {
                id: searchScope
                anchors.fill: parent
                active: frame.searching && frame.appBar === null
                onPop: function() {
                    if (frame.searching) { frame.handleExitSearching(); return false }
                    return true
                }
                Rectangle {
                    id: bar
                    objectName: "topBar"
                    anchors.fill: parent
                    color: frame.searching ? (Theme.dark ? "#212121" : "#ffffff") : frame.backgroundColor
                    Behavior on color { ColorAnimation { duration: 200 } }
                    readonly property color iconColor: frame.searching ? "#9e9e9e" : Theme.colors.onSurfaceVariant

                    IconButton {
                        id: leading
                        objectName: "leading"
                        x: 4
                        anchors.verticalCenter: parent.verticalCenter
                        visible: frame.searching || frame.canPop
                        label: Texts.get("back")
                        iconName: "arrow_back"
                        iconColor: bar.iconColor
                        onClicked: frame.searching ? frame.handleExitSearching() : BackDispatcher.back()
                    }
                    Label {
                        id: titleLabel
                        objectName: "title"
                        visible: !frame.searching
                        anchors.left: leading.visible ? leading.right : parent.left
                        anchors.leftMargin: leading.visible ? 4 : 16
                        anchors.right: actionRow.left
                        anchors.verticalCenter: parent.verticalCenter
                        text: frame.title
                        elide: Text.ElideRight
                        font: Theme.fonts.titleLarge
                        color: Theme.colors.onSurface
                    }
                    TextField {
                        id: searchInput
                        objectName: "searchField"
                        visible: frame.searching
                        anchors.left: leading.right
                        anchors.leftMargin: 4
                        anchors.right: actionRow.left
                        anchors.verticalCenter: parent.verticalCenter
                        placeholderText: Texts.get("search")
                        font: Theme.fonts.titleLarge
                        color: Theme.dark ? "#ffffff" : "#000000"
                        placeholderTextColor: "#9e9e9e"
                        background: null
                        height: 48
                        topPadding: 0
                        bottomPadding: 0
                        verticalAlignment: TextInput.AlignVCenter
                        selectByMouse: true
                        onTextEdited: if (frame._current && frame._current.onSearch) frame._current.onSearch(text)
                    }
                    ActionRow {
                        id: actionRow
                        objectName: "actions"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        items: frame.searching ? [closeButton]
                             : (frame._current && frame.searchState && frame.searchState.autoAddSearch
                                ? [searchButton].concat(frame._actionList()) : frame._actionList())
                    }
                }
            }
        }
    }
    function _actionList() {
        var out = []
        for (var i = 0; i < actions.length; ++i) out.push(actions[i])
        return out
    }

    Item {
        visible: false
    IconButton {
        id: searchButton
        objectName: "searchButton"
        label: Texts.get("search")
        iconName: "search"
        iconColor: bar.iconColor
        onClicked: frame._update(function(s) { return Ui.copySearchState(s, {query: ""}) })
    }
    IconButton {
        id: closeButton
        objectName: "closeButton"
        label: Texts.get("close")
        iconName: "close"
        iconColor: bar.iconColor
        onClicked: frame._handleClear()
    }
    }

    Item {
        id: bodyArea
        objectName: "body"
        anchors.top: barSlot.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }

    Loader {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        active: frame.floatingActionButton !== null
        sourceComponent: frame.floatingActionButton
    }
}
