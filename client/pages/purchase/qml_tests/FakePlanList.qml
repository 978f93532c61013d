// The plan list page's model as the page uses it.
import QtQuick

QtObject {
    property bool loading: false
    property bool failed: false
    property bool refreshing: false
    property int segment: 0
    property var segmentChoices: []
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
    function selectSegment(i) { segmentChoices = segmentChoices.concat([i]); segment = i === 1 ? 1 : 0 }
    function askSignIn() { signInAsks++ }
    function planJson(id) { return JSON.stringify({ id: id, name: "Plan " + id }) }
}
