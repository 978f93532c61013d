// A selectable setting shown as a label on a plain card.
import QtQuick
import Zup.Theme

CommonCard {
    id: sc
    property string label: ""
    type: "plain"
    text: label
    Item {
        implicitWidth: t.implicitWidth + 24
        implicitHeight: t.implicitHeight + 24
        Text {
            id: t
            x: 12; y: 12
            width: Math.min(implicitWidth, parent.width - 24)
            text: sc.label
            font: sc.Theme.fonts.bodyMedium
            color: sc.foregroundColor
            elide: Text.ElideRight
        }
    }
}
