// The editing page of a text map; closes with its entries {key, value} in the order shown.
import QtQuick

InputPage {
    isMap: true
    property var keyBuilder: function(entry) { return entry.key }
    property var valueBuilder: function(entry) { return entry.value }
    titleBuilder: function(entry) { return keyBuilder(entry) }
    subtitleBuilder: function(entry) { return valueBuilder(entry) }
}
