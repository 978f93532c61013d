// The plan purchase page's model as the page uses it: the state is set by the test, the
// calls are counted and the dialogs' answers recorded.
import QtQuick

QtObject {
    id: fake
    property string planName: "Pro"
    property real transferEnable: 100
    property int deviceLimit: 3
    property var periods: []
    property string period: ""
    property string couponText: ""
    property bool checking: false
    property bool busy: false
    readonly property bool canBuy: period !== "" && !busy
    property bool hasCoupon: false
    property string couponName: ""
    property string orderText: "0"
    property string discountText: "0"
    property string payableText: "0"
    property real discountCents: 0
    property var chosen: []
    property int verifies: 0
    property int purchases: 0
    property int closes: 0
    property int processingAnswers: 0
    property var pendingAnswers: []
    property int pushedCloses: 0

    signal openPayment(string tradeNo, real amount, string name, string nameKey, string kind, real machineId, bool wait)
    signal openOrderRecords()
    signal processingDialogRequested()
    signal pendingDedicatedRequested()

    function choosePeriod(key) { chosen = chosen.concat([key]); period = key; hasCoupon = false }
    function verifyCoupon() { verifies++ }
    function purchase() { purchases++ }
    function answerProcessing() { processingAnswers++ }
    function answerPendingDedicated(answer) { pendingAnswers = pendingAnswers.concat([answer]) }
    function pushedPageClosed() { pushedCloses++ }
    function close() { closes++ }
}
