// Filled buttons below it: 8 of horizontal and no vertical padding, shrink-wrapped.
import QtQuick

ButtonThemeScope {
    kind: "filled"
    horizontalPadding: 8
}
