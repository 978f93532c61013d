// The client's runtime state that is never saved, and the small view-state records that
// derived values compute for the screens, the tray and the system proxy. Their equality
// decides when watchers run again.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/common/record.h"
#include "client/enum/enums.h"
#include "client/models/common.h"
#include "client/models/core.h"
#include "client/models/fixed_list.h"
#include "client/models/orvex_config.h"
#include "client/models/rule.h"
#include "client/models/selection.h"

namespace zup::models {

using common::AnyJson;

// Both sides start at 0, so a state whose view has not been measured yet counts as mobile: width 0
// is not above 600.
class Size {
// ZUP_RECORD receives this list of type, name and optional default. The macro is undefined right
// after use so that the next record can define the same name again. Callers name fields with
// designated initialisers, which C++ accepts only in declaration order, so moving an entry can
// break the code that builds the record.
#define ZUP_FIELDS(F)         \
  F(double, width, 0)         \
  F(double, height, 0)
  ZUP_RECORD(Size, ZUP_FIELDS)
#undef ZUP_FIELDS
};

// An immutable collection held by pointer: copying a record that holds one copies the
// pointer, not the items, so replacing one field of a large state costs no deep copy.
// Equality stays deep (with a shortcut for the same storage); `sameStorage` tells identity.
template <class T>
class Shared {
 public:
  // An empty T is allocated even for the default, so reads need no null check. Two default objects
  // have separate storage, yet compare equal through their items.
  Shared() : p_(std::make_shared<const T>()) {}
  // Taking the value by copy and moving it in spares an rvalue argument a deep copy. Each call
  // makes new storage, even for a value equal to one already held, so sameStorage is false between
  // the two. Being implicit, it lets callers hand copyWith a plain collection for a Shared field.
  Shared(T value) : p_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: implicit like the plain field
  // The reference points into the shared storage and lives only as long as some Shared holds it,
  // so do not keep one taken from a temporary.
  operator const T&() const { return *p_; }                              // NOLINT
  const T& get() const { return *p_; }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  // True implies equality, but false says nothing about it: two collections built apart from the
  // same items have different pointers and still compare equal.
  bool sameStorage(const Shared& other) const { return p_ == other.p_; }
  // The pointer test comes first, so a state and its one-field copy compare their untouched
  // collections without visiting an item. Only different storage falls through to the comparison
  // of the items.
  friend bool operator==(const Shared& a, const Shared& b) { return a.p_ == b.p_ || *a.p_ == *b.p_; }
  // Compares with a plain T directly; without this overload the plain side would first be
  // converted to a Shared, which copies it and allocates storage.
  friend bool operator==(const Shared& a, const T& b) { return *a.p_ == b; }
  // Hashes the items and not the pointer, because objects with equal items in different storage
  // are equal and must hash alike. The cost therefore grows with the collection.
  std::size_t hashCode() const { return common::HashOf(*p_); }
  std::string toString() const {
    std::string out;
    common::AppendText(out, *p_);
    return out;
  }

 private:
  // The pointee is const because many states may share it: a change means building a new T and a
  // new Shared, not editing in place. A moved-from Shared has given its pointer away and must be
  // assigned before it is read.
  std::shared_ptr<const T> p_;
};

using QueryMap = std::map<enums::QueryTag, std::string>;
using SelectedItemsMap = std::map<std::string, std::set<std::string>>;
using ProviderList = std::vector<ExternalProvider>;

// The large collections (groups, providers, the delay map and the three per-page maps)
// are shared storage, so the notifiers' one-field copies of the state stay cheap.
class AppState {
// requests, logs and traffics are handles to bounded lists, with the capacity as default argument.
// Copies of a state share those lists, so a line added through one copy shows in the others and
// leaves them equal. To make a state differ, put a new list object in it, as copyWith({.logs =
// s.logs().copyWith()}) does. The Shared fields work the other way round: they compare by content
// and are replaced whole.
#define ZUP_FIELDS(F)                                                        \
  F(bool, isInit, false)                                                     \
  F(bool, backBlock, false)                                                  \
  F(enums::PageLabel, pageLabel, enums::PageLabel::dashboard)                \
  F(StringList, packages)                                                    \
  F(std::int64_t, sortNum, 0)                                                \
  F(Size, viewSize)                                                          \
  F(double, sideWidth, 0)                                                    \
  F(Shared<DelayMap>, delayMap)                                              \
  F(Shared<GroupList>, groups)                                               \
  F(std::int64_t, checkIpNum, 0)                                             \
  F(enums::Brightness, brightness, enums::Brightness::light)                 \
  F(std::optional<std::int64_t>, runTime)                                    \
  F(Shared<ProviderList>, providers)                                         \
  F(std::optional<std::string>, localIp)                                     \
  F(FixedList<TrackerInfo>, requests, 1000)                                  \
  F(std::int64_t, version, 0)                                                \
  F(FixedList<Log>, logs, 1000)                                              \
  F(FixedList<Traffic>, traffics, 30)                                        \
  F(Traffic, totalTraffic)                                                   \
  F(bool, realTunEnable, false)                                              \
  F(bool, loading, false)                                                    \
  F(std::string, systemUiOverlayStyle, "default")                            \
  F(std::optional<AnyJson>, profileOverrideModel)                            \
  F(Shared<QueryMap>, queryMap)                                              \
  F(Shared<StringMap>, selectedItemMap)                                      \
  F(Shared<SelectedItemsMap>, selectedItemsMap)                              \
  F(enums::CoreStatus, coreStatus, enums::CoreStatus::connecting)
  ZUP_RECORD(AppState, ZUP_FIELDS)
#undef ZUP_FIELDS

