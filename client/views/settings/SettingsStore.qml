// The settings the pages read and write, by provider name: the shell's state through
// `bridge` (StateBridge, found by itself when the shell registered it), else a store of
// this process that starts from the records' defaults (tests, previews). Every watch gives
// an object with `value` and `valueChanged`.
pragma Singleton
import QtQuick
import Zup.Settings

QtObject {
    id: store
    property var bridge: _findBridge()
    property var _holders: ({})
    // Scroll positions of pages by their storage key, for the life of the process.
    property var pageOffsets: ({})

    function _findBridge() {
        try {
            var probe = Qt.createQmlObject("import QtQml; import Zup.State; QtObject { property var found: StateBridge }",
                                           store, "SettingsStoreProbe")
            var found = probe.found
            probe.destroy()
            return found || null
        } catch (e) {
            return null
        }
    }
    function _key(name, key) { return key === undefined || key === null ? name : name + "/" + key }
    function _holder(name, key) {
        var k = _key(name, key)
        var h = _holders[k]
        if (!h) {
            h = holderComponent.createObject(store, {value: SettingsLogic.defaultValue(name)})
            _holders[k] = h
        }
        return h
    }

    function watch(name, key) {
        if (bridge) return bridge.watch(name, key)
        return _holder(name, key)
    }
    function read(name, key) {
        if (bridge) return bridge.read(name, key)
        return _holder(name, key).value
    }
    function set(name, value, key) {
        if (bridge) return bridge.set(name, value, key)
        _holder(name, key).value = value
        return true
    }
    // The notifier operations the pages use; the local store does them on its copy.
    function call(name, operation, args, key) {
        if (bridge) return bridge.call(name, operation, args || [], key)
        var a = args || []
        if (name === "scriptsProvider") {
            var list = read(name) || []
            if (operation === "setScript") return set(name, SettingsLogic.scriptsSet(list, a[0]))
            if (operation === "del") return set(name, SettingsLogic.scriptsDelete(list, a[0]))
            if (operation === "isExits") return list.some(function(s) { return s.label === a[0] })
        }
        console.warn("SettingsStore: " + name + " has no operation " + operation)
        return undefined
    }
    // Forgets the local values (tests start each case from the defaults).
    function reset() {
        for (var k in _holders) _holders[k].destroy()
        _holders = {}
    }

    property Component holderComponent: Component { QtObject { property var value } }
}
