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

    // Settings records written from a script: a copy of what was read with members
    // replaced, as the settings pages and the dashboard write them.
    function test_recordsSetFromAScriptAreStored_data() {
        return [
            { tag: "locale", name: "appSettingProvider", member: "locale", value: "ja_JP", global: "locale" },
            { tag: "dashboard list", name: "appSettingProvider", member: "dashboardWidgets",
              value: ["networkSpeed", "outboundMode"], global: "dashboardWidgets" },
            { tag: "side-bar labels", name: "appSettingProvider", member: "showLabel", value: true, global: "showLabel" },
            { tag: "theme mode", name: "themeSettingProvider", member: "themeMode", value: "light", global: "themeMode" },
            { tag: "pure black", name: "themeSettingProvider", member: "pureBlack", value: true, global: "pureBlack" },
            { tag: "colour", name: "themeSettingProvider", member: "primaryColor", value: 4285290398, global: "primaryColor" },
        ]
    }
    function test_recordsSetFromAScriptAreStored(data) {
        var copy = {}
        var current = StateBridge.read(data.name)
        for (var k in current) copy[k] = current[k]
        copy[data.member] = data.value
        verify(StateBridge.set(data.name, copy))
        // Read back from the global state's stored record, not through the bridge.
        compare(JSON.stringify(driver.globalSetting(data.name, data.global)), JSON.stringify(data.value))
    }

    // A value lost on its way (null or a scalar for a record) is an error in the caller's
    // script, and the stored record stays.
    function test_aLostRecordIsAnErrorForTheScript_data() {
        return [
            { tag: "null", value: null, text: "expected an object, got null" },
            { tag: "number", value: 3, text: "expected an object, got number" },
            { tag: "text", value: "dark", text: "expected an object, got string" },
        ]
    }
    function test_aLostRecordIsAnErrorForTheScript(data) {
        var copy = {}
        var current = StateBridge.read("themeSettingProvider")
        for (var k in current) copy[k] = current[k]
        copy.themeMode = "dark"
        verify(StateBridge.set("themeSettingProvider", copy))
        var thrown = null
        try {
            StateBridge.set("themeSettingProvider", data.value)
        } catch (e) {
            thrown = e
        }
        verify(thrown !== null, "no error for " + data.tag)
        verify(String(thrown).indexOf(data.text) >= 0, String(thrown))
        compare(driver.globalSetting("themeSettingProvider", "themeMode"), "dark")
    }
}
