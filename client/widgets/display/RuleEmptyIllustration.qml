// The empty state of the rule lists.
import QtQuick

EmptyIllustration {
    points: 7
    pointRounding: 0.9
    valleyRounding: 0.1
    squash: 0
    innerRadiusRatio: 0.3
    assetName: ":/qt/qml/Zup/Display/assets/images/empty/rule.svg"
}