  // The layout class of the window from the view width: above 840 (or not a number)
  // desktop, above 600 laptop, else mobile.
  enums::ViewMode viewMode() const;
};

// Takes the bare width, so a layout class can be worked out for a size that is not in an AppState.
enums::ViewMode viewModeOf(double width);

// groups is a plain list here, without the same-storage shortcut of AppState's Shared field, so
// comparing two equal tray states walks through their groups.
class TrayState {
#define ZUP_FIELDS(F)                                                \
  F(enums::Mode, mode, enums::Mode::rule)                            \
  F(std::int64_t, port, 0)                                           \
  F(bool, autoLaunch, false)                                         \
  F(bool, systemProxy, false)                                        \
  F(bool, tunEnable, false)                                          \
  F(bool, isStart, false)                                            \
  F(std::optional<std::string>, locale)                              \
  F(enums::Brightness, brightness, enums::Brightness::light)         \
  F(GroupList, groups)                                               \
  F(SelectedMap, selectedMap)                                        \
  F(bool, showTrayTitle, false)
  ZUP_RECORD(TrayState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

// Holds just four values, so a change elsewhere in the app leaves it equal and gives its watchers
// no reason to run.
class ProxyState {
#define ZUP_FIELDS(F)                 \
  F(bool, isStart, false)             \
  F(bool, systemProxy, false)         \
  F(StringList, bassDomain)           \
  F(std::int64_t, port, 0)
  ZUP_RECORD(ProxyState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

// The inputs of one engine-configuration build for a profile.
class SetupState {
// For needSetup, addedRules and scriptContent are alternatives: the tests expect new rules to
// count under the standard type and a new script under the script type, but not the reverse. dns
// is kept even while overrideDns is off, so equality still sees a change that needSetup ignores.
#define ZUP_FIELDS(F)                                                        \
  F(std::optional<std::string>, profileId)                                   \
  F(std::optional<std::int64_t>, profileLastUpdateDate)                      \
  F(enums::OverwriteType, overwriteType, enums::OverwriteType::standard)     \
  F(std::vector<Rule>, addedRules)                                           \
  F(std::optional<std::string>, scriptContent)                               \
  F(bool, overrideDns, false)                                                \
  F(Dns, dns)
  ZUP_RECORD(SetupState, ZUP_FIELDS)
#undef ZUP_FIELDS

  // Whether the configuration must be built and applied again, given the last applied
  // state. A change of the overwrite type alone does not count; the DNS settings count
  // only while the DNS override is on.
  bool needSetup(const std::optional<SetupState>& last) const;
};

class GroupsState {
#define ZUP_FIELDS(F) F(GroupList, value)
  ZUP_RECORD(GroupsState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

using NavigationItemModes = std::vector<enums::NavigationItemMode>;

// One page of the navigation. The icon names the page's icon and `builder` the page's
// QML component, which the shell instantiates.
class NavigationItem {
// builder is text, such as qrc:/Proxies.qml, and not a component object, which lets whole items be
// compared by value. keep starts as true and modes starts empty, so an item has to name its modes
// itself.
#define ZUP_FIELDS(F)                                                \
  F(std::string, icon)                                               \
  F(enums::PageLabel, label, enums::PageLabel::dashboard)            \
  F(std::optional<std::string>, description)                         \
  F(std::string, builder)                                            \
  F(bool, keep, true)                                                \
  F(std::optional<std::string>, path)                                \
  F(NavigationItemModes, modes)
  ZUP_RECORD(NavigationItem, ZUP_FIELDS)
#undef ZUP_FIELDS
};

using NavigationItems = std::vector<NavigationItem>;

// The value is a vector, so the same items in another order make a different state.
class NavigationItemsState {
#define ZUP_FIELDS(F) F(NavigationItems, value)
  ZUP_RECORD(NavigationItemsState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

class NavigationState {
// Nothing here ties currentIndex or pageLabel to navigationItems. A fresh record already has index
// 0 while its item list is empty, so whoever fills it must keep them in step.
#define ZUP_FIELDS(F)                                                \
  F(enums::PageLabel, pageLabel, enums::PageLabel::dashboard)        \
  F(NavigationItems, navigationItems)                                \
  F(enums::ViewMode, viewMode, enums::ViewMode::mobile)              \
  F(std::optional<std::string>, locale)                              \
  F(std::int64_t, currentIndex, 0)
  ZUP_RECORD(NavigationState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

// The same shape as NavigationItemsState but a type of its own, so the compiler rejects one where
// the other is expected.
class MoreToolsSelectorState {
#define ZUP_FIELDS(F) F(NavigationItems, navigationItems)
  ZUP_RECORD(MoreToolsSelectorState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

using DashboardWidgets = std::vector<enums::DashboardWidget>;

class DashboardState {
// contentWidth takes part in equality, so a resize alone makes two states with the same widgets
// differ.
#define ZUP_FIELDS(F)                      \
  F(DashboardWidgets, dashboardWidgets)    \
  F(double, contentWidth, 0)
  ZUP_RECORD(DashboardState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

using StringSet = std::set<std::string>;

class ProxiesListState {
// currentUnfoldSet is a sorted set without duplicates, so the order in which names were put in
// does not affect equality.
#define ZUP_FIELDS(F)                                                      \
  F(GroupList, groups)                                                     \
  F(StringSet, currentUnfoldSet)                                           \
  F(enums::ProxyCardType, proxyCardType, enums::ProxyCardType::expand)     \
  F(std::int64_t, columns, 0)
  ZUP_RECORD(ProxiesListState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

class ProxiesTabState {
// An absent currentGroupName is distinct from an empty one, because the optional compares presence
// before content.
#define ZUP_FIELDS(F)                                                      \
  F(GroupList, groups)                                                     \
  F(std::optional<std::string>, currentGroupName)                          \
  F(enums::ProxyCardType, proxyCardType, enums::ProxyCardType::expand)     \
  F(std::int64_t, columns, 0)
  ZUP_RECORD(ProxiesTabState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

class ProxiesListHeaderSelectorState {
// -1 is no valid position, so a fresh header state cannot be mistaken for one that points at the
// first entry, 0.
#define ZUP_FIELDS(F)                  \
  F(double, offset, 0)                 \
  F(std::int64_t, currentIndex, -1)
  ZUP_RECORD(ProxiesListHeaderSelectorState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

// A status message's optional button: its label and what it runs.
class MessageActionState {
#define ZUP_FIELDS(F)                      \
  F(std::string, label)                    \
  F(Callback<void()>, action)
  ZUP_RECORD(MessageActionState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

class CommonMessage {
// The default of 3 s converts to 3000 ms without loss. Because id is a field, two messages made by
// create() from the same text are unequal, so repeating a text still counts as a change.
#define ZUP_FIELDS(F)                                                   \
  F(std::string, id)                                                    \
  F(std::string, text)                                                  \
  F(std::chrono::milliseconds, duration, std::chrono::seconds(3))       \
  F(std::optional<MessageActionState>, actionState)
  ZUP_RECORD(CommonMessage, ZUP_FIELDS)
#undef ZUP_FIELDS

  // A message with a new version-4 UUID as id, shown for 3 s.
  static CommonMessage create(std::string text, std::optional<MessageActionState> action = std::nullopt);
};

class AppBarSearchState {
#define ZUP_FIELDS(F)                                          \
  F(Callback<void(const std::string&)>, onSearch)              \
  F(bool, autoAddSearch, true)                                 \
  F(std::optional<std::string>, query)
  ZUP_RECORD(AppBarSearchState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

class AppBarState {
// The search state is held by value, so changing its query takes two steps: copy the search state
// with the new query, then copy this record with that search state.
#define ZUP_FIELDS(F)                                     \
  F(StringList, actions)                                  \
  F(std::optional<AppBarSearchState>, searchState)        \
  F(std::optional<AnyJson>, editState)
  ZUP_RECORD(AppBarState, ZUP_FIELDS)
#undef ZUP_FIELDS
};

// Generic tuples with members a..e; equal when every member is equal (collections deeply).
namespace detail {
// The fold runs left to right and tests whether out is still empty, which leaves the comma off
// before the first name. For int and std::vector<int> it gives "int, List<int>".
template <class... T>
std::string TypeArgs() {
  std::string out;
  ((out += (out.empty() ? "" : ", ") + common::TypeName<T>()), ...);
  return out;
}
// members holds the rendered values in declaration order, one for each type argument. A VM2 of 1
// and {2} becomes "VM2<int, List<int>>(a: 1, b: [2])".
template <class... T>
std::string TupleText(const char* name, const std::vector<std::string>& members) {
  std::string out = std::string(name) + "<" + TypeArgs<T...>() + ">(";
  // Five names are the limit: with more than five members the loop would index past this array.
  const char* names[] = {"a", "b", "c", "d", "e"};
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::string(names[i]) + ": " + members[i];
  }
  return out + ")";
}
template <class V>
std::string Text(const V& v) {
  std::string out;
  common::AppendText(out, v);
  return out;
}
}  // namespace detail

// An aggregate, so braces fill the members in order, and omitted ones are value-initialised (0 for
// an int).
template <class A, class B>
struct VM2 {
  A a{};
  B b{};
  friend bool operator==(const VM2&, const VM2&) = default;
  std::size_t hashCode() const {
    // The tuple's name seeds the hash, so tuples of different sizes start from different texts; a
    // is then folded in before b.
    return common::HashCombine(common::HashCombine(common::HashText("VM2"), common::HashOf(a)), common::HashOf(b));
  }
  std::string toString() const { return detail::TupleText<A, B>("VM2", {detail::Text(a), detail::Text(b)}); }
};

// A new member must be added by hand to the lists in hashCode and toString; only the defaulted
// equality picks it up by itself.
template <class A, class B, class C>
struct VM3 {
  A a{};
  B b{};
  C c{};
  friend bool operator==(const VM3&, const VM3&) = default;
  std::size_t hashCode() const {
    std::size_t h = common::HashText("VM3");
    for (std::size_t x : {common::HashOf(a), common::HashOf(b), common::HashOf(c)}) h = common::HashCombine(h, x);
    return h;
  }
  std::string toString() const {
    return detail::TupleText<A, B, C>("VM3", {detail::Text(a), detail::Text(b), detail::Text(c)});
  }
};

template <class A, class B, class C, class D>
struct VM4 {
  A a{};
  B b{};
  C c{};
  D d{};
  friend bool operator==(const VM4&, const VM4&) = default;
  std::size_t hashCode() const {
    std::size_t h = common::HashText("VM4");
    // The braced list is evaluated and folded in the order written, so keep it in declaration
    // order like the other tuples.
    for (std::size_t x : {common::HashOf(a), common::HashOf(b), common::HashOf(c), common::HashOf(d)}) {
      h = common::HashCombine(h, x);
    }
    return h;
  }
  std::string toString() const {
    return detail::TupleText<A, B, C, D>("VM4", {detail::Text(a), detail::Text(b), detail::Text(c), detail::Text(d)});
  }
};

// The widest tuple that TupleText can print; a sixth member would first need a sixth name there.
template <class A, class B, class C, class D, class E>
struct VM5 {
  A a{};
  B b{};
  C c{};
  D d{};
  E e{};
  friend bool operator==(const VM5&, const VM5&) = default;
  std::size_t hashCode() const {
    std::size_t h = common::HashText("VM5");
    for (std::size_t x :
         {common::HashOf(a), common::HashOf(b), common::HashOf(c), common::HashOf(d), common::HashOf(e)}) {
      h = common::HashCombine(h, x);
    }
    return h;
  }
  std::string toString() const {
    return detail::TupleText<A, B, C, D, E>(
        "VM5", {detail::Text(a), detail::Text(b), detail::Text(c), detail::Text(d), detail::Text(e)});
  }
};

}  // namespace zup::models
