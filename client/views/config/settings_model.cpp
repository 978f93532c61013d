/*
 * Serves the settings screens from one table that maps a key to a getter, an optional setter and
 * the store section it belongs to. A read runs the getter on the current store; a write runs the
 * setter, which tests the value's form and then has the store replace one member of a record. When
 * the store signals a change of a section, the cells of that section are read again, and a cell
 * whose value stayed equal keeps quiet. Ports and the outbound mode have getters but no setter,
 * because their changes go through methods of their own.
 */
#include "client/views/config/settings_model.h"

#include <string>

#include "client/views/config/settings_checks.h"

namespace zup::config {

namespace settings_model_detail {

using models::Dns;
using models::FallbackFilter;
using models::NetworkProps;
using models::OrvexConfig;
using models::StringList;
using models::VpnProps;
using Field = SettingsModel::Field;

// The stored type must be bool itself. toBool alone would also accept the text "true" or the
// number 1, and a value of the wrong form would be written.
bool isBool(const QVariant& v) { return v.isValid() && v.typeId() == QMetaType::Bool; }

template <class E>
QVariant nameOf(E value) {
  return QString::fromUtf8(enums::Name(value).data(), static_cast<qsizetype>(enums::Name(value).size()));
}

// Inverse of nameOf: walks the values and compares names exactly, case included. "verbose" gives
// nullopt for a log level, and so does "fake-ip" for DnsMode, whose value is named "fakeIp".
template <class E>
std::optional<E> enumOf(const QVariant& v) {
  if (!v.isValid() || v.typeId() != QMetaType::QString) return std::nullopt;
  const std::string name = v.toString().toStdString();
  for (E e : enums::Values<E>()) {
    if (enums::Name(e) == name) return e;
  }
  return std::nullopt;
}

template <class E>
QStringList namesOf() {
  QStringList out;
  for (E e : enums::Values<E>()) out.append(nameOf(e).toString());
  return out;
}

QVariant listOf(const StringList& list) {
  QStringList out;
  for (const auto& s : list) out.append(QString::fromStdString(s));
  return out;
}

// A list the input page hands back, copied in order; none for anything else.
std::optional<StringList> stringsOf(const QVariant& v) {
  if (!v.isValid() || !v.canConvert<QVariantList>() || v.typeId() == QMetaType::QString) return std::nullopt;
  StringList out;
  // Items go through toString, so the number 5 is stored as "5". An empty list gives an empty
  // StringList, which is a value to store and not the same as nullopt.
  for (const QVariant& e : v.toList()) out.push_back(e.toString().toStdString());
  return out;
}

// A list of entries and not a QVariantMap, because a QVariantMap sorts by key and would lose the
// record's order.
QVariant entriesOf(const models::OrderedStringMap& map) {
  QVariantList out;
  for (const auto& [k, val] : map) {
    out.append(QVariantMap{{QStringLiteral("key"), QString::fromStdString(k)},
                           {QStringLiteral("value"), QString::fromStdString(val)}});
  }
  return out;
}

// The map page closes with {key, value} entries in the order shown; [key, value] pairs and
// a plain object are taken too.
std::optional<models::OrderedStringMap> mapOf(const QVariant& v) {
  if (!v.isValid()) return std::nullopt;
  models::OrderedStringMap out;
  if (v.typeId() == QMetaType::QVariantMap) {
    // QVariantMap iterates by key, so this form arrives sorted: b and a are stored as a, then b.
    const QVariantMap m = v.toMap();
    for (auto it = m.begin(); it != m.end(); ++it) out.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
    return out;
  }
  if (!v.canConvert<QVariantList>() || v.typeId() == QMetaType::QString) return std::nullopt;
  for (const QVariant& e : v.toList()) {
    if (e.typeId() == QMetaType::QVariantMap) {
      const QVariantMap m = e.toMap();
      out.emplace_back(m.value(QStringLiteral("key")).toString().toStdString(),
                       m.value(QStringLiteral("value")).toString().toStdString());
    } else {
      const QVariantList pair = e.toList();
      // One pair with one or three items refuses the whole map, so a write does not store part of
      // it.
      if (pair.size() != 2) return std::nullopt;
      out.emplace_back(pair[0].toString().toStdString(), pair[1].toString().toStdString());
    }
  }
  return out;
}

std::optional<QString> textOf(const QVariant& v) {
  if (!v.isValid() || v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

// Builders of the table's rows: the getter reads one member, the setter replaces it in a
// copy of the record (and, for the DNS members, of the DNS record inside it).
using OrvexWith = std::function<OrvexConfig(const OrvexConfig&, const QVariant&)>;

// with relies on accepts having run first: rows below dereference enumOf, mapOf, stringsOf and
// parseInteger without a test of their own. A new row must pair the two so that with can convert
// whatever accepts lets through.
Field orvexField(std::function<QVariant(const OrvexConfig&)> get, std::function<bool(const QVariant&)> accepts,
                 OrvexWith with) {
  return Field{SettingsSource::orvex, [get](const SettingsStore& s) { return get(s.orvex()); },
               [accepts, with](SettingsStore& s, const QVariant& v) {
                 if (!accepts(v)) return false;
                 s.updateOrvex([&](const OrvexConfig& c) { return with(c, v); });
                 return true;
               }};
}

Field dnsField(std::function<QVariant(const Dns&)> get, std::function<bool(const QVariant&)> accepts,
               std::function<Dns(const Dns&, const QVariant&)> with) {
  return orvexField([get](const OrvexConfig& c) { return get(c.dns()); }, accepts,
                    [with](const OrvexConfig& c, const QVariant& v) { return c.copyWith({.dns = with(c.dns(), v)}); });
}

// A write to fallbackFilter.domain runs the filter's copyWith, then the one of Dns, then the
// record's, so a row has to name only its own member.
Field filterField(std::function<QVariant(const FallbackFilter&)> get, std::function<bool(const QVariant&)> accepts,
                  std::function<FallbackFilter(const FallbackFilter&, const QVariant&)> with) {
  return dnsField([get](const Dns& d) { return get(d.fallbackFilter()); }, accepts,
                  [with](const Dns& d, const QVariant& v) { return d.copyWith({.fallbackFilter = with(d.fallbackFilter(), v)}); });
}

bool acceptsStrings(const QVariant& v) { return stringsOf(v).has_value(); }
bool acceptsMap(const QVariant& v) { return mapOf(v).has_value(); }
std::function<bool(const QVariant&)> acceptsText(QString labelKey) {
  return [labelKey](const QVariant& v) {
    auto t = textOf(v);
    return t && emptyCheck(*t, labelKey).isEmpty();
  };
}
template <class E>
bool acceptsEnum(const QVariant& v) {
  return enumOf<E>(v).has_value();
}

// The keys are the contract with the screens, as cell, read and write find a row by this text
// alone. A Field that ends in {} has an empty function for its setter, which makes the key read
// only.
std::map<QString, Field> buildFields() {
  std::map<QString, Field> f;
// These macros use member both as the getter's name and as the copyWith field, so they fit only
// where the two are spelled alike.
#define ZUP_ORVEX_SWITCH(key, member)                                                                       \
  f[QStringLiteral(key)] = orvexField([](const OrvexConfig& c) { return QVariant(c.member()); }, isBool, \
                                      [](const OrvexConfig& c, const QVariant& v) { return c.copyWith({.member = v.toBool()}); })
#define ZUP_DNS_SWITCH(key, member)                                                                   \
  f[QStringLiteral(key)] = dnsField([](const Dns& d) { return QVariant(d.member()); }, isBool,     \
                                    [](const Dns& d, const QVariant& v) { return d.copyWith({.member = v.toBool()}); })
#define ZUP_DNS_LIST(key, member)                                                                           \
  f[QStringLiteral(key)] = dnsField([](const Dns& d) { return listOf(d.member()); }, acceptsStrings,        \
                                    [](const Dns& d, const QVariant& v) { return d.copyWith({.member = *stringsOf(v)}); })
#define ZUP_FILTER_LIST(key, member)                                                                                \
  f[QStringLiteral(key)] = filterField([](const FallbackFilter& x) { return listOf(x.member()); }, acceptsStrings, \
                                       [](const FallbackFilter& x, const QVariant& v) { return x.copyWith({.member = *stringsOf(v)}); })

  // Basic configuration.
  f[QStringLiteral("logLevel")] =
      orvexField([](const OrvexConfig& c) { return nameOf(c.logLevel()); }, acceptsEnum<enums::LogLevel>,
                 [](const OrvexConfig& c, const QVariant& v) { return c.copyWith({.logLevel = *enumOf<enums::LogLevel>(v)}); });
  // Read as a number but written as the typed text: "0" is stored as 0, while "-5", "1a" and the
  // empty text are refused. keepAliveIntervalCheck has to refuse whatever parseInteger cannot
  // read, because the setter dereferences the result.
  f[QStringLiteral("keepAliveInterval")] = orvexField(
      [](const OrvexConfig& c) { return QVariant(static_cast<qlonglong>(c.keepAliveInterval())); },
      [](const QVariant& v) {
        auto t = textOf(v);
        return t && keepAliveIntervalCheck(*t).isEmpty();
      },
      [](const OrvexConfig& c, const QVariant& v) { return c.copyWith({.keepAliveInterval = *parseInteger(v.toString())}); });
  // Read only, because a port is judged together with the other four. It changes through
  // submitPorts, which sees all five, or resetPorts.
  f[QStringLiteral("mixedPort")] = Field{
      SettingsSource::orvex, [](const SettingsStore& s) { return QVariant(static_cast<qlonglong>(s.orvex().mixedPort())); }, {}};
  f[QStringLiteral("ports")] = Field{SettingsSource::orvex,
                                     [](const SettingsStore& s) {
                                       const OrvexConfig c = s.orvex();
                                       // The order mixed, port, socks, redir, tproxy is shared
                                       // with portTexts and the indices in submitPorts. A swap
                                       // here would show one port in another's field.
                                       return QVariant(QVariantList{static_cast<qlonglong>(c.mixedPort()),
                                                                    static_cast<qlonglong>(c.port()),
                                                                    static_cast<qlonglong>(c.socksPort()),
                                                                    static_cast<qlonglong>(c.redirPort()),
                                                                    static_cast<qlonglong>(c.tproxyPort())});
                                     },
                                     {}};
  f[QStringLiteral("hosts")] = orvexField([](const OrvexConfig& c) { return entriesOf(c.hosts()); }, acceptsMap,
                                          [](const OrvexConfig& c, const QVariant& v) { return c.copyWith({.hosts = *mapOf(v)}); });
  ZUP_ORVEX_SWITCH("ipv6", ipv6);
  ZUP_ORVEX_SWITCH("allowLan", allowLan);
  ZUP_ORVEX_SWITCH("unifiedDelay", unifiedDelay);
  ZUP_ORVEX_SWITCH("tcpConcurrent", tcpConcurrent);
  f[QStringLiteral("findProcess")] =
      orvexField([](const OrvexConfig& c) { return QVariant(findProcessOn(c.findProcessMode())); }, isBool,
                 [](const OrvexConfig& c, const QVariant& v) { return c.copyWith({.findProcessMode = findProcessModeOf(v.toBool())}); });
  f[QStringLiteral("geodataLoader")] =
      orvexField([](const OrvexConfig& c) { return QVariant(geodataLowMemoryOn(c.geodataLoader())); }, isBool,
                 [](const OrvexConfig& c, const QVariant& v) { return c.copyWith({.geodataLoader = geodataLoaderOf(v.toBool())}); });
  // The record holds an address text and no flag. Switching on stores a fixed local address,
  // switching off the empty text, and the getter derives the switch from that text.
  f[QStringLiteral("externalController")] = orvexField(
      [](const OrvexConfig& c) { return QVariant(externalControllerOn(c.externalController())); }, isBool,
      [](const OrvexConfig& c, const QVariant& v) { return c.copyWith({.externalController = externalControllerOf(v.toBool())}); });
  f[QStringLiteral("mode")] = Field{SettingsSource::orvex, [](const SettingsStore& s) { return nameOf(s.orvex().mode()); }, {}};

  // TUN.
  f[QStringLiteral("tun.enable")] = orvexField(
      [](const OrvexConfig& c) { return QVariant(c.tun().enable()); }, isBool,
      [](const OrvexConfig& c, const QVariant& v) { return c.copyWith({.tun = c.tun().copyWith({.enable = v.toBool()})}); });
  f[QStringLiteral("tun.stack")] = orvexField(
      [](const OrvexConfig& c) { return nameOf(c.tun().stack()); }, acceptsEnum<enums::TunStack>,
      [](const OrvexConfig& c, const QVariant& v) { return c.copyWith({.tun = c.tun().copyWith({.stack = *enumOf<enums::TunStack>(v)})}); });

  // DNS.
  ZUP_DNS_SWITCH("dns.enable", enable);
  f[QStringLiteral("dns.listen")] =
      dnsField([](const Dns& d) { return QVariant(QString::fromStdString(d.listen())); }, acceptsText(QStringLiteral("listen")),
               [](const Dns& d, const QVariant& v) { return d.copyWith({.listen = v.toString().toStdString()}); });
  ZUP_DNS_SWITCH("dns.useHosts", useHosts);
  ZUP_DNS_SWITCH("dns.useSystemHosts", useSystemHosts);
  ZUP_DNS_SWITCH("dns.ipv6", ipv6);
  ZUP_DNS_SWITCH("dns.respectRules", respectRules);
  ZUP_DNS_SWITCH("dns.preferH3", preferH3);
  f[QStringLiteral("dns.enhancedMode")] =
      dnsField([](const Dns& d) { return nameOf(d.enhancedMode()); }, acceptsEnum<enums::DnsMode>,
               [](const Dns& d, const QVariant& v) { return d.copyWith({.enhancedMode = *enumOf<enums::DnsMode>(v)}); });
  f[QStringLiteral("dns.fakeIpRange")] = dnsField(
      [](const Dns& d) { return QVariant(QString::fromStdString(d.fakeIpRange())); }, acceptsText(QStringLiteral("fakeipRange")),
      [](const Dns& d, const QVariant& v) { return d.copyWith({.fakeIpRange = v.toString().toStdString()}); });
  ZUP_DNS_LIST("dns.fakeIpFilter", fakeIpFilter);
  ZUP_DNS_LIST("dns.defaultNameserver", defaultNameserver);
  f[QStringLiteral("dns.nameserverPolicy")] =
      dnsField([](const Dns& d) { return entriesOf(d.nameserverPolicy()); }, acceptsMap,
               [](const Dns& d, const QVariant& v) { return d.copyWith({.nameserverPolicy = *mapOf(v)}); });
  ZUP_DNS_LIST("dns.nameserver", nameserver);
  ZUP_DNS_LIST("dns.fallback", fallback);
  ZUP_DNS_LIST("dns.proxyServerNameserver", proxyServerNameserver);

  // The fallback filter.
  f[QStringLiteral("fallbackFilter.geoip")] =
      filterField([](const FallbackFilter& x) { return QVariant(x.geoip()); }, isBool,
                  [](const FallbackFilter& x, const QVariant& v) { return x.copyWith({.geoip = v.toBool()}); });
  f[QStringLiteral("fallbackFilter.geoipCode")] = filterField(
      [](const FallbackFilter& x) { return QVariant(QString::fromStdString(x.geoipCode())); }, acceptsText(QStringLiteral("geoipCode")),
      [](const FallbackFilter& x, const QVariant& v) { return x.copyWith({.geoipCode = v.toString().toStdString()}); });
  ZUP_FILTER_LIST("fallbackFilter.geosite", geosite);
  ZUP_FILTER_LIST("fallbackFilter.ipcidr", ipcidr);
  ZUP_FILTER_LIST("fallbackFilter.domain", domain);

#undef ZUP_ORVEX_SWITCH
#undef ZUP_DNS_SWITCH
#undef ZUP_DNS_LIST
#undef ZUP_FILTER_LIST

  // Network settings.
  auto networkSwitch = [](const bool& (NetworkProps::*get)() const, std::function<NetworkProps(const NetworkProps&, bool)> with) {
    return Field{SettingsSource::network, [get](const SettingsStore& s) { return QVariant((s.network().*get)()); },
                 [with](SettingsStore& s, const QVariant& v) {
                   if (!isBool(v)) return false;
                   const bool b = v.toBool();
                   s.updateNetwork([&](const NetworkProps& n) { return with(n, b); });
                   return true;
                 }};
  };
  f[QStringLiteral("systemProxy")] =
      networkSwitch(&NetworkProps::systemProxy, [](const NetworkProps& n, bool b) { return n.copyWith({.systemProxy = b}); });
  f[QStringLiteral("appendSystemDns")] =
      networkSwitch(&NetworkProps::appendSystemDns, [](const NetworkProps& n, bool b) { return n.copyWith({.appendSystemDns = b}); });
  f[QStringLiteral("bypassDomain")] = Field{SettingsSource::network,
                                            [](const SettingsStore& s) { return listOf(s.network().bypassDomain()); },
                                            [](SettingsStore& s, const QVariant& v) {
                                              auto list = stringsOf(v);
                                              if (!list) return false;
                                              s.updateNetwork([&](const NetworkProps& n) { return n.copyWith({.bypassDomain = *list}); });
                                              return true;
                                            }};

  // Application settings.
  f[QStringLiteral("testUrl")] = Field{SettingsSource::app,
                                       [](const SettingsStore& s) { return QVariant(QString::fromStdString(s.app().testUrl())); },
                                       [](SettingsStore& s, const QVariant& v) {
                                         auto t = textOf(v);
                                         if (!t || !testUrlCheck(*t).isEmpty()) return false;
                                         const std::string url = t->toStdString();
                                         s.updateApp([&](const models::AppSettingProps& a) { return a.copyWith({.testUrl = url}); });
                                         return true;
                                       }};

  // VPN settings.
  auto vpnSwitch = [](const bool& (VpnProps::*get)() const, std::function<VpnProps(const VpnProps&, bool)> with) {
    return Field{SettingsSource::vpn, [get](const SettingsStore& s) { return QVariant((s.vpn().*get)()); },
                 [with](SettingsStore& s, const QVariant& v) {
                   if (!isBool(v)) return false;
                   const bool b = v.toBool();
                   s.updateVpn([&](const VpnProps& p) { return with(p, b); });
                   return true;
                 }};
  };
  f[QStringLiteral("vpn.enable")] = vpnSwitch(&VpnProps::enable, [](const VpnProps& p, bool b) { return p.copyWith({.enable = b}); });
  f[QStringLiteral("vpn.systemProxy")] =
      vpnSwitch(&VpnProps::systemProxy, [](const VpnProps& p, bool b) { return p.copyWith({.systemProxy = b}); });

  f[QStringLiteral("overrideDns")] = Field{SettingsSource::overrideDns, [](const SettingsStore& s) { return QVariant(s.overrideDns()); },
                                           [](SettingsStore& s, const QVariant& v) {
                                             if (!isBool(v)) return false;
                                             s.setOverrideDns(v.toBool());
                                             return true;
                                           }};
  f[QStringLiteral("ready")] = Field{
      SettingsSource::stage, [](const SettingsStore& s) { return QVariant(s.stage() == providers::FirstConnectStage::ready); }, {}};
  return f;
}

}  // namespace settings_model_detail

const std::map<QString, SettingsModel::Field>& SettingsModel::fields() {
  // Built at the first call and then shared by all models; the language runs this initialization
  // once even when threads race for it. The table is const, so references into it stay valid while
  // the program runs.
  static const std::map<QString, Field> table = settings_model_detail::buildFields();
  return table;
}

SettingsModel::SettingsModel(QObject* parent) : QObject(parent) {}

// Asked anew at each use: store_ is a QPointer and turns null when its store is destroyed, after
// which calls go to the process's store.
SettingsStore* SettingsModel::store() const { return store_ ? store_.data() : &processSettingsStore(); }

void SettingsModel::setStore(SettingsStore* store) {
  if (store == store_.data()) return;
  QObject::disconnect(connection_);
  // store_ is set before the next two steps because both go by store(). A null argument falls back
  // to the process's store there, so attach is given an existing object either way.
  store_ = store;
  attach(this->store());
  refreshAll();
  emit storeChanged();
}

void SettingsModel::attach(SettingsStore* store) {
  // Dropping the old connection first leaves at most one. A second would run sourceChanged twice
  // for a change.
  QObject::disconnect(connection_);
  connection_ = QObject::connect(store, &SettingsStore::changed, this, &SettingsModel::sourceChanged);
}

// The store reports a section and not a key, so refresh has to sort out which cell really changed.
// A logLevel write also reads the mode, mixedPort and allowLan cells again, yet none of them
// signals.
void SettingsModel::sourceChanged(int source) {
  const auto& table = fields();
  for (auto& [key, cell] : cells_) {
    // at does not throw here, since a key enters cells_ only after cell has found it in the table.
    const Field& f = table.at(key);
    if (static_cast<int>(f.source) == source) cell->refresh(f.get(*store()));
  }
}

void SettingsModel::refreshAll() {
  const auto& table = fields();
  for (auto& [key, cell] : cells_) cell->refresh(table.at(key).get(*store()));
}

QObject* SettingsModel::cell(const QString& key) {
  auto it = cells_.find(key);
  if (it != cells_.end()) return it->second;
  const auto& table = fields();
  auto f = table.find(key);
  if (f == table.end()) return nullptr;
  // A model that was never given a store attaches here. Without this its cells would keep their
  // first value and miss later changes.
  if (!connection_) attach(store());
  // The parent makes the model the owner, and it also keeps the QML engine from taking ownership
  // of an object returned by an invokable method.
  auto* c = new SettingCell(key, this);
  c->refresh(f->second.get(*store()));
  cells_.emplace(key, c);
  return c;
}

QVariant SettingsModel::read(const QString& key) const {
  const auto& table = fields();
  auto f = table.find(key);
  return f == table.end() ? QVariant() : f->second.get(*store());
}

bool SettingsModel::write(const QString& key, const QVariant& value) {
  const auto& table = fields();
  auto f = table.find(key);
  // The setter test must precede the call, since calling an empty std::function throws. It turns
  // away mixedPort, ports, mode and ready.
  if (f == table.end() || !f->second.set || !value.isValid()) return false;
  // True means accepted, not changed: writing the value already held still reaches the store.
  return f->second.set(*store(), value);
}

bool SettingsModel::writeGated(const QString& key, const QVariant& value, bool readyAtBuild) {
  // Tested before the gate, so a dismissed dialog brings up no hint.
  if (!value.isValid()) return false;
  // The caller's flag decides, not the store's present stage, so a row acts on what it knew when
  // it was built.
  if (!readyAtBuild) {
    emit preReadyHintRequested(preReadyHint());
    return false;
  }
  return write(key, value);
}

// Uses the same check functions as the setters, so a text with an empty message here is one that
// write accepts. A key without a check gets the empty message too.
QString SettingsModel::check(const QString& key, const QString& text) const {
  if (key == QLatin1String("keepAliveInterval")) return keepAliveIntervalCheck(text);
  if (key == QLatin1String("testUrl")) return testUrlCheck(text);
  if (key == QLatin1String("dns.listen")) return emptyCheck(text, QStringLiteral("listen"));
  if (key == QLatin1String("dns.fakeIpRange")) return emptyCheck(text, QStringLiteral("fakeipRange"));
  if (key == QLatin1String("fallbackFilter.geoipCode")) return emptyCheck(text, QStringLiteral("geoipCode"));
  return {};
}

QStringList SettingsModel::options(const QString& key) const {
  using settings_model_detail::namesOf;
  if (key == QLatin1String("logLevel")) return namesOf<enums::LogLevel>();
  if (key == QLatin1String("dns.enhancedMode")) return namesOf<enums::DnsMode>();
  if (key == QLatin1String("tun.stack")) return namesOf<enums::TunStack>();
  if (key == QLatin1String("mode")) {
    // The cards offer every mode but direct.
    QStringList modes = namesOf<enums::Mode>();
    modes.removeAll(QStringLiteral("direct"));
    return modes;
  }
  return {};
}

QStringList SettingsModel::portTexts() const {
  QStringList out;
  // A port of 0 prints as "0" and not as an empty text: mixed 7891 and socks 7892 give 7891, 0,
  // 7892, 0, 0.
  for (const QVariant& v : read(QStringLiteral("ports")).toList()) out.append(QString::number(v.toLongLong()));
  return out;
}

QString SettingsModel::portError(int field, const QStringList& texts) const {
  // The range test comes before the cast because the index arrives from QML as a plain int; -1
  // gives the empty message.
  if (field < 0 || field >= static_cast<int>(kPortCount)) return {};
  return portCheck(static_cast<PortField>(field), portTextsOf(texts));
}

// portsToSubmit parses and checks, and nothing is stored unless it yields all five numbers. Fields
// hidden by expanded being false are written too: 7893, 8080, 7892, 0, 0 stores 8080 as port
// although that field is not shown.
bool SettingsModel::submitPorts(const QStringList& texts, bool expanded) {
  const auto values = portsToSubmit(portTextsOf(texts), expanded);
  if (!values) return false;
  const PortValues p = *values;
  store()->updateOrvex([&](const models::OrvexConfig& c) {
    // p runs mixed, port, socks, redir, tproxy, but designated initializers must follow the
    // struct's own order, where socksPort precedes port. Hence p[2] stands before p[1].
    return c.copyWith({.mixedPort = p[0], .socksPort = p[2], .port = p[1], .redirPort = p[3], .tproxyPort = p[4]});
  });
  return true;
}

// Needs no port check, as the values are constants. A single update sets all five, so no
// half-reset record is stored in between.
void SettingsModel::resetPorts() {
  store()->updateOrvex([](const models::OrvexConfig& c) {
    return c.copyWith({.mixedPort = kDefaultMixedPort, .socksPort = 0, .port = 0, .redirPort = 0, .tproxyPort = 0});
  });
}

// The current mode is not filtered out, so picking it again asks the store again. The name
// "direct" is accepted here, although options does not offer it.
bool SettingsModel::changeMode(const QVariant& mode) {
  auto m = settings_model_detail::enumOf<enums::Mode>(mode);
  if (!m) return false;
  store()->changeMode(*m);
  return true;
}

}  // namespace zup::config
