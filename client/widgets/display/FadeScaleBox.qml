// Fade and scale between children: the new one grows from 40 % on ease-in-back, so it
// dips below 40 % at first; the old one leaves on ease-out-back. Aligned centre-right.
import QtQuick

SwitcherBox {
    kind: "fadeScale"
    enterCurve: [0.6, -0.28, 0.735, 0.045]
    exitCurve: [0.175, 0.885, 0.32, 1.275]
    alignment: Qt.AlignRight | Qt.AlignVCenter
}
