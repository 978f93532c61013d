// A settings view's body: a lazily built vertical list of the entries (components, and the
// header and divider entries of Sections.generateSection), with 16 below the last.
import QtQuick
import QtQuick.Controls
import Zup.Theme

ListView {
    id: list
    property var items: []
    model: items.length
    bottomMargin: 16
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    keyNavigationEnabled: false
    ScrollBar.vertical: ScrollBar {}
    delegate: Loader {
        id: entry
        required property int index
        readonly property var spec: list.items[index]
        width: ListView.view.width
        sourceComponent: spec && typeof spec.createObject === "function" ? spec
                       : spec && spec.header ? headerComponent
                       : spec && spec.divider ? dividerComponent : null
        Component {
            id: headerComponent
            ListHeader { title: entry.spec.title; isFirst: entry.spec.isFirst }
        }
        Component { id: dividerComponent; ListDivider {} }
    }
}
