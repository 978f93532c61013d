/*
 * Gives QML access to the state by provider name. makeEntries builds a table in which each name
 * leads to an Entry of type-erased functions, and the templates above it fill those functions in
 * from the provider's own types. The invokables look up the entry, pass it the container and the
 * key, and let values cross as JSON and QVariant. Exceptions raised on the way by a key, a value
 * or an operation are caught in the invokables and become warnings, except that set raises a
 * script error for a value of the wrong form.
 */
#include "client/bridge/state_bridge.h"

#include <stdexcept>

#include <QJSEngine>
#include <QQmlEngine>
#include <QQmlInfo>
#include <QtQml/qqml.h>

#include "client/bridge/json_value.h"
#include "client/providers/derived.h"

namespace zup::bridge {

using providers::Container;
using Entry = StateBridge::Entry;
using Operation = std::function<QVariant(Container&, const QVariant&, const QVariantList&)>;

namespace {

// Adapts a QML-side receiver to the listener signature of a provider of V: the previous value is
// dropped and the next one is converted before it is handed on.
template <class V>
std::function<void(const std::optional<V>&, const V&)> publisher(std::function<void(QVariant)> out) {
  return [out = std::move(out)](const std::optional<V>&, const V& next) { out(toVariant(toJsonValue(next))); };
}

// A key from QML that the family cannot take. It is reported as a QML warning by the
// invokable that met it and never leaves the bridge, since an exception must not unwind
// through Qt's meta-call.
class BadKeyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Turns the key from QML into the family's key type. An absent key gives an empty optional where K
// is optional and is an error otherwise; a key that is present has to be a string, so a number
// such as 3 is refused and not converted. Enumerations are looked up by stored name, and other
// types are constructed from the text.
template <class K>
K keyFrom(const QVariant& key) {
  const bool absent = !key.isValid() || key.isNull();
  if constexpr (common::detail::IsOptional<K>::value) {
    if (absent) return K();
  } else if (absent) {
    throw BadKeyError("a key is required");
  }
  if (key.typeId() != QMetaType::QString) throw BadKeyError("the key must be a text");
  const std::string text = key.toString().toStdString();
  if constexpr (enums::Enumeration<K>) {
    auto v = enums::FromStored<K>(text);
    if (!v) {
      throw BadKeyError(enums::UnsupportedValueMessage(text, enums::EnumTraits<K>::kEntries.data(),
                                                       enums::EnumTraits<K>::kEntries.size()));
    }
    return *v;
  } else {
    return K(text);
  }
}

// The provider for the key: the provider itself, or the family's member.
template <class P>
auto memberOf(const P& p, const QVariant& key) {
  // A type with a nested Member is taken as a family, and its key is parsed here, so a BadKeyError
  // can come out of this call.
  if constexpr (requires { typename P::Member; }) {
    return p(keyFrom<typename P::Key>(key));
  } else {
    (void)key;
    // A plain provider ignores the key: reading versionProvider with any key gives the same value
    // as reading it without one.
    return p;
  }
}

// Builds an entry that can be watched and read but not set. The provider is captured by value
// because the functions outlive this call, and the key is resolved anew on each use, so one entry
// serves all members of a family.
template <class P>
Entry watchable(const P& p) {
  Entry e;
  e.watch = [p](Container& c, const QVariant& key, std::function<void(QVariant)> out) {
    auto member = memberOf(p, key);
    using V = typename decltype(member)::Value;
    return c.listen(member, publisher<V>(std::move(out)), true);
  };
  e.read = [p](Container& c, const QVariant& key) { return toVariant(toJsonValue(c.read(memberOf(p, key)))); };
  return e;
}

// Adds writing to a watchable entry. Where kReadable says V cannot be read from JSON, set stays
// empty, and StateBridge::set tests for that before calling it.
template <class P>
Entry notifier(const P& p, std::map<std::string, Operation> operations = {}) {
  Entry e = watchable(p);
  // Only the member's type: building a member here would parse an empty family key.
  using V = typename decltype(memberOf(p, QVariant()))::Value;
  if constexpr (kReadable<V>) {
    // The key and the value are both converted before setValue runs, so a throw from either leaves
    // the notifier's value untouched.
    e.set = [p](Container& c, const QVariant& key, const Json& j) {
      c.notifier(memberOf(p, key))->setValue(fromJsonValue<V>(j));
    };
  }
  e.operations = std::move(operations);
  return e;
}

// Reads argument i as T. QVariantList::value gives an invalid QVariant past the end, which becomes
// null: an optional T is then empty, while a std::string throws and the call ends in a warning.
template <class T>
T arg(const QVariantList& args, int i) {
  return fromJsonValue<T>(fromVariant(args.value(i)));
}

// Wraps a function on a notifier as an Operation: the key selects the notifier at call time, and
// fn receives it by reference with the script's arguments.
template <class P, class F>
Operation op(const P& p, F fn) {
  return [p, fn](Container& c, const QVariant& key, const QVariantList& args) -> QVariant {
    return fn(*c.notifier(memberOf(p, key)), args);
  };
}

// The table of names QML may use. A name is matched exactly as written here, so renaming one
// breaks the scripts that pass it. Settable state goes through notifier, with its operations
// listed by name; derived state goes through watchable.
std::map<std::string, Entry> makeEntries() {
  using namespace providers;
  std::map<std::string, Entry> m;
  // The answer of operations that have no result. It is the same invalid QVariant that a failed
  // call returns, so a script tells the two apart only by the warning.
  auto none = QVariant();
  m["logsProvider"] = notifier(logsProvider, {{"addLog", op(logsProvider, [none](Logs& n, const QVariantList& a) {
                                                 n.addLog(models::Log::fromJson(fromVariant(a.value(0))));
                                                 return none;
                                               })}});
  m["requestsProvider"] =
      notifier(requestsProvider, {{"addRequest", op(requestsProvider, [none](Requests& n, const QVariantList& a) {
                                     n.addRequest(models::TrackerInfo::fromJson(fromVariant(a.value(0))));
                                     return none;
                                   })}});
  m["trafficsProvider"] = notifier(
      trafficsProvider, {{"addTraffic", op(trafficsProvider, [none](Traffics& n, const QVariantList& a) {
                            n.addTraffic(models::Traffic::fromJson(fromVariant(a.value(0))));
                            return none;
                          })},
                         {"clear", op(trafficsProvider, [none](Traffics& n, const QVariantList&) {
                            n.clear();
                            return none;
                          })}});
  m["totalTrafficProvider"] = notifier(totalTrafficProvider);
  m["providersProvider"] = notifier(providersProvider);
  m["groupsProvider"] = notifier(groupsProvider);
  m["delayDataSourceProvider"] = notifier(
      delayDataSourceProvider, {{"setDelay", op(delayDataSourceProvider, [none](DelayDataSource& n, const QVariantList& a) {
                                   // The third argument may be missing or null, which gives a
                                   // delay without a value. A number is read as a double and cut
                                   // to an integer, so 120.9 becomes 120.
                                   n.setDelay(models::Delay({.name = arg<std::string>(a, 0),
                                                             .url = arg<std::string>(a, 1),
                                                             .value = arg<std::optional<std::int64_t>>(a, 2)}));
                                   return none;
                                 })}});
  m["coreStatusProvider"] = notifier(coreStatusProvider);
  m["loadingProvider"] = notifier(loadingProvider, {{"start", op(loadingProvider, [none](Loading& n, const QVariantList&) {
                                                       n.start();
                                                       return none;
                                                     })},
                                                    {"stop", op(loadingProvider, [none](Loading& n, const QVariantList&) {
                                                       n.stop();
                                                       return none;
                                                     })}});
  m["initProvider"] = notifier(initProvider);
  m["backBlockProvider"] = notifier(backBlockProvider);
  m["realTunEnableProvider"] = notifier(realTunEnableProvider);
  m["currentPageLabelProvider"] = notifier(currentPageLabelProvider);
  m["systemBrightnessProvider"] = notifier(systemBrightnessProvider);
  m["runTimeProvider"] = notifier(runTimeProvider);
  m["localIpProvider"] = notifier(localIpProvider);
  m["checkIpNumProvider"] = notifier(checkIpNumProvider, {{"add", op(checkIpNumProvider, [](CheckIpNum& n, const QVariantList&) {
                                                             // Here the operation answers with the number that
                                                             // add returns; the explicit qint64 fixes the type
                                                             // the QVariant holds.
                                                             return QVariant::fromValue<qint64>(n.add());
                                                           })}});
  m["sortNumProvider"] = notifier(sortNumProvider, {{"add", op(sortNumProvider, [](SortNum& n, const QVariantList&) {
                                                       return QVariant::fromValue<qint64>(n.add());
                                                     })}});
  m["versionProvider"] = notifier(versionProvider);
  m["viewSizeProvider"] = notifier(viewSizeProvider);
  m["sideWidthProvider"] = notifier(sideWidthProvider);
  m["queryProvider"] = notifier(queryProvider);
  m["selectedItemsProvider"] = notifier(selectedItemsProvider);
  m["selectedItemProvider"] = notifier(selectedItemProvider);

  m["appSettingProvider"] = notifier(appSettingProvider);
  m["windowSettingProvider"] = notifier(windowSettingProvider);
  m["vpnSettingProvider"] = notifier(vpnSettingProvider);
  m["networkSettingProvider"] = notifier(networkSettingProvider);
  m["themeSettingProvider"] = notifier(themeSettingProvider);
  m["proxiesStyleSettingProvider"] = notifier(proxiesStyleSettingProvider);
  m["profilesProvider"] = notifier(
      profilesProvider, {{"setProfile", op(profilesProvider, [none](Profiles& n, const QVariantList& a) {
                            n.setProfile(models::Profile::fromJson(fromVariant(a.value(0))));
                            return none;
                          })},
                         {"deleteProfileById", op(profilesProvider, [none](Profiles& n, const QVariantList& a) {
                            n.deleteProfileById(arg<std::string>(a, 0));
                            return none;
                          })}});
  m["currentProfileIdProvider"] = notifier(currentProfileIdProvider);
  m["appDAVSettingProvider"] = notifier(appDAVSettingProvider);
  m["overrideDnsProvider"] = notifier(overrideDnsProvider);
  m["hotKeyActionsProvider"] = notifier(hotKeyActionsProvider);
  m["scriptsProvider"] = notifier(
      scriptsProvider, {{"setScript", op(scriptsProvider, [none](Scripts& n, const QVariantList& a) {
                           n.setScript(models::Script::fromJson(fromVariant(a.value(0))));
                           return none;
                         })},
                        {"del", op(scriptsProvider, [none](Scripts& n, const QVariantList& a) {
                           n.del(arg<std::string>(a, 0));
                           return none;
                         })},
                        {"isExits", op(scriptsProvider, [](Scripts& n, const QVariantList& a) {
                           // Unlike the two operations before it, this one answers the script with
                           // a boolean.
                           return QVariant(n.isExits(arg<std::string>(a, 0)));
                         })}});
  m["rulesProvider"] = notifier(rulesProvider);
  m["patchOrvexConfigProvider"] = notifier(patchOrvexConfigProvider);

  // From here on the entries have neither set nor operations: set refuses them with a warning, and
  // call finds no operation by any name.
  m["configStateProvider"] = watchable(configStateProvider);
  m["isStartProvider"] = watchable(isStartProvider);
  m["updateParamsProvider"] = watchable(updateParamsProvider);
  m["proxyStateProvider"] = watchable(proxyStateProvider);
  m["currentGroupsStateProvider"] = watchable(currentGroupsStateProvider);
  m["trayStateProvider"] = watchable(trayStateProvider);
  m["currentProfileProvider"] = watchable(currentProfileProvider);
  m["profileProvider"] = watchable(profileProvider);
  m["selectedMapProvider"] = watchable(selectedMapProvider);
  m["unfoldSetProvider"] = watchable(unfoldSetProvider);
  m["getRealTestUrlProvider"] = watchable(getRealTestUrlProvider);
  m["setupStateProvider"] = watchable(setupStateProvider);
  return m;
}

}  // namespace

// The table is built once per bridge. Its functions receive the container as an argument, so the
// entries themselves do not hold on to it.
StateBridge::StateBridge(Container& container, QObject* parent)
    : QObject(parent), container_(container), entries_(makeEntries()) {}

StateBridge::~StateBridge() = default;

// Answers null after a warning when the name is unknown, so callers return their empty answer
// without warning again. The pointer leads into the map, whose nodes stay in place, and remains
// valid while the entry is not erased.
const Entry* StateBridge::entry(const QString& name) {
  auto it = entries_.find(name.toStdString());
  if (it == entries_.end()) {
    fail("unknown provider " + name);
    return nullptr;
  }
  return &it->second;
}

// A refused call answers null or undefined with a warning; throwing into the script would
// end the caller's binding or handler.
void StateBridge::fail(const QString& message) {
  qmlWarning(this) << "State: " << message;
}

// Gives the script an object that follows a provider. Each call makes a new WatchedValue with its
// own subscription, even for the same name and key.
QObject* StateBridge::watch(const QString& name, const QVariant& key) {
  const Entry* e = entry(name);
  if (e == nullptr) return nullptr;
  auto* w = new WatchedValue();
  // The object has no parent and belongs to the script engine, which may collect it once nothing
  // in QML refers to it. A caller has to keep the result, for instance in a property, for as long
  // as it wants updates.
  QQmlEngine::setObjectOwnership(w, QQmlEngine::JavaScriptOwnership);
  try {
    // The callback holds w as a bare pointer, so the subscription is stored in w itself and shares
    // its lifetime.
    w->subscription = e->watch(container_, key, [w](QVariant v) { w->publish(std::move(v)); });
  } catch (const std::exception& ex) {
    // A bad key ends up here before the script has seen the object, so it has to be freed by hand.
    delete w;
    fail(name + ": " + QString::fromStdString(ex.what()));
    return nullptr;
  }
  return w;
}

// Reads the value once, without a subscription; a binding that should follow later changes needs
// watch.
QVariant StateBridge::read(const QString& name, const QVariant& key) {
  const Entry* e = entry(name);
  if (e == nullptr) return {};
  try {
    return e->read(container_, key);
  } catch (const std::exception& ex) {
    fail(name + ": " + QString::fromStdString(ex.what()));
    return {};
  }
}

// Writes a value and tells whether it was handed to the notifier. False stands for an unknown
// name, an entry that cannot be set, or a key or value that could not be converted.
bool StateBridge::set(const QString& name, const QVariant& value, const QVariant& key) {
  const Entry* e = entry(name);
  if (e == nullptr) return false;
  if (!e->set) {
    fail(name + " is not settable from QML");
    return false;
  }
  try {
    e->set(container_, key, fromVariant(value));
    // This branch has to come before the one for std::exception, its base class, which would
    // otherwise take the error. A number where a list belongs arrives here as "expected a list,
    // got number"; a text where a boolean belongs raises the JSON library's own error and ends in
    // the branch below.
    return true;
  } catch (const WrongFormError& ex) {
    // A lost value, not a refused one: the caller's script hears it as an error, so a test
    // of the screen fails instead of the setting being dropped with a warning.
    const QString message = "State: " + name + ": " + QString::fromStdString(ex.what());
    qCritical().noquote() << message;
    // qjsEngine gives null when the bridge is not tied to an engine, and then the log line is the
    // sole report. throwError does not unwind C++: it marks the error for the script, so the
    // function still has to return.
    if (QJSEngine* engine = qjsEngine(this)) engine->throwError(QJSValue::TypeError, message);
    return false;
  } catch (const std::exception& ex) {
    fail(name + ": " + QString::fromStdString(ex.what()));
    return false;
  }
}

// Runs a named operation. The provider name is checked first, then the operation, and after that
// the key and the arguments as the operation reads them. A wrong form in an argument is a plain
// warning here, not a script error as in set.
QVariant StateBridge::call(const QString& name, const QString& operation, const QVariantList& args,
                           const QVariant& key) {
  const Entry* e = entry(name);
  if (e == nullptr) return {};
  auto it = e->operations.find(operation.toStdString());
  if (it == e->operations.end()) {
    fail(name + " has no operation " + operation);
    return {};
  }
  try {
    return it->second(container_, key, args);
  } catch (const std::exception& ex) {
    fail(name + ": " + QString::fromStdString(ex.what()));
    return {};
  }
}

// The model is built on the first request and kept, so later requests share one object and one
// subscription.
QObject* StateBridge::logsModel() {
  if (!logs_) logs_ = std::make_unique<LogListModel>(container_, providers::logsProvider);
  // An object without a parent that an invokable returns would otherwise pass to the script
  // engine, which could delete it while logs_ still owns it.
  QQmlEngine::setObjectOwnership(logs_.get(), QQmlEngine::CppOwnership);
  return logs_.get();
}

QObject* StateBridge::requestsModel() {
  if (!requests_) requests_ = std::make_unique<RequestListModel>(container_, providers::requestsProvider);
  QQmlEngine::setObjectOwnership(requests_.get(), QQmlEngine::CppOwnership);
  return requests_.get();
}

QObject* StateBridge::groupsModel() {
  if (!groups_) groups_ = std::make_unique<GroupListModel>(container_);
  // As with the other two models, ownership is settled before the pointer reaches QML.
  QQmlEngine::setObjectOwnership(groups_.get(), QQmlEngine::CppOwnership);
  return groups_.get();
}

// Not "State": every screen imports QtQuick, whose State type would hide the singleton.
void registerStateBridge(StateBridge* bridge) {
  // The caller keeps ownership and has to keep the bridge alive for as long as the engine uses it.
  // QML reaches it by importing Zup.State 1.0 under the name StateBridge, so this has to run
  // before such a file is loaded.
  QQmlEngine::setObjectOwnership(bridge, QQmlEngine::CppOwnership);
  qmlRegisterSingletonInstance("Zup.State", 1, 0, "StateBridge", bridge);
}

}  // namespace zup::bridge
