import QtQuick
import QtQuick.Window
import QtTest
import Zup.Theme
import Zup.Widgets

// The backdrop blur over a black and white edge: the edge spreads to grey on both sides over
// a Gaussian's reach (deviation 5) and the colours far from it stay as they are; picture in
// <build>/screenshots/zup_widgets_quick/backdrop_edge.png.
TestCase {
    id: test
    name: "Backdrop"
    when: windowShown

    Component {
        id: scene
        Window {
            width: 240
            height: 120
            visible: true
            color: "red"
            property alias backdrop: backdrop
            Item {
                id: content
                anchors.fill: parent
                Rectangle { width: 120; height: 120; color: "black" }
                Rectangle { x: 120; width: 120; height: 120; color: "white" }
            }
            Backdrop {
                id: backdrop
                anchors.fill: parent
                source: content
            }
        }
    }

    function grey(image, x) {
        return Math.round(image.pixel(x, 60).r * 255)
    }

    function test_edge_spreads_by_the_deviation() {
        if (!Theme.effects) skip("shader effects are off")
        var win = createTemporaryObject(scene, test)
        tryVerify(function() { return win.visible && findChild(win.backdrop, "backdropBlur") !== null })
        waitForRendering(win.contentItem)
        var image = grabImage(win.contentItem)
        image.save(screens.path("backdrop_edge"))
        // Far from the edge (past four deviations) the colours are unchanged.
        verify(grey(image, 30) <= 4, "left " + grey(image, 30))
        verify(grey(image, 210) >= 251, "right " + grey(image, 210))
        // At the edge the two halves meet half way.
        var edge = (grey(image, 119) + grey(image, 120)) / 2
        verify(edge > 100 && edge < 155, "edge " + edge)
        // One deviation out the blur still shows (a Gaussian leaves about 16 % there), and it
        // falls off on both sides alike.
        var darkSide = grey(image, 115), lightSide = 255 - grey(image, 124)
        verify(darkSide > 15 && darkSide < 75, "5 px left of the edge " + darkSide)
        verify(lightSide > 15 && lightSide < 75, "5 px right of the edge " + lightSide)
        verify(Math.abs(darkSide - lightSide) < 20, darkSide + " against " + lightSide)
        // Three deviations out almost nothing is left.
        verify(grey(image, 104) < 12 && grey(image, 135) > 243, grey(image, 104) + ", " + grey(image, 135))
    }
}
