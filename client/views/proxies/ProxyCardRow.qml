// One row of cards, `columns` across with 8 between, for the list body and a group's tab
// page. The row makes its cards once and refills them from `cards` when it is reused for
// other members, so a scroll moves and refills rows instead of making cards.
import QtQuick
import Zup.Proxies

Item {
    id: row
    property ProxiesModel model: null
    // The row's faces (ProxiesModel.faceMap), at most `columns`.
    property var cards: []
    property int columns: 1
    property real cardHeight: height
    property string groupName
    property string groupType
    property string testUrl
    // The layer under all rows that draws the cards' faces, and where this row lies in it.
    property Item faceLayer: null
    property real faceX: 0
    property real faceY: 0
    // False while the row is made but not yet placed: its faces stay out of the layer.
    property bool facesShown: true
    readonly property real cellWidth: (width - (columns - 1) * 8) / columns

    Repeater {
        model: row.columns
        ProxyCard {
            required property int index
            readonly property var face: row.cards && index < row.cards.length ? row.cards[index] : null
            x: index * (row.cellWidth + 8)
            width: row.cellWidth
            height: row.cardHeight
            visible: face !== null
            faceLayer: row.faceLayer
            faceX: row.faceX + x
            faceY: row.faceY
            faceShown: row.facesShown
            model: row.model
            groupName: row.groupName
            groupType: row.groupType
            testUrl: row.testUrl
            cardType: row.model ? row.model.cardType : "expand"
            proxyName: face ? face.name : ""
            proxyType: face ? face.type : ""
            desc: face ? face.desc : ""
            delay: face ? face.delay : undefined
            selected: face ? face.selected : false
            pinned: face ? face.pinned : false
        }
    }
}
