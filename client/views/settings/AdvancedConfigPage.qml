// The hub behind "Advanced configuration": network, DNS, added rules and override scripts.
// The DNS page's reset puts the whole DNS section of the engine settings back to its
// defaults, only after an explicit confirm.
import QtQuick
import Zup.Settings
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Input

BaseScaffold {
    id: page
    title: Texts.get("advancedConfig")
    property var sheetType
    property var sheet

    // Resolves once the question is answered; true when the DNS settings were reset.
    function resetDns(host) {
        var root = host || Sections.findRoot(page)
        return root.showMessage(Texts.get("resetTip"), {title: Texts.get("reset")}).then(function(answer) {
            if (answer !== true) return false
            var patch = SettingsStore.read("patchOrvexConfigProvider")
            SettingsStore.set("patchOrvexConfigProvider", SettingsLogic.resetDns(patch))
            return true
        })
    }

    SettingsListView {
        id: list
        anchors.fill: parent
        items: Sections.generateSection([networkRow, dnsRow, rulesRow, scriptRow])
    }

    Component {
        id: networkRow
        ListItem {
            objectName: "networkRow"
            title: Texts.get("network")
            subtitle: Texts.get("networkDesc")
            leading: Component { Icon { name: "vpn_key" } }
            delegate: OpenDelegate {
                page: Component {
                    LinkedPage { title: Texts.get("network"); source: "qrc:/qt/qml/Zup/Config/NetworkListView.qml" }
                }
            }
        }
    }
    Component {
        id: dnsRow
        ListItem {
            objectName: "dnsRow"
            // The same word in every language.
            title: "DNS"
            subtitle: Texts.get("dnsDesc")
            leading: Component { Icon { name: "dns" } }
            delegate: OpenDelegate {
                page: Component {
                    LinkedPage {
                        id: dnsPage
                        objectName: "dnsPage"
                        title: "DNS"
                        source: "qrc:/qt/qml/Zup/Config/DnsListView.qml"
                        actions: [
                            IconButton {
                                objectName: "dnsReset"
                                label: Texts.get("reset")
                                iconName: "replay"
                                onClicked: page.resetDns(Sections.findRoot(dnsPage))
                            }
                        ]
                    }
                }
            }
        }
    }
    Component {
        id: rulesRow
        ListItem {
            objectName: "rulesRow"
            title: Texts.get("addedRules")
            subtitle: Texts.get("controlGlobalAddedRules")
            leading: Component { Icon { name: "library_books" } }
            delegate: OpenDelegate { page: Component { AddedRulesPage {} } }
        }
    }
    Component {
        id: scriptRow
        ListItem {
            objectName: "scriptRow"
            title: Texts.get("script")
            subtitle: Texts.get("overrideScript")
            leading: Component { Icon { name: "rocket"; font.weight: Font.Black } }
            delegate: OpenDelegate { page: Component { ScriptsPage {} } }
        }
    }
}
