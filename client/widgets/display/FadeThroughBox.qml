// Fade-through between children: the old one fades out, then the new one fades in while
// growing slightly. Aligned centre-left by default.
import QtQuick

SwitcherBox {
    kind: "fadeThrough"
    alignment: Qt.AlignLeft | Qt.AlignVCenter
}
