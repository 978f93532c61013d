// A titled block of the theme page: the header (icon, title, actions) over the content,
// 16 apart.
import QtQuick
import Zup.Theme
import Zup.Display

Column {
    id: card
    property var info: null
    property list<Item> actions
    default property alias content: holder.data
    spacing: 16
    InfoHeader {
        width: card.width
        info: card.info
        actions: card.actions
    }
    Item {
        id: holder
        width: card.width
        implicitHeight: childrenRect.height
        height: implicitHeight
    }
}
