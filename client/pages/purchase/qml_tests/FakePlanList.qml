// The plan list page's model as the page uses it.
import QtQuick

QtObject {
    property bool loading: false
    property bool failed: false
    property var plans: []
    property int loads: 0
    property int closes: 0
    function load() { loads++ }
    function close() { closes++ }
}
