// A card header: the info's icon and label (with a tooltip when the label is cut), and
// right-aligned actions. With actions the header loses 8 (scaled) at top and bottom and
// the actions sit in a box one title line plus 16 high.
import QtQuick
import QtQuick.Layouts
import Zup.Theme
import Zup.Widgets

Item {
    id: header
    property var info: null
    property list<Item> actions
    property real inset: Theme.ap(16)
    property real bottomInset: inset
    readonly property bool hasActions: actions.length > 0
    readonly property real topPad: hasActions ? inset - Theme.ap(8) : inset
    readonly property real bottomPad: hasActions ? bottomInset - Theme.ap(8) : bottomInset
    readonly property alias actionBox: actionBox
    implicitWidth: row.implicitWidth + 2 * inset
    implicitHeight: row.implicitHeight + topPad + bottomPad

    RowLayout {
        id: row
        x: header.inset
        y: header.topPad
        width: header.width - 2 * header.inset
        spacing: 8
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Icon {
                name: header.info ? (header.info.iconData || "") : ""
                visible: name !== ""
                size: 24
                color: header.Theme.colors.onSurfaceVariant
            }
            TooltipText {
                Layout.fillWidth: true
                text: header.info ? header.info.label : ""
                font: header.Theme.fonts.titleSmall
                // A narrow card's longer label ("Системный прокси" in a 400 px window)
                // shrinks a little before it is cut.
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 11
                color: header.Theme.colors.onSurfaceVariant
            }
        }
        Item {
            id: actionBox
            visible: header.hasActions
            implicitHeight: header.Theme.measure.titleSmallHeight + header.Theme.ap(16)
            implicitWidth: actionRow.implicitWidth
            Row {
                id: actionRow
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                children: header.actions
            }
        }
    }
}
