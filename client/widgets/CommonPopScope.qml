// Turns the back action into a question the page answers: `onPop(scope)` gives true or
// false, or a promise of it. The page is popped once, only when the answer is true and the
// scope still exists; a second back while an answer is pending is ignored.
import QtQuick
import Zup.Theme

Item {
    id: scope
    default property alias content: holder.data
    property var onPop: null
    // Registered with the back dispatcher while active; the last registered is innermost.
    property bool active: true
    // Where the pop goes; the nearest StackView when unset.
    property var navigator: null
    readonly property bool pending: _state.pending
    signal popped()

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item { id: holder; anchors.fill: parent }

    property var _state: ({alive: true, pending: false})

    function handleBack() {
        var state = _state
        if (state.pending) return
        state.pending = true
        _stateChanged()
        var answer = onPop ? onPop(scope) : true
        var finish = function(ok) {
            state.pending = false
            if (!state.alive) return
            _stateChanged()
            if (ok !== true) return
            var nav = scope.navigator || BackDispatcher.navigatorOf(scope)
            if (nav) nav.pop()
            scope.popped()
        }
        if (answer && typeof answer.then === "function") answer.then(finish, function() { finish(false) })
        else finish(answer)
    }

    onActiveChanged: active ? BackDispatcher.registerScope(scope) : BackDispatcher.unregisterScope(scope)
    Component.onCompleted: if (active) BackDispatcher.registerScope(scope)
    Component.onDestruction: {
        _state.alive = false
        BackDispatcher.unregisterScope(scope)
    }
}
