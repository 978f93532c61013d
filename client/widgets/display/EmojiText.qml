// A text whose emoji runs are drawn in the emoji font ("Twemoji"); the runs are cut by
// grapheme with ICU. Clipped at `maxLines` unless `elide` says otherwise.
import QtQuick
import Zup.Display

Text {
    id: t
    property string plainText: ""
    property int maxLines: 0
    readonly property var runs: Emoji.runs(plainText)
    textFormat: Text.StyledText
    text: Emoji.styledText(plainText, "Twemoji")
    maximumLineCount: maxLines > 0 ? maxLines : 2147483647
    wrapMode: maxLines === 1 ? Text.NoWrap : Text.Wrap
    clip: elide === Text.ElideNone
}
