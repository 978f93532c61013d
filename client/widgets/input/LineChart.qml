// A smoothed line over a gradient-filled area, scaled to its box; a list of other values
// than the last glides over `duration` (zero: at once). No axes, labels or grid.
import QtQuick
import Zup.Input

LineChartItem {
    id: chart
    FrameAnimation {
        running: chart.running
        onTriggered: chart.advance(frameTime)
    }
}
