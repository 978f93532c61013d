// The colour pairs of the dedicated screens' tones, and a type-scale font at another weight.
// Active machines (normal) take the primary tint, machines being set up (progress) the
// secondary container, so the two chips differ.
pragma Singleton
import QtQuick

QtObject {
    function alpha(c, a) { return Qt.rgba(c.r, c.g, c.b, a) }
    // {background, foreground} of "normal", "progress", "warning" or "danger" in the colours.
    function colors(scheme, tone) {
        switch (tone) {
        case "warning":
            return { background: alpha(scheme.tertiaryContainer, 0.6), foreground: scheme.tertiary || scheme.secondary }
        case "danger":
            return { background: alpha(scheme.errorContainer || scheme.error, 0.6), foreground: scheme.error }
        case "progress":
            return { background: scheme.secondaryContainer || scheme.secondary,
                     foreground: scheme.onSecondaryContainer || scheme.onSecondary }
        default:
            return { background: alpha(scheme.primary, 0.12), foreground: scheme.primary }
        }
    }
    // The bar and text colour of a usage tone.
    function usageColor(scheme, tone) {
        return tone === "danger" ? scheme.error : tone === "warning" ? scheme.tertiary : scheme.primary
    }
    function weighted(f, weight) {
        var o = { family: f.family, weight: weight }
        if (f.pixelSize > 0) o.pixelSize = f.pixelSize
        else o.pointSize = f.pointSize
        return Qt.font(o)
    }
}
