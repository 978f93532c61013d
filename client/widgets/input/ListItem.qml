// A settings row: title, optional leading icon and subtitle, its behaviour chosen by the
// delegate (Delegate, OpenDelegate, OptionsDelegate, InputDelegate, SwitchDelegate,
// RadioDelegate). What the user chose goes to the delegate's `changed`; the row stores
// nothing. The plain delegate's tap is the row's `tapped`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets
import Zup.Display

Item {
    id: item
    property string title
    property string subtitle
    property Component leading: null
    property QtObject delegate: Delegate {}
    // {left, right, top, bottom}; 16 left and right (8 right for a switch row) when null.
    property var contentPadding: null
    property bool dense: false
    property var horizontalTitleGap: null
    signal tapped()

    readonly property string kind: delegate ? delegate.kind : "plain"
    readonly property Item row: kind === "open" ? (body.item ? body.item.closedItem : null) : body.item
    readonly property Item switchItem: row ? row.switchControl : null
    readonly property Item radioItem: row ? row.radioControl : null
    // The container transform of an open row in the mobile view.
    readonly property Item container: kind === "open" ? body.item : null

    implicitWidth: body.item ? body.item.implicitWidth : 0
    implicitHeight: body.item ? body.item.implicitHeight : 0

    function rowTapped(rowControl) {
        var d = item.delegate
        switch (kind) {
        case "switch":
            d.changed(!d.value)
            return
        case "radio":
            d.tapped()
            return
        case "input": {
            var root = Sections.findRoot(item)
            if (!root) return
            root.showCommonDialog(inputDialogComponent, {properties: {
                title: d.title, value: d.value, suffixText: d.suffixText, resetValue: d.resetValue,
                validator: d.validator
            }}).then(function(v) { d.changed(v) })
            return
        }
        case "options": {
            var r = Sections.findRoot(item)
            if (!r) return
            r.showCommonDialog(optionsDialogComponent, {properties: {
                title: d.title, options: d.options, value: d.value, textBuilder: d.textBuilder
            }}).then(function(v) { d.changed(v) })
            return
        }
        case "open": {
            if (Sections.viewModeOf(item) === "mobile" && rowControl.openContainer) {
                rowControl.openContainer()
                return
            }
            var host = Sections.findRoot(item)
            if (!host || !d.page) return
            host.showExtend(d.page, {maxWidth: d.maxWidth, blur: d.blur, forcePage: true})
                .then(function(v) { d.changed(v) })
            return
        }
        default:
            item.tapped()
        }
    }

    Component { id: inputDialogComponent; InputDialog {} }
    Component { id: optionsDialogComponent; OptionsDialog {} }

    Loader {
        id: body
        width: item.width
        sourceComponent: item.kind === "open" ? openComponent : rowComponent
    }
    Component {
        id: openComponent
        OpenContainer {
            width: item.width
            tappable: false
            closedBuilder: rowComponent
            openBuilder: item.delegate.page
            onClosed: function(value) { item.delegate.changed(value) }
        }
    }

    Component {
        id: rowComponent
        ItemDelegate {
            id: rowControl
            objectName: "listItemRow"
            property var openContainer: null
            readonly property alias switchControl: toggle
            readonly property Item radioControl: leadingLoader.item && leadingLoader.item.isRadio ? leadingLoader.item : null
            readonly property var pad: item.contentPadding ? item.contentPadding
                                     : {"left": 16, "right": item.kind === "switch" ? 8 : 16, "top": 0, "bottom": 0}
            width: item.width
            leftPadding: pad.left
            rightPadding: pad.right
            topPadding: pad.top + (item.dense ? 8 : 12)
            bottomPadding: pad.bottom + (item.dense ? 8 : 12)
            focusPolicy: Qt.StrongFocus
            Accessible.name: item.title
            Accessible.description: item.subtitle
            Accessible.role: item.kind === "switch" ? Accessible.CheckBox
                           : item.kind === "radio" ? Accessible.RadioButton : Accessible.Button
            Accessible.checkable: item.kind === "switch" || item.kind === "radio"
            Accessible.checked: item.kind === "switch" ? item.delegate.value
                              : item.kind === "radio" ? (radioControl ? radioControl.checked : false) : false
            onClicked: item.rowTapped(rowControl)
            Keys.onReturnPressed: item.rowTapped(rowControl)
            Keys.onEnterPressed: item.rowTapped(rowControl)

            contentItem: RowLayout {
                spacing: item.horizontalTitleGap === null || item.horizontalTitleGap === undefined ? 16 : item.horizontalTitleGap
                Loader {
                    id: leadingLoader
                    Layout.alignment: Qt.AlignVCenter
                    visible: item.kind === "radio" || item.leading !== null
                    active: visible
                    sourceComponent: item.kind === "radio" ? radioComponent : item.leading
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 2
                    Label {
                        objectName: "title"
                        Layout.fillWidth: true
                        text: item.title
                        wrapMode: Text.Wrap
                        font: item.Theme.fonts.bodyLarge
                        color: item.Theme.colors.onSurface
                    }
                    Label {
                        objectName: "subtitle"
                        Layout.fillWidth: true
                        visible: item.subtitle.length > 0
                        text: item.subtitle
                        wrapMode: Text.Wrap
                        font: item.Theme.fonts.bodyMedium
                        color: item.Theme.colors.onSurfaceVariant
                    }
                }
                Switch {
                    id: toggle
                    objectName: "switch"
                    visible: item.kind === "switch"
                    Layout.alignment: Qt.AlignVCenter
                    focusPolicy: Qt.StrongFocus
                    checked: item.kind === "switch" && item.delegate.value
                    Accessible.name: item.title
                    onToggled: {
                        var v = checked
                        checked = Qt.binding(function() { return item.kind === "switch" && item.delegate.value })
                        item.delegate.changed(v)
                    }
                }
            }
        }
    }

    Component {
        id: radioComponent
        RadioButton {
            id: radio
            objectName: "radio"
            readonly property bool isRadio: true
            readonly property Item group: Sections.findRadioGroup(item)
            autoExclusive: false
            padding: 0
            focusPolicy: Qt.NoFocus
            checked: group !== null && item.delegate.value === group.value
            onClicked: {
                checked = Qt.binding(function() { return radio.group !== null && item.delegate.value === radio.group.value })
                if (group) group.select(item.delegate.value)
            }
        }
    }
}
