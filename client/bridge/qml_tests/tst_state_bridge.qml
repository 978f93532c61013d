import QtQuick
import QtTest
import Zup.State

TestCase {
    id: root
    name: "StateBridge"

    property var loading: StateBridge.watch("loadingProvider")
    property var logs: StateBridge.logsModel()

    Text {
        id: busy
        text: root.loading.value ? "busy" : "idle"
    }

    SignalSpy {
        id: inserts
        target: root.logs
        signalName: "rowsInserted"
    }

    function test_bindingFollowsAChangeMadeInCpp() {
        compare(busy.text, "idle")
        driver.setLoading(true)
        compare(busy.text, "busy")
        driver.setLoading(false)
        compare(busy.text, "idle")
    }

    function test_callsFromQmlReachTheGlobalState() {
        verify(StateBridge.set("initProvider", true))
        compare(driver.globalIsInit(), true)
        compare(StateBridge.read("initProvider"), true)
        compare(StateBridge.call("sortNumProvider", "add"), 0)
        compare(driver.globalSortNum(), 1)
        StateBridge.set("queryProvider", "hk", "proxies")
        compare(StateBridge.watch("queryProvider", "proxies").value, "hk")
    }

    function test_logModelGrowsByRowInserts() {
        inserts.clear()
        var before = root.logs.count
        driver.addLog("first")
        driver.addLog("second")
        compare(inserts.count, 2)
        compare(root.logs.count, before + 2)
        compare(root.logs.rowCount(), driver.globalLogCount())
        compare(root.logs.get(root.logs.count - 1).Payload, "second")
    }

    // Refused calls answer null or undefined with a warning and leave the state alone.
    function test_badNamesAndKeysAreRefused_data() {
        return [
            { tag: "no key", key: undefined, text: "a key is required" },
            { tag: "empty key", key: "", text: "`` is not one of the supported values: proxies" },
            { tag: "unknown key", key: "rules", text: "`rules` is not one of the supported values: proxies" },
            { tag: "not a text", key: 3, text: "the key must be a text" },
        ]
    }
    function test_badNamesAndKeysAreRefused(data) {
        StateBridge.set("queryProvider", "kept", "proxies")
        var warning = new RegExp("queryProvider: " + data.text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"))
        ignoreWarning(warning)
        compare(StateBridge.watch("queryProvider", data.key), null)
        ignoreWarning(warning)
        compare(StateBridge.read("queryProvider", data.key), undefined)
        ignoreWarning(warning)
        compare(StateBridge.set("queryProvider", "lost", data.key), false)
        compare(StateBridge.read("queryProvider", "proxies"), "kept")
    }

    function test_unknownProviderAndOperation() {
        ignoreWarning(/unknown provider nopeProvider/)
        compare(StateBridge.watch("nopeProvider"), null)
        ignoreWarning(/sortNumProvider has no operation nope/)
        compare(StateBridge.call("sortNumProvider", "nope"), undefined)
        ignoreWarning(/isStartProvider is not settable from QML/)
        compare(StateBridge.set("isStartProvider", true), false)
    }
}
