// A ring of segments in proportion to their values (on a log scale, each weighing 1 more),
// with equal gaps and round ends; a list of other values than the last glides over
// `duration`.
import QtQuick
import Zup.Theme
import Zup.Input

DonutChartItem {
    id: chart
    strokeWidth: Theme.ap(10)
    FrameAnimation {
        running: chart.running
        onTriggered: chart.advance(frameTime)
    }
}
