import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets

// Theme scopes, the type scale, Measure and the texts.
TestCase {
    id: test
    name: "Theme"
    when: windowShown

    Item {
        id: outer
        Theme.seedColor: "#6750A4"
        Theme.variant: "tonalSpot"
        Item {
            id: lightChild
            property color primary: Theme.colors.primary
            property color surface: Theme.colors.surface
        }
        Item {
            id: darkScope
            Theme.dark: true
            Item {
                id: darkChild
                property color primary: Theme.colors.primary
                property color surface: Theme.colors.surface
                property bool dark: Theme.dark
            }
            Popup {
                id: popup
                contentItem: Item {
                    id: popupChild
                    property color surface: Theme.colors.surface
                }
            }
        }
    }
    Item {
        id: scaled
        Theme.textScale: 1.4
        Item { id: scaledChild; property real gap: Theme.ap(10); property var measure: Theme.measure }
    }

    function test_scopes() {
        // the reference library's tonal-spot scheme of 0xFF6750A4
        compare(lightChild.primary, "#65558f")
        compare(lightChild.surface, "#fdf7ff")
        compare(darkChild.primary, "#cfbdfe")
        compare(darkChild.surface, "#141218")
        verify(darkChild.dark)
        // a pop-up's content follows the scope it is declared in, not its overlay
        popup.open()
        tryCompare(popup, "opened", true)
        compare(popupChild.surface, "#141218")
        popup.close()
    }

    function test_scopeChangesReachChildren() {
        darkScope.Theme.seedColor = "#FF0000"
        verify(darkChild.primary !== Qt.color("#cfbdfe"))
        darkScope.Theme.seedColor = "#6750A4"
        compare(darkChild.primary, "#cfbdfe")
    }

    function test_textScale() {
        compare(scaledChild.gap, 12)
        compare(lightChild.Theme.ap(10), 10)
        verify(scaledChild.measure.titleMediumHeight > lightChild.Theme.measure.titleMediumHeight)
        compare(lightChild.Theme.measure, outer.Theme.measure)
        verify(lightChild.Theme.measure.titleMediumHeight >= 24)
        var size = lightChild.Theme.measure.computeTextSize("Hello\nWorld", "bodyMedium", 0)
        compare(size.height, 2 * lightChild.Theme.measure.bodyMediumHeight)
        verify(size.width > 0)
        compare(lightChild.Theme.fonts.titleLarge.pixelSize, 22)
        compare(scaledChild.Theme.fonts.titleLarge.pixelSize, Math.round(22 * 1.4))
    }

    function test_texts_data() {
        return [
            {tag: "plain", key: "search", args: [], want: "Search"},
            {tag: "argument", key: "emptyTip", args: ["Port"], want: "Port cannot be empty"},
            {tag: "argument kept as text", key: "existsTip", args: ["{0}"], want: "Current {0} already exists"},
            {tag: "missing key", key: "noSuchKey", args: [], want: "noSuchKey"},
            {tag: "built key", key: "tonalSpotScheme", args: [], want: "TonalSpot"},
        ]
    }
    function test_texts(data) {
        compare(Texts.get(data.key, data.args), data.want)
    }

    function test_curves() {
        compare(Curves.transform("standardDecelerate", 0), 0)
        compare(Curves.transform("standardDecelerate", 1), 1)
        fuzzyCompare(Curves.transform("standardDecelerate", 0.5), 0.88988, 0.001)
        compare(Curves.transform("linear", 0.3), 0.3)
    }
}
