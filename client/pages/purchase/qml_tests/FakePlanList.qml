// The plan list page's model as the page uses it.
import QtQuick

QtObject {
    property bool loading: false
    property bool failed: false
    property var plans: []
    property bool signedIn: true
    property bool hasSubscription: false
    property string planName: ""
    property string trafficText: "—"
    property string expiryText: ""
    property int loads: 0
    property int closes: 0
    property int signInAsks: 0
    function load() { loads++ }
    function close() { closes++ }
    function askSignIn() { signInAsks++ }
    function planJson(id) { return JSON.stringify({ id: id, name: "Plan " + id }) }
}
