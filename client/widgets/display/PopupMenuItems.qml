// The entries of a menu and, slid in over them, the sub-menu of the entry last chosen. A
// sub-menu is a nested list with a back arrow and the entry's label as its title.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets

FocusScope {
    id: itemsRoot
    property var items: []
    property real minWidth: 200
    property real itemPadding: 16
    property real fontSize: 15
    property var subItems: []
    property string subTitle: ""
    property bool subMenuShown: false
    readonly property alias slide: slide
    readonly property alias mainColumn: mainColumn
    readonly property Item subMenu: subLoader.item
    signal closeRequested()

    implicitWidth: slide.implicitWidth
    implicitHeight: slide.implicitHeight

    function hasAction(item) { return !!item && (!!item.onPressed || (!!item.subItems && item.subItems.length > 0)) }
    function choose(item) {
        if (!hasAction(item)) return
        if (item.subItems && item.subItems.length > 0) {
            subItems = item.subItems
            subTitle = item.label || ""
            subMenuShown = true
            Qt.callLater(function() { if (subLoader.item) subLoader.item.focusFirst() })
            return
        }
        // The menu closes before the action runs, so an action may open another pop-up.
        closeRequested()
        item.onPressed()
    }
    function back() {
        subMenuShown = false
        focusFirst()
    }
    function entryAt(i) { return entries.itemAt(i) }
    function focusFirst() {
        for (var i = 0; i < entries.count; ++i) {
            var e = entries.itemAt(i)
            if (e && e.enabled) { e.forceActiveFocus(); return }
        }
        itemsRoot.forceActiveFocus()
    }
    function _move(from, step) {
        for (var i = from + step; i >= 0 && i < entries.count; i += step) {
            var e = entries.itemAt(i)
            if (e && e.enabled) { e.forceActiveFocus(); return }
        }
    }

    AnimatedCrossSlide {
        id: slide
        anchors.fill: parent
        duration: 250
        crossState: itemsRoot.subMenuShown ? "showSecond" : "showFirst"
        first: ColumnLayout {
            id: mainColumn
            spacing: 0
            width: implicitWidth
            Repeater {
                id: entries
                model: itemsRoot.items
                delegate: MenuEntry {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    data_: modelData
                    // A divider after every entry but the last.
                    Rectangle {
                        visible: index < itemsRoot.items.length - 1
                        anchors.bottom: parent.bottom
                        width: parent.width; height: 1
                        color: itemsRoot.Theme.colors.outlineVariant
                        opacity: 0.5
                    }
                    Keys.onUpPressed: itemsRoot._move(index, -1)
                    Keys.onDownPressed: itemsRoot._move(index, 1)
                }
            }
        }
        second: ColumnLayout {
            spacing: 0
            width: implicitWidth
            visible: itemsRoot.subItems.length > 0
            Row {
                leftPadding: 8; topPadding: 6; rightPadding: 0; bottomPadding: 2
                spacing: 4
                ToolButton {
                    id: backButton
                    objectName: "subMenuBack"
                    padding: 8
                    implicitWidth: 34; implicitHeight: 34
                    onClicked: itemsRoot.back()
                    contentItem: Icon {
                        name: "arrow_back"; size: 18
                        color: itemsRoot.Theme.withAlpha(itemsRoot.Theme.colors.onSurfaceVariant, 204)
                    }
                    Accessible.name: Texts.get("back")
                }
                Text {
                    visible: itemsRoot.subTitle !== ""
                    anchors.verticalCenter: backButton.verticalCenter
                    text: itemsRoot.subTitle
                    font: itemsRoot.Theme.fonts.bodySmall
                    color: itemsRoot.Theme.withAlpha(itemsRoot.Theme.colors.onSurfaceVariant, 204)
                }
            }
            Loader {
                id: subLoader
                active: itemsRoot.subItems.length > 0
                // By address: a component cannot hold itself inline.
                source: Qt.resolvedUrl("PopupMenuItems.qml")
                onLoaded: {
                    item.items = Qt.binding(function() { return itemsRoot.subItems })
                    item.minWidth = Qt.binding(function() { return itemsRoot.minWidth })
                    item.itemPadding = Qt.binding(function() { return itemsRoot.itemPadding })
                    item.fontSize = Qt.binding(function() { return itemsRoot.fontSize })
                    item.closeRequested.connect(itemsRoot.closeRequested)
                }
            }
        }
    }

    Keys.onEscapePressed: function(event) {
        if (subMenuShown) { back(); return }
        event.accepted = false
    }

    component MenuEntry: AbstractButton {
        id: button
        property var data_: null
        readonly property color tint: itemsRoot.hasAction(data_) ? itemsRoot.Theme.colors.onSurface
                                      : itemsRoot.Theme.withAlpha(itemsRoot.Theme.colors.onSurface, 77)
        enabled: itemsRoot.hasAction(data_)
        focusPolicy: Qt.StrongFocus
        hoverEnabled: true
        padding: 0
        implicitWidth: Math.max(itemsRoot.minWidth, row.implicitWidth + itemsRoot.itemPadding + 64)
        implicitHeight: row.implicitHeight + 2 * itemsRoot.itemPadding
        text: data_ ? (data_.label || "") : ""
        Accessible.name: text
        onClicked: itemsRoot.choose(data_)
        Keys.onReturnPressed: itemsRoot.choose(data_)
        Keys.onEnterPressed: itemsRoot.choose(data_)
        background: Rectangle {
            color: button.down ? itemsRoot.Theme.withAlpha(itemsRoot.Theme.colors.onSurface, 30)
                   : (button.hovered || button.visualFocus) ? itemsRoot.Theme.withAlpha(itemsRoot.Theme.colors.onSurface, 20)
                   : "transparent"
        }
        contentItem: Item {
            Row {
                id: row
                x: itemsRoot.itemPadding
                y: itemsRoot.itemPadding
                spacing: 16
                Icon {
                    id: icon
                    visible: !!(button.data_ && button.data_.icon)
                    name: button.data_ && button.data_.icon ? button.data_.icon : ""
                    size: 19
                    color: button.tint
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    width: Math.min(implicitWidth, 360)
                    text: button.text
                    wrapMode: Text.Wrap
                    font.family: itemsRoot.Theme.fonts.bodyMedium.family
                    font.pixelSize: itemsRoot.fontSize
                    color: button.tint
                }
            }
        }
    }
}
