// A text whose emoji runs are drawn in the emoji font ("Twemoji"); the runs are cut by
// grapheme with ICU. Clipped at `maxLines` unless `elide` says otherwise.
import QtQuick
import Zup.Display

Text {
    id: t
    property string plainText: ""
    property int maxLines: 0
    // The runs, cut when asked: drawing needs only the styled text.
    function runs() { return Emoji.runs(plainText) }
    // Printable ASCII without runs of spaces has no emoji and lays out the same as plain
    // text, which skips the emoji scan and the styled-text parse.
    readonly property bool _plain: /^[\x20-\x7e]*$/.test(plainText) && plainText.indexOf("  ") < 0
    textFormat: _plain ? Text.PlainText : Text.StyledText
    text: _plain ? plainText : Emoji.styledText(plainText, "Twemoji")
    maximumLineCount: maxLines > 0 ? maxLines : 2147483647
    wrapMode: maxLines === 1 ? Text.NoWrap : Text.Wrap
    clip: elide === Text.ElideNone
}
