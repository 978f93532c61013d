// The empty state of the proxy lists.
import QtQuick

EmptyIllustration {
    points: 12
    pointRounding: 0.5
    valleyRounding: 0.4
    squash: 0.6
    innerRadiusRatio: 0.8
    assetName: ":/qt/qml/Zup/Display/assets/images/empty/proxy.svg"
}
