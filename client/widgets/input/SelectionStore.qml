// The selected entries of the input pages, by selection key: the shell's selectedItems
// provider through `bridge` (StateBridge) once set, else a keyed set of this process. A
// key's set goes when its last watcher goes.
pragma Singleton
import QtQuick

QtObject {
    id: store
    property var bridge: null
    property var _sets: ({})
    property var _watchers: ({})

    function read(key) {
        if (bridge) {
            var v = bridge.read("selectedItemsProvider", key)
            return v ? v.slice() : []
        }
        return (_sets[key] || []).slice()
    }
    function write(key, list) {
        var copy = []
        for (var i = 0; i < list.length; ++i) if (copy.indexOf(list[i]) < 0) copy.push(list[i])
        if (bridge) { bridge.set("selectedItemsProvider", copy, key); return }
        _sets[key] = copy
        var ws = _watchers[key] || []
        for (var w = 0; w < ws.length; ++w) ws[w](copy.slice())
    }
    // Calls `callback(list)` on every change; the handle's dispose() ends the watch.
    function watch(key, callback) {
        if (bridge) {
            var watched = bridge.watch("selectedItemsProvider", key)
            var relay = function() { callback(watched.value ? watched.value.slice() : []) }
            watched.valueChanged.connect(relay)
            return {dispose: function() { watched.valueChanged.disconnect(relay); watched.destroy() }}
        }
        var list = _watchers[key] || []
        _watchers[key] = list.concat([callback])
        return {dispose: function() {
            var left = (store._watchers[key] || []).filter(function(c) { return c !== callback })
            if (left.length === 0) { delete store._watchers[key]; delete store._sets[key] }
            else store._watchers[key] = left
        }}
    }
    function hasKey(key) { return _sets[key] !== undefined || _watchers[key] !== undefined }
}
