// The plain behaviour of a settings row: a tap calls the row's own `tapped` handler. The
// other delegates are kinds of it.
import QtQuick

QtObject {
    readonly property string kind: _kind
    property string _kind: "plain"
}
