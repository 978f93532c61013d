// The empty state of the script lists.
import QtQuick

EmptyIllustration {
    points: 3
    pointRounding: 0.6
    valleyRounding: 0.2
    squash: 0.1
    innerRadiusRatio: 0.6
    assetName: ":/qt/qml/Zup/Display/assets/images/empty/script.svg"
}
