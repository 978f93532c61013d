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
    id: listItem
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
        var d = listItem.delegate
        switch (kind) {
        case "switch":
            d.changed(!d.value)
            return
        case "radio":
            d.tapped()
            return
        case "input": {
            var root = Sections.findRoot(listItem)
            if (!root) return
            root.showCommonDialog(inputDialogComponent, {properties: {
                title: d.title, value: d.value, suffixText: d.suffixText, resetValue: d.resetValue,
                validator: d.validator
            }}).then(function(v) { d.changed(v) })
            return
        }
        case "options": {
            var r = Sections.findRoot(listItem)
            if (!r) return
            // Made from its file: the dialog's rows are ListItems themselves.
            if (!listItem._optionsDialog) listItem._optionsDialog = Qt.createComponent(Qt.resolvedUrl("OptionsDialog.qml"), Component.PreferSynchronous)
            if (listItem._optionsDialog.status !== Component.Ready) { console.warn(listItem._optionsDialog.errorString()); return }
            r.showCommonDialog(listItem._optionsDialog, {properties: {
                title: d.title, options: d.options, value: d.value, textBuilder: d.textBuilder
            }}).then(function(v) { d.changed(v) })
            return
        }
        case "open": {
            if (Sections.viewModeOf(listItem) === "mobile" && rowControl.openContainer) {
                rowControl.openContainer()
                return
            }
            var host = Sections.findRoot(listItem)
            if (!host || !d.page) return
            host.showExtend(d.page, {maxWidth: d.maxWidth, blur: d.blur, forcePage: true})
                .then(function(v) { d.changed(v) })
            return
        }
        default:
            listItem.tapped()
        }
    }

    Component { id: inputDialogComponent; InputDialog {} }
    property Component _optionsDialog: null

    Loader {
        id: body
        width: listItem.width
        sourceComponent: listItem.kind === "open" ? openComponent : rowComponent
    }
    Component {
        id: openComponent
        OpenContainer {
            width: listItem.width
            tappable: false
            closedBuilder: rowComponent
            openBuilder: listItem.delegate.page
            onClosed: function(value) { listItem.delegate.changed(value) }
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
            readonly property var pad: listItem.contentPadding ? listItem.contentPadding
                                     : {"left": 16, "right": listItem.kind === "switch" ? 8 : 16, "top": 0, "bottom": 0}
            width: listItem.width
            leftPadding: pad.left
            rightPadding: pad.right
            topPadding: pad.top + (listItem.dense ? 8 : 12)
            bottomPadding: pad.bottom + (listItem.dense ? 8 : 12)
            focusPolicy: Qt.StrongFocus
            Accessible.name: listItem.title
            Accessible.description: listItem.subtitle
            Accessible.role: listItem.kind === "switch" ? Accessible.CheckBox
                           : listItem.kind === "radio" ? Accessible.RadioButton : Accessible.Button
            Accessible.checkable: listItem.kind === "switch" || listItem.kind === "radio"
            Accessible.checked: listItem.kind === "switch" ? listItem.delegate.value
                              : listItem.kind === "radio" ? (radioControl ? radioControl.checked : false) : false
            onClicked: listItem.rowTapped(rowControl)
            Keys.onReturnPressed: listItem.rowTapped(rowControl)
            Keys.onEnterPressed: listItem.rowTapped(rowControl)

            contentItem: RowLayout {
                spacing: listItem.horizontalTitleGap === null || listItem.horizontalTitleGap === undefined ? 16 : listItem.horizontalTitleGap
                Loader {
                    id: leadingLoader
                    Layout.alignment: Qt.AlignVCenter
                    visible: listItem.kind === "radio" || listItem.leading !== null
                    active: visible
                    sourceComponent: listItem.kind === "radio" ? radioComponent : listItem.leading
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 2
                    Label {
                        objectName: "title"
                        Layout.fillWidth: true
                        text: listItem.title
                        wrapMode: Text.Wrap
                        font: listItem.Theme.fonts.bodyLarge
                        color: listItem.Theme.colors.onSurface
                    }
                    Label {
                        objectName: "subtitle"
                        Layout.fillWidth: true
                        visible: listItem.subtitle.length > 0
                        text: listItem.subtitle
                        wrapMode: Text.Wrap
                        font: listItem.Theme.fonts.bodyMedium
                        color: listItem.Theme.colors.onSurfaceVariant
                    }
                }
                CommonSwitch {
                    id: toggle
                    objectName: "switch"
                    visible: listItem.kind === "switch"
                    Layout.alignment: Qt.AlignVCenter
                    focusPolicy: Qt.StrongFocus
                    checked: listItem.kind === "switch" && listItem.delegate.value
                    Accessible.name: listItem.title
                    onToggled: {
                        var v = checked
                        checked = Qt.binding(function() { return listItem.kind === "switch" && listItem.delegate.value })
                        listItem.delegate.changed(v)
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
            readonly property Item group: Sections.findRadioGroup(listItem)
            autoExclusive: false
            padding: 0
            focusPolicy: Qt.NoFocus
            checked: group !== null && listItem.delegate.value === group.value
            onClicked: {
                checked = Qt.binding(function() { return radio.group !== null && listItem.delegate.value === radio.group.value })
                if (group) group.select(listItem.delegate.value)
            }
        }
    }
}
