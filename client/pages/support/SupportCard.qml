// The chat's cards: the content column on the secondary container at a quarter of full
// opacity with 16 px corners.
import QtQuick
import Zup.Theme

Rectangle {
    id: card
    default property alias content: column.data
    property alias column: column
    radius: 16
    color: Theme.withAlpha(Theme.colors.secondaryContainer || Theme.colors.secondary, 64)
    implicitHeight: column.implicitHeight + 32
    height: implicitHeight
    Column {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12
    }
}
