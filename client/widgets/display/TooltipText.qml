// A one-line text that, when the width it is given is less than its own, shows its whole
// content in a tooltip above it on a long press. Exactly as wide as the text: no tooltip.
import QtQuick
import QtQuick.Controls

Text {
    id: t
    readonly property real measuredWidth: metrics.advanceWidth
    readonly property bool fits: isNaN(width) || isNaN(measuredWidth) || width >= measuredWidth
    readonly property bool hasTooltip: !fits
    elide: Text.ElideRight
    maximumLineCount: 1
    TextMetrics { id: metrics; font: t.font; text: t.text }
    ToolTip {
        id: tip
        parent: t
        text: t.text
        y: -implicitHeight - 4
        visible: false
    }
    TapHandler {
        enabled: t.hasTooltip
        onLongPressed: { tip.visible = true; tipTimer.restart() }
    }
    Timer { id: tipTimer; interval: 1500; onTriggered: tip.visible = false }
}
