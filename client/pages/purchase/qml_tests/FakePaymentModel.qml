// The payment page's model as the page uses it, with the calls it receives counted.
import QtQuick

QtObject {
    property string tradeNo: "2026121605000001"
    property real amount: 25
    property string name: "Pro plan"
    property string nameKey: ""
    property string kind: "plan"
    property bool loadingMethods: false
    property var methodList: []
    property int selectedMethodId: -1
    readonly property var methods: methodList.map(function(m) {
        return { id: m.id, name: m.name, icon: m.icon, selected: m.id === selectedMethodId }
    })
    property bool useBalance: false
    property real availableFundsCents: 1000
    // The figures are the test's own, worked out by hand from the balance rules: the fake does
    // no arithmetic, so a page that shows the wrong figure cannot agree with it by accident.
    // One set while the balance is off, one while it is on.
    property var figures: ({ appliedCents: 0, remainderCents: 2500, amountDueCents: 2500, balanceCovers: false,
                             gatewayRequired: true })
    property var balanceFigures: figures
    readonly property var shown: useBalance ? balanceFigures : figures
    readonly property real appliedCents: shown.appliedCents
    readonly property real remainderCents: shown.remainderCents
    readonly property real amountDueCents: shown.amountDueCents
    readonly property bool balanceCovers: shown.balanceCovers
    readonly property bool gatewayRequired: shown.gatewayRequired
    property bool canUseBalance: availableFundsCents > 0
    property bool belowMinimum: false
    property real gatewayMinimumCents: 100
    property bool allowBalance: kind !== "deposit"
    property bool submitting: false
    property bool awaitingOutsidePayment: false
    property bool finishing: false
    property bool syncDialogOpen: false
    property int syncAttempt: 0

    property int started: 0
    property int firstFrames: 0
    property int closed: 0
    property int pays: 0
    property int paidReports: 0
    property int refreshes: 0
    property int copies: 0

    signal openPaymentWebView(string url)
    signal dismissPaymentWebView()
    signal finishedToFirstPage(string noticeKey)

    function start() { started++ }
    function firstFrameShown() { firstFrames++ }
    function close() { closed++ }
    function pay() { pays++ }
    function reportPaid() { paidReports++ }
    function refreshMethods() { refreshes++ }
    function copyOrderNo() { copies++ }
    function cancelSync() { syncDialogOpen = false }
}
