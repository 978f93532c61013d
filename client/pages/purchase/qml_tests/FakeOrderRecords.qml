// The order record page's model as the page uses it, with the calls it receives recorded.
import QtQuick

QtObject {
    property string phase: "data"
    property bool notLoggedIn: false
    property var orders: []
    property bool busy: false
    property int ensures: 0
    property int refreshes: 0
    property int closes: 0
    property var cancelled: []
    property var paid: []

    signal openPayment(string tradeNo, real amount, string name, string nameKey, string kind)

    function ensure() { ensures++ }
    function refresh() { refreshes++ }
    function close() { closes++ }
    function cancel(tradeNo) { cancelled = cancelled.concat([tradeNo]) }
    function pay(tradeNo) { paid = paid.concat([tradeNo]) }
}
