import QtQuick

// Taps for the page tests. A busy machine now and then loses a synthesised tap (the control
// was under a fading overlay, or came before the control was placed): a tap the control did
// not feel (it was never pressed) is given again, up to three times, so a control is never
// tapped twice. A tap that still does not land fails the test.
QtObject {
    function tap(tc, item, x, y) {
        tc.verify(item !== null && item !== undefined, "a control to tap")
        var taken = 0
        var count = function() { taken++ }
        item.pressedChanged.connect(count)
        for (var attempt = 0; attempt < 3 && taken === 0; ++attempt) {
            if (attempt > 0) tc.waitForRendering(item, 1000)
            if (x === undefined) tc.mouseClick(item)
            else tc.mouseClick(item, x, y)
            for (var waited = 0; waited < 2000 && taken === 0; waited += 50) tc.wait(50)
        }
        // The tap may have closed what held the control.
        try { item.pressedChanged.disconnect(count) } catch (e) {}
        tc.verify(taken > 0, (item.objectName || "the control") + " took the tap")
    }
}
