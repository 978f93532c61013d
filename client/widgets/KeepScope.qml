// A page of a page view that stays alive while hidden when `keep` is set; without it the
// page is made anew each time it is shown.
import QtQuick

Loader {
    property bool keep: false
    property bool current: false
    active: keep || current
    visible: current
}
