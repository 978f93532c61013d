// Icon buttons below it: 4 of horizontal and no vertical padding, shrink-wrapped, icons of
// 20 scaled by the text scale.
import QtQuick
import Zup.Theme

ButtonThemeScope {
    kind: "icon"
    horizontalPadding: 4
    iconSize: Theme.ap(20)
}
