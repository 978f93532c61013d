// The empty state of data views (also used by the service-panel screens).
import QtQuick

EmptyIllustration {
    points: 3
    pointRounding: 0.3
    valleyRounding: 0.5
    squash: 0.2
    innerRadiusRatio: 1
    assetName: ":/qt/qml/Zup/Display/assets/images/empty/data.svg"
}
