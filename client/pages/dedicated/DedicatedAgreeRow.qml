// The agreement row of the buy page and the renew sheet: a check box and "I have read and
// agree to the " with the terms' name in the primary colour. The box and the first part
// toggle the agreement, the name opens the terms; none of it reacts while `locked`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zup.Theme
import Zup.Dedicated

RowLayout {
    id: row
    objectName: "dedicated-agree-row"
    property bool checked: false
    property bool locked: false
    signal toggled(bool on)
    signal openTerms()
    spacing: 0
    readonly property alias box: box
    readonly property alias label: label
    // The terms' name as the link the label's tap looks for.
    function termsLink(name) { return "<a href=\"terms\"><b>" + name + "</b></a>" }

    CheckBox {
        id: box
        objectName: "dedicated-agree-box"
        checked: row.checked
        enabled: !row.locked
        onToggled: { row.toggled(box.checked); box.checked = Qt.binding(function() { return row.checked }) }
    }
    Label {
        id: label
        objectName: "dedicated-agree-text"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        textFormat: Text.StyledText
        linkColor: Theme.colors.primary
        font: Theme.fonts.bodyMedium
        color: Theme.colors.onSurface
        text: Texts.get("dedicatedAgreePrefix") + row.termsLink(Texts.get("dedicatedTermsName"))
        TapHandler {
            onTapped: function(point) {
                if (row.locked) return
                if (label.linkAt(point.position.x, point.position.y) !== "") row.openTerms()
                else row.toggled(!row.checked)
            }
        }
    }
}
