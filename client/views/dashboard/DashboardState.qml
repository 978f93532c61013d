// What the dashboard reads and calls. Tests and hosts set the properties; when the state
// bridge (`Zup.State`'s StateBridge) is registered in the process, `connectBridge()` follows
// its providers instead and saves the tile list through the application settings.
import QtQuick
import Zup.Theme

QtObject {
    id: state
    // The stored `dashboardWidgets` setting (a list of names, or anything else).
    property var dashboardWidgets: undefined
    property string coreStatus: "disconnected"
    property var runTime: null
    property var traffics: []
    property var totalTraffic: ({up: 0, down: 0})
    property var detection: ({isLoading: false, ipInfo: null})
    property var localIp: null
    property var firstConnect: ({stage: "ready"})
    property int mixedPort: 7890
    // Callbacks of the host; each may be left out.
    property var onSaveWidgets: null    // function(names)
    property var onRestartCore: null
    property var onUpdateStatus: null   // function(bool)
    property var onToPage: null         // function(label)
    property var onRetry: null          // function() -> promise
    property var onShowMessage: null    // function(message, options) -> promise of bool
    property var onOpenPurchase: null
    readonly property bool running: runTime !== null && runTime !== undefined
    property var bridge: null
    property var _watches: []

    function saveWidgets(names) {
        if (onSaveWidgets) { onSaveWidgets(names); return }
        if (bridge) {
            var settings = bridge.read("appSettingProvider") || {}
            var copy = {}
            for (var k in settings) copy[k] = settings[k]
            copy.dashboardWidgets = names
            bridge.set("appSettingProvider", copy)
            return
        }
        dashboardWidgets = names
    }
    function showMessage(message, options) {
        return onShowMessage ? onShowMessage(message, options) : Promise.resolve(false)
    }
    function showDetectionTip() {
        return showMessage(Texts.get("detectionTip"), {title: Texts.get("tip"), cancelable: false})
    }

    // The watches outlive this object unless let go: a watch answers to the bridge, and its
    // handler would write into a state whose page is gone (the dashboard is left and made
    // again), every second while the proxy runs.
    function _watch(name, apply) {
        var w = bridge.watch(name)
        if (!w) return
        apply(w.value)
        var handler = function() { apply(w.value) }
        w.valueChanged.connect(handler)
        _watches.push({watch: w, handler: handler})
    }
    function disconnectBridge() {
        var watches = _watches
        _watches = []
        for (var i = 0; i < watches.length; ++i) {
            watches[i].watch.valueChanged.disconnect(watches[i].handler)
        }
    }
    Component.onDestruction: disconnectBridge()
    // Follows the process's state bridge when there is one; false without it.
    function connectBridge() {
        var b = null
        try {
            var probe = Qt.createQmlObject("import QtQml; import Zup.State; QtObject { property var b: StateBridge }", state)
            b = probe.b
        } catch (e) {
            return false
        }
        if (!b) return false
        bridge = b
        // In the program the window's `app` (the application root) carries out the actions.
        if (typeof app !== "undefined" && app) {
            if (!onUpdateStatus) onUpdateStatus = function(on) { app.updateStatus(on) }
            if (!onRestartCore) onRestartCore = function() { app.restartCore() }
            if (!onToPage) onToPage = function(label) { app.selectPage(label) }
            if (!onOpenPurchase) onOpenPurchase = function() { app.selectPage("purchase") }
        }
        _watch("appSettingProvider", function(v) { state.dashboardWidgets = v ? v.dashboardWidgets : undefined })
        _watch("coreStatusProvider", function(v) { state.coreStatus = v || "disconnected" })
        _watch("runTimeProvider", function(v) { state.runTime = v === undefined ? null : v })
        _watch("trafficsProvider", function(v) { state.traffics = v || [] })
        _watch("totalTrafficProvider", function(v) { state.totalTraffic = v || {up: 0, down: 0} })
        _watch("localIpProvider", function(v) { state.localIp = v === undefined ? null : v })
        _watch("patchOrvexConfigProvider", function(v) { if (v && v.mixedPort) state.mixedPort = v.mixedPort })
        return true
    }
}
