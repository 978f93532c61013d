// The new child turns through the last fifth of a turn into place while growing from
// nothing; a leaving child never fades below 60 %. Centred by default.
import QtQuick

SwitcherBox {
    kind: "fadeRotationScale"
    enterCurve: [0.175, 0.885, 0.32, 1.275]
    exitCurve: [0.6, -0.28, 0.735, 0.045]
    alignment: Qt.AlignCenter
}
