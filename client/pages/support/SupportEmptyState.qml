// The welcome card of a conversation not yet started: a greeting and four topics whose chips
// put their label into the message input (nothing is sent).
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Display

SupportCard {
    id: card
    objectName: "support-empty-state"
    signal topicChosen(string text)

    Icon { name: "support_agent"; size: 32; color: Theme.colors.primary }
    Label {
        width: parent.width
        text: Texts.get("supportWelcomeTitle")
        font.family: Theme.fonts.titleMedium.family
        font.pixelSize: Theme.fonts.titleMedium.pixelSize
        font.bold: true
        wrapMode: Text.Wrap
        color: Theme.colors.onSurface
    }
    Label {
        width: parent.width
        text: Texts.get("supportWelcomeBody")
        font: Theme.fonts.bodySmall
        wrapMode: Text.Wrap
        color: Theme.colors.onSurfaceVariant
    }
    Flow {
        width: parent.width
        spacing: 8
        Repeater {
            model: [["support-topic-connect", "supportTopicConnect"], ["support-topic-payment", "supportTopicPayment"],
                    ["support-topic-plan", "supportTopicPlan"], ["support-topic-other", "supportTopicOther"]]
            CommonChip {
                id: chip
                required property var modelData
                objectName: modelData[0]
                label: Texts.get(modelData[1])
                pressAction: function() { card.topicChosen(chip.label) }
            }
        }
    }
}
