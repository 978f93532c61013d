import QtQuick
import QtTest
import Zup.State

TestCase {
    id: root
    name: "StateBridge"

    property var loading: State.watch("loadingProvider")
    property var logs: State.logsModel()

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
        verify(State.set("initProvider", true))
        compare(driver.globalIsInit(), true)
        compare(State.read("initProvider"), true)
        compare(State.call("sortNumProvider", "add"), 0)
        compare(driver.globalSortNum(), 1)
        State.set("queryProvider", "hk", "proxies")
        compare(State.watch("queryProvider", "proxies").value, "hk")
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
}
