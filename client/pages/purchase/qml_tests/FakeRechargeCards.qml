// The recharge card page's model as the page uses it: the state is set by the test, the
// calls are recorded.
import QtQuick

QtObject {
    property bool signedIn: true
    property bool enabled: true
    property string minYuan: "1"
    property string maxYuan: "350"
    property int dailyLimit: 20
    property int expireDays: 30
    property bool hasFunds: true
    property string balanceYuan: "123.45"
    property string commissionYuan: "2.5"
    property var cards: []
    property bool creating: false
    property bool redeeming: false
    property bool refreshing: false
    property int loads: 0
    property int refreshes: 0
    property int closes: 0
    property var createdWith: []
    property var redeemedWith: []
    property var previewAnswers: []
    property var copied: []

    signal amountCleared()
    signal codeCleared()
    signal created(string code, string yuan, string link)
    signal giftPreviewRequested(string title, string description, var lines)

    function load() { loads++ }
    function refresh() { refreshes++ }
    function create(text) { createdWith = createdWith.concat([text]) }
    function redeem(text) { redeemedWith = redeemedWith.concat([text]) }
    function answerGiftPreview(yes) { previewAnswers = previewAnswers.concat([yes]) }
    function shareLink(code) { return "https://panel.test/#/recharge-card?redeem=" + code }
    function copyCode(code) { copied = copied.concat(["code:" + code]) }
    function copyLink(code) { copied = copied.concat(["link:" + code]) }
    function close() { closes++ }
}
