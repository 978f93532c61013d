// Opens the dedicated screens' bottom sheets: `open(owner, component, properties, resizable,
// host)` makes the content with `sheet` (the DedicatedModalSheet) among its properties and
// answers a promise of the value the sheet closes with (undefined when dismissed). The sheet
// lies over `host`, else the owner's AppRoot.
pragma Singleton
import QtQuick
import Zup.Dedicated

QtObject {
    function open(owner, component, properties, resizable, host) {
        return new Promise(function(resolve) {
            var root = host || null
            for (var p = owner; p && !root; p = p.parent) {
                if (typeof p.push === "function" && typeof p.showCommonDialog === "function") { root = p; break }
            }
            var sheet = frameComponent.createObject(owner, { resizable: !!resizable, host: root })
            var props = properties || {}
            props.sheet = sheet
            var content = component.createObject(sheet.contentItem, props)
            sheet.content = content
            sheet.finished.connect(function(value) {
                content.destroy()
                sheet.destroy()
                resolve(value)
            })
            sheet.open()
        })
    }
    property Component frameComponent: Component { DedicatedModalSheet {} }
}
