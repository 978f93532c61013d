// The screens' text lookup: Texts.get(key, args) gives the current locale's text of the key.
// `get` reads `revision` before it asks the tables, so a binding that calls it is evaluated
// again whenever a locale is loaded (the language switches live). Writing `locale` loads
// that locale; it then follows the tables' locale again.
pragma Singleton
import QtQuick
import Zup.Theme

QtObject {
    id: texts

    readonly property int revision: TextTables.revision
    property string locale: TextTables.locale

    onLocaleChanged: {
        if (locale !== TextTables.locale) TextTables.locale = locale
        locale = Qt.binding(function() { return TextTables.locale })
    }

    function get(key, args) {
        if (texts.revision < 0) return ""
        return TextTables.lookup(key, args === undefined || args === null ? [] : args)
    }
    function has(key) {
        if (texts.revision < 0) return false
        return TextTables.has(key)
    }
}
