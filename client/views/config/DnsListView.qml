// The DNS settings as a plain list: the override switch, the options section (fifteen
// items) and the fallback-filter section (five items). The sections stay editable whatever
// the override switch says. DNS modes show by their names ("fakeIp"), never the engine's.
import QtQuick
import QtQuick.Controls
import Zup.Theme
import Zup.Widgets
import Zup.Input
import Zup.Config

SettingsListView {
    id: view
    property SettingsModel settings: SettingsModel {}
    property var _items: []
    items: _items
    Component.onCompleted: _items = [overrideItem]
        .concat(Sections.generateSection([
            statusItem, listenItem, useHostsItem, useSystemHostsItem, ipv6Item, respectRulesItem, preferH3Item,
            dnsModeItem, fakeIpRangeItem, fakeIpFilterItem, defaultNameserverItem, nameserverPolicyItem,
            nameserverItem, fallbackItem, proxyServerNameserverItem], Texts.get("options")))
        .concat(Sections.generateSection([geoipItem, geoipCodeItem, geositeItem, ipcidrItem, domainItem],
                                         Texts.get("fallbackFilter")))

    Component { id: overrideItem; SettingSwitchRow { settings: view.settings; key: "overrideDns"; title: Texts.get("overrideDns"); subtitle: Texts.get("overrideDnsDesc") } }

    Component { id: statusItem; SettingSwitchRow { settings: view.settings; key: "dns.enable"; title: Texts.get("status"); subtitle: Texts.get("statusDesc") } }
    Component { id: listenItem; SettingInputRow { settings: view.settings; key: "dns.listen"; title: Texts.get("listen") } }
    Component { id: useHostsItem; SettingSwitchRow { settings: view.settings; key: "dns.useHosts"; title: Texts.get("useHosts") } }
    Component { id: useSystemHostsItem; SettingSwitchRow { settings: view.settings; key: "dns.useSystemHosts"; title: Texts.get("useSystemHosts") } }
    Component { id: ipv6Item; SettingSwitchRow { settings: view.settings; key: "dns.ipv6"; title: "IPv6" } }
    Component { id: respectRulesItem; SettingSwitchRow { settings: view.settings; key: "dns.respectRules"; title: Texts.get("respectRules"); subtitle: Texts.get("respectRulesDesc") } }
    Component { id: preferH3Item; SettingSwitchRow { settings: view.settings; key: "dns.preferH3"; title: "PreferH3"; subtitle: Texts.get("preferH3Desc") } }
    Component { id: dnsModeItem; SettingOptionsRow { settings: view.settings; key: "dns.enhancedMode"; title: Texts.get("dnsMode") } }
    Component { id: fakeIpRangeItem; SettingInputRow { settings: view.settings; key: "dns.fakeIpRange"; title: Texts.get("fakeipRange") } }
    Component { id: fakeIpFilterItem; SettingListRow { settings: view.settings; key: "dns.fakeIpFilter"; title: Texts.get("fakeipFilter") } }
    Component { id: defaultNameserverItem; SettingListRow { settings: view.settings; key: "dns.defaultNameserver"; title: Texts.get("defaultNameserver"); subtitle: Texts.get("defaultNameserverDesc") } }
    Component { id: nameserverPolicyItem; SettingMapRow { settings: view.settings; key: "dns.nameserverPolicy"; title: Texts.get("nameserverPolicy"); subtitle: Texts.get("nameserverPolicyDesc") } }
    Component { id: nameserverItem; SettingListRow { settings: view.settings; key: "dns.nameserver"; title: Texts.get("nameserver"); subtitle: Texts.get("nameserverDesc") } }
    Component { id: fallbackItem; SettingListRow { settings: view.settings; key: "dns.fallback"; title: Texts.get("fallback"); subtitle: Texts.get("fallbackDesc") } }
    Component { id: proxyServerNameserverItem; SettingListRow { settings: view.settings; key: "dns.proxyServerNameserver"; title: Texts.get("proxyNameserver"); subtitle: Texts.get("proxyNameserverDesc") } }

    Component { id: geoipItem; SettingSwitchRow { settings: view.settings; key: "fallbackFilter.geoip"; title: "Geoip" } }
    Component { id: geoipCodeItem; SettingInputRow { settings: view.settings; key: "fallbackFilter.geoipCode"; title: Texts.get("geoipCode") } }
    Component { id: geositeItem; SettingListRow { settings: view.settings; key: "fallbackFilter.geosite"; title: "Geosite" } }
    Component { id: ipcidrItem; SettingListRow { settings: view.settings; key: "fallbackFilter.ipcidr"; title: Texts.get("ipcidr") } }
    Component { id: domainItem; SettingListRow { settings: view.settings; key: "fallbackFilter.domain"; title: Texts.get("domain") } }
}
