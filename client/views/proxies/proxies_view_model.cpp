/*
 * Turns application state into what the proxies screens show, and user actions back into state
 * changes and core calls. ProxiesModel listens to the container, keeps the shown groups and the
 * unfold set, and signals what changed. GroupProxiesModel builds the card faces of one group from
 * it, GroupCardRows cuts those into rows of columns, and ProxiesListRows lays all groups out as
 * one long list but exposes only a pool of slots near the viewport. Coroutines that touch the
 * model after a wait first check a weak alive flag.
 */
#include "client/views/proxies/proxies_view_model.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <QStringDecoder>

#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/common/format.h"
#include "client/controller/app_controller.h"
#include "client/controller/core_controller.h"
#include "client/models/core.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/derived.h"
#include "client/providers/screen_values.h"
#include "client/providers/settings_notifiers.h"
#include "client/state/global_state.h"
#include "client/theme/texts.h"
#include "client/theme/theme.h"
#include "client/l10n/text_keys.h"

namespace zup::views::proxies {

namespace {

ProxiesEnvironment& environmentCell() {
  static ProxiesEnvironment env;
  return env;
}

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string text(const QString& key) { return theme::lookupText(key).toStdString(); }

// The tab grids' offsets: per profile and group while the process runs.
std::map<std::string, double>& storedOffsets() {
  static std::map<std::string, double> offsets;
  return offsets;
}

template <class E>
QString storedName(E value) {
  return q(std::string(enums::StoredName(value)));
}

// True once the flag is freed or the destructor has set it to false. The second test matters while
// something else still holds a strong reference to the flag.
bool gone(const std::weak_ptr<bool>& alive) {
  auto a = alive.lock();
  return !a || !*a;
}

}  // namespace

// Has to run before a model is made with the default constructor: each model takes its own copy of
// the environment, so a later install does not reach it.
void installProxiesEnvironment(ProxiesEnvironment environment) { environmentCell() = std::move(environment); }
ProxiesEnvironment& processProxiesEnvironment() { return environmentCell(); }

ProxiesModel::ProxiesModel(QObject* parent) : ProxiesModel(processProxiesEnvironment(), parent) {}

ProxiesModel::ProxiesModel(ProxiesEnvironment environment, QObject* parent)
    : QObject(parent), env_(std::move(environment)) {
  // Without a container the model stays inert: it subscribes to nothing, and its getters answer
  // with fixed defaults or empty values.
  if (env_.container == nullptr) {
    common::commonPrint().log("ProxiesModel: no state installed", enums::LogLevel::warning);
    return;
  }
  providers::Container& c = *env_.container;
  // Both states lead to the same full read, which finds out by comparison what really changed.
  auto refresh = [this](const auto&, const auto&) { follow(); };
  subs_.push_back(c.listen(providers::proxiesTabStateProvider, refresh));
  subs_.push_back(c.listen(providers::proxiesListStateProvider, refresh));
  // Groups, delays and selections alter what is on the cards, not which cards there are; a change
  // of the shown groups arrives through the tab state above.
  subs_.push_back(c.listen(providers::groupsProvider, [this](const auto&, const auto&) { emit facesChanged(); }));
  subs_.push_back(c.listen(providers::delayDataSourceProvider, [this](const auto&, const auto&) { emit facesChanged(); }));
  subs_.push_back(c.listen(providers::selectedMapProvider, [this](const auto&, const auto&) { emit facesChanged(); }));
  // The style holds the card type and the layout, from which heights and column counts follow, so
  // the geometry is announced along with the style.
  subs_.push_back(c.listen(providers::proxiesStyleSettingProvider, [this](const auto&, const auto&) {
    emit styleChanged();
    emit geometryChanged();
  }));
  subs_.push_back(c.listen(
      providers::providersProvider,
      [this](const auto&, const models::Shared<models::ProviderList>& next) {
        // Stored before the signal, so that a slot which calls providerList gets the new list.
        providers_ = next.get();
        emit providersChanged();
      },
      true));
  subs_.push_back(c.listen(providers::queryProvider(enums::QueryTag::proxies),
                           [this](const auto&, const auto&) { emit queryChanged(); }));
  subs_.push_back(c.listen(providers::currentPageLabelProvider, [this](const auto& previous, const enums::PageLabel& next) {
    // Only the answer to "is this the proxies page" counts: a move between two other pages emits
    // nothing. Without a previous value the signal goes out in any case.
    if (!previous || (*previous == enums::PageLabel::proxies) != (next == enums::PageLabel::proxies)) emit currentPageChanged();
  }));
  // Fills the shown groups and the unfold set for the first time. Nothing can be connected to the
  // model yet, so the signals of this call reach no one.
  readShown();
}

ProxiesModel::~ProxiesModel() { *alive_ = false; }

// Compares before it overwrites, so that every signal but geometryChanged stands for a real
// difference. shown_ and unfold_ are both replaced before the first emit; a slot that reads the
// two together never sees a new one beside an old one.
void ProxiesModel::readShown() {
  providers::Container& c = *env_.container;
  const models::ProxiesTabState tab = c.read(providers::proxiesTabStateProvider);
  const models::ProxiesListState list = c.read(providers::proxiesListStateProvider);
  const bool groupsChanged = !(shown_ == tab.groups());
  shown_ = tab.groups();
  const bool unfoldChanged = unfold_ != list.currentUnfoldSet();
  unfold_ = list.currentUnfoldSet();
  QStringList names;
  for (const models::Group& g : shown_) names.push_back(q(g.name()));
  const QString current = q(tab.currentGroupName().value_or(""));
  // The tabs follow the names only: a new current name alone keeps them.
  if (names != groupNames_) {
    groupNames_ = names;
    emit groupNamesChanged();
  }
  // The names have been announced by now, so a slot that looks the current name up among the tabs
  // searches the new list.
  if (current != currentGroupName_) {
    currentGroupName_ = current;
    emit currentGroupNameChanged();
  }
  if (groupsChanged) emit shownGroupsChanged();
  if (unfoldChanged) emit unfoldSetChanged();
  emit geometryChanged();
}

void ProxiesModel::follow() { readShown(); }

// Asked anew at each call and may be null, so callers test the result, and coroutines that come
// back to the model after a wait ask again.
controller::AppController* ProxiesModel::controller() const {
  return env_.controller ? env_.controller() : nullptr;
}

// Searches the application's whole group list and not the shown one. The pointer leads into that
// list and is good only while the list lives, so do not keep it across a wait or a state change.
const models::Group* ProxiesModel::fullGroup(const std::string& name) const {
  const models::GroupList& groups = *env_.container->globalState().appState().groups();
  return models::getGroup(groups, name);
}

const models::Group* ProxiesModel::shownGroup(const std::string& name) const { return models::getGroup(shown_, name); }

// The choices belong to the current profile; without one the map is empty and every group counts
// as having no stored choice.
models::SelectedMap ProxiesModel::selectedMap() const {
  if (const models::Profile* p = env_.container->globalState().config().currentProfile()) return p->selectedMap();
  return {};
}

QString ProxiesModel::layoutType() const {
  return storedName(env_.container ? env_.container->globalState().config().proxiesStyle().type() : enums::ProxiesType::tab);
}
QString ProxiesModel::sortType() const {
  return storedName(env_.container ? env_.container->globalState().config().proxiesStyle().sortType()
                                   : enums::ProxiesSortType::none);
}
QString ProxiesModel::density() const {
  return storedName(env_.container ? env_.container->globalState().config().proxiesStyle().layout()
                                   : enums::ProxiesLayout::standard);
}
QString ProxiesModel::iconStyle() const {
  return storedName(env_.container ? env_.container->globalState().config().proxiesStyle().iconStyle()
                                   : enums::ProxiesIconStyle::standard);
}
QString ProxiesModel::cardType() const {
  return storedName(env_.container ? env_.container->globalState().config().proxiesStyle().cardType()
                                   : enums::ProxyCardType::expand);
}

// A content width of 0 or more decides the count together with the layout setting. A negative
// width leaves the decision to the provider.
int ProxiesModel::columns() const {
  if (env_.container == nullptr) return 2;
  if (contentWidth_ >= 0) {
    return static_cast<int>(
        providers::proxiesColumns(contentWidth_, env_.container->globalState().config().proxiesStyle().layout()));
  }
  return static_cast<int>(env_.container->read(providers::getProxiesColumnsProvider));
}

void ProxiesModel::setLineHeights(const LineHeights& lines) {
  lines_ = lines;
  emit geometryChanged();
}

// Heights given through setLineHeights win over a measure, and a measure wins over the heights at
// scale 1. Once lines_ is set, a later setMeasure still emits geometryChanged but no longer
// changes the result.
LineHeights ProxiesModel::lineHeights() const {
  if (lines_) return *lines_;
  const theme::Measure* m = measure_ ? measure_.data() : theme::Measure::forScale(1.0);
  return {.titleMedium = m->titleMediumHeight(),
          .bodyMedium = m->bodyMediumHeight(),
          .bodySmall = m->bodySmallHeight(),
          .labelSmall = m->labelSmallHeight()};
}

qreal ProxiesModel::itemHeight() const {
  const auto type = env_.container ? env_.container->globalState().config().proxiesStyle().cardType()
                                   : enums::ProxyCardType::expand;
  return getItemHeight(type, lineHeights());
}

qreal ProxiesModel::headerHeight() const { return listHeaderHeight(lineHeights()); }

QObject* ProxiesModel::measure() const { return measure_.data(); }

void ProxiesModel::setMeasure(QObject* measure) {
  // The cast yields null for null and for an object of another type, so either one drops the
  // current measure and brings back the fallback heights.
  auto* m = qobject_cast<theme::Measure*>(measure);
  if (m == measure_.data()) return;
  measure_ = m;
  emit geometryChanged();
}

void ProxiesModel::setContentWidth(qreal width) {
  // An unchanged width stops here; otherwise each repeated report of the same width would make
  // ProxiesListRows build its layout again.
  if (width == contentWidth_) return;
  contentWidth_ = width;
  emit geometryChanged();
}

QString ProxiesModel::query() const {
  if (env_.container == nullptr) return {};
  return q(env_.container->read(providers::queryProvider(enums::QueryTag::proxies)));
}

bool ProxiesModel::isCurrentPage() const {
  if (env_.container == nullptr) return false;
  return env_.container->read(providers::currentPageLabelProvider) == enums::PageLabel::proxies;
}

void ProxiesModel::setQuery(const QString& value) {
  if (env_.container == nullptr) return;
  env_.container->notifier(providers::queryProvider(enums::QueryTag::proxies))->setValue(value.toStdString());
}

// Sets one field of the style by its stored name. An unknown field or a value that does not parse
// leaves s as it was, and the same style is then written back.
void ProxiesModel::setStyle(const QString& field, const QString& value) {
  if (env_.container == nullptr) return;
  const std::string v = value.toStdString();
  auto notifier = env_.container->notifier(providers::proxiesStyleSettingProvider);
  models::ProxiesStyle s = notifier->state();
  if (field == "type") {
    if (auto e = enums::FromStored<enums::ProxiesType>(v)) s = s.copyWith({.type = *e});
  } else if (field == "sortType") {
    if (auto e = enums::FromStored<enums::ProxiesSortType>(v)) s = s.copyWith({.sortType = *e});
  } else if (field == "layout") {
    if (auto e = enums::FromStored<enums::ProxiesLayout>(v)) s = s.copyWith({.layout = *e});
  } else if (field == "iconStyle") {
    if (auto e = enums::FromStored<enums::ProxiesIconStyle>(v)) s = s.copyWith({.iconStyle = *e});
  } else if (field == "cardType") {
    if (auto e = enums::FromStored<enums::ProxyCardType>(v)) s = s.copyWith({.cardType = *e});
  }
  notifier->updateState([s](const models::ProxiesStyle&) { return s; });
}

// Describes a shown group, or gives an empty map when the group is not shown. The count is that of
// the shown members, while the selected name comes from the full group, so it can name a proxy
// that is not among the shown ones.
QVariantMap ProxiesModel::groupInfo(const QString& name) const {
  QVariantMap out;
  if (env_.container == nullptr) return out;
  const models::Group* g = shownGroup(name.toStdString());
  if (g == nullptr) return out;
  const models::Group* full = fullGroup(g->name());
  const models::SelectedMap sel = selectedMap();
  auto it = sel.find(g->name());
  out["name"] = q(g->name());
  out["type"] = storedName(g->type());
  out["icon"] = q(g->icon());
  out["testUrl"] = q(g->testUrl().value_or(""));
  out["count"] = static_cast<int>(g->all().size());
  // An empty string stands for "no stored choice"; the group then decides by itself which name is
  // current.
  out["selectedName"] = full ? q(full->getCurrentSelectedName(it == sel.end() ? "" : it->second)) : QString();
  return out;
}

// Builds all that one card shows, from the state at the moment of the call. It reads the container
// without a test, so it may only be called on a model that has one.
CardFace ProxiesModel::face(const models::Group& shown, const models::Proxy& proxy) const {
  CardFace f;
  f.name = proxy.name();
  f.type = proxy.type();
  const state::GlobalState& g = env_.container->globalState();
  const models::GroupList& groups = *g.appState().groups();
  const models::SelectedMap sel = selectedMap();
  f.desc = providers::proxyDescription(proxy, groups, sel);
  auto it = sel.find(shown.name());
  const std::string stored = it == sel.end() ? std::string() : it->second;
  if (const models::Group* full = models::getGroup(groups, shown.name())) {
    // Asks the full group, so the mark follows the member in use and not merely the stored name.
    f.selected = full->getCurrentSelectedName(stored) == proxy.name();
  }
  // Pinned means a stored choice in a group that computes its selection itself. In other group
  // types a stored choice is simply the selected card and is never marked as pinned.
  f.pinned = enums::isComputedSelected(shown.type()) && stored == proxy.name();
  std::string url = shown.testUrl().value_or("");
  // The same fallback as realTestUrl in delayServices. Delays are looked up by URL and name, so
  // another fallback here would miss the results of the group's own test.
  if (url.empty()) url = g.config().appSetting().testUrl();
  f.delay = providers::resolvedDelay(*g.appState().delayMap(), groups, sel, proxy.name(), url);
  return f;
}

QVariantMap ProxiesModel::faceMap(const CardFace& f) {
  QVariantMap m;
  m["name"] = q(f.name);
  m["type"] = q(f.type);
  m["desc"] = q(f.desc);
  // No delay gives an invalid variant, which keeps "not tested" apart from 0, a test under way,
  // and from -1, a failed test.
  m["delay"] = f.delay ? QVariant::fromValue<qint64>(*f.delay) : QVariant();
  m["selected"] = f.selected;
  m["pinned"] = f.pinned;
  return m;
}

void ProxiesModel::updateCurrentGroupName(const QString& name) {
  if (auto* c = controller()) c->updateCurrentGroupName(name.toStdString());
}

void ProxiesModel::changeProxy(const QString& groupName, const QString& proxyName) {
  if (env_.container == nullptr) return;
  const models::Group* g = shownGroup(groupName.toStdString());
  // A group that has meanwhile left the shown list can still be changed as long as the application
  // knows it.
  if (g == nullptr) g = fullGroup(groupName.toStdString());
  if (g == nullptr) return;
  const enums::GroupType type = g->type();
  // These two types take no choice by hand, so the user gets a notice and nothing is stored or
  // sent.
  if (type == enums::GroupType::LoadBalance || type == enums::GroupType::Relay) {
    env_.container->globalState().showNotifier(text(l10n::key::notSelectedTip));
    return;
  }
  std::string name = proxyName.toStdString();
  if (enums::isComputedSelected(type)) {
    const models::SelectedMap sel = selectedMap();
    auto it = sel.find(g->name());
    // Choosing the pinned proxy again removes the pin. With "A" stored, a tap on "A" gives the
    // empty name and a tap on "B" gives "B".
    if (it != sel.end() && it->second == name) name.clear();
  }
  controller::AppController* c = controller();
  // Tested after the type, so the notice for groups without a choice appears even when there is no
  // controller.
  if (c == nullptr) return;
  c->updateCurrentSelectedMap(g->name(), name);
  // Each group has its own pending change, so a tap in another group within the wait does
  // not drop this one; a refusal comes back as a notice.
  c->changeProxyDebounce(g->name(), name);
}

// The functions capture the container and the controller lookup, never this model, so a test that
// is under way can go on storing results after the page has closed. The container has to outlive
// the test.
DelayTestServices ProxiesModel::delayServices() const {
  providers::Container* container = env_.container;
  auto controllerOf = env_.controller;
  DelayTestServices s;
  // Read at each call and not captured as a value, so every name is resolved against the groups of
  // that moment.
  s.groups = [container] { return container->globalState().appState().groups().get(); };
  s.selectedMap = [container]() -> models::SelectedMap {
    if (const models::Profile* p = container->globalState().config().currentProfile()) return p->selectedMap();
    return {};
  };
  s.realTestUrl = [container](const std::optional<std::string>& url) {
    if (url && !url->empty()) return *url;
    return container->globalState().config().appSetting().testUrl();
  };
  s.setDelay = [container](const models::Delay& d) { container->notifier(providers::delayDataSourceProvider)->setDelay(d); };
  s.getDelay = [controllerOf](std::string url, std::string name) -> QCoro::Task<models::Delay> {
    controller::AppController* c = controllerOf ? controllerOf() : nullptr;
    // The -1 takes the place of the pending 0 that was stored before the request; without it the
    // card would go on showing progress.
    if (c == nullptr) co_return models::Delay({.name = name, .url = url, .value = -1});
    co_return co_await c->core().getDelay(url, name);
  };
  s.addSortNum = [container] { container->notifier(providers::sortNumProvider)->add(); };
  return s;
}

// Does not enter testing_ and emits no delayTestFinished, so it may run beside a test of the whole
// group. A group that is not shown gives no URL, and the application's URL is used unless the
// resolved proxy brings its own.
void ProxiesModel::testProxy(const QString& groupName, const QString& proxyName) {
  if (env_.container == nullptr) return;
  const models::Group* g = shownGroup(groupName.toStdString());
  std::optional<std::string> url = g ? g->testUrl() : std::nullopt;
  common::runDetached(proxyDelayTest(delayServices(), models::Proxy({.name = proxyName.toStdString()}), url),
                      "proxyDelayTest");
}

// Returns false when there is no container or the group is already being tested, and then starts
// nothing. A group that is not shown is tested as an empty list, which still moves the sort
// counter and ends with delayTestFinished.
bool ProxiesModel::delayTestGroup(const QString& groupName) {
  if (env_.container == nullptr) return false;
  const std::string name = groupName.toStdString();
  if (testing_.contains(name)) return false;
  const models::Group* g = shownGroup(name);
  models::ProxyList proxies = g ? g->all() : models::ProxyList();
  std::optional<std::string> url = g ? g->testUrl() : std::nullopt;
  // Must come before the coroutine starts. With an empty list it runs to its end without a wait,
  // erasing the name on the way; an insert after that would block the group for good.
  testing_.insert(name);
  std::weak_ptr<bool> alive = alive_;
  // Captures nothing and takes all it needs as parameters. A coroutine copies its parameters into
  // its frame but reads captures from the lambda object, and that object is gone once
  // delayTestGroup returns.
  auto run = [](ProxiesModel* self, std::weak_ptr<bool> alive, DelayTestServices services, models::ProxyList proxies,
                std::optional<std::string> url, std::string name) -> QCoro::Task<void> {
    co_await delayTest(std::move(services), std::move(proxies), std::move(url));
    // self may be dangling after the wait; the flag is tested before any use of it.
    if (gone(alive)) co_return;
    self->testing_.erase(name);
    emit self->delayTestFinished(QString::fromStdString(name));
  };
  common::runDetached(run(this, alive, delayServices(), std::move(proxies), std::move(url), name), "delayTest");
  return true;
}

// Searches the shown members, in their shown order. When the selected proxy is not among them the
// offset is that of the first row.
qreal ProxiesModel::scrollToSelectedOffset(const QString& groupName) const {
  const models::Group* g = shownGroup(groupName.toStdString());
  const QString selected = groupInfo(groupName).value("selectedName").toString();
  return getScrollToSelectedOffset(g ? g->all() : models::ProxyList(), selected.toStdString(), columns(), itemHeight());
}

void ProxiesModel::toggleFold(const QString& groupName) {
  if (env_.container == nullptr) return;
  const models::Profile* current = env_.container->globalState().config().currentProfile();
  if (current == nullptr) return;
  // Works on a copy of the set. erase returns 0 for a name that was not in it, and only then is
  // the name inserted, so each call flips the state.
  models::ProfileUnfoldSet next = current->unfoldSet();
  const std::string name = groupName.toStdString();
  if (!next.erase(name)) next.insert(name);
  env_.container->notifier(providers::profilesProvider)->setProfile(current->copyWith({.unfoldSet = std::move(next)}));
}

// Reads the set last taken from the list state, so a toggle shows here once that state has been
// read again.
bool ProxiesModel::isUnfolded(const QString& groupName) const { return unfold_.contains(groupName.toStdString()); }

// For profile id "p1" and group "G" the key is "p1_proxiesTabList_G"; without a profile it is
// "null_proxiesTabList_G". The id keeps groups of the same name in two profiles apart.
QString ProxiesModel::pageStorageKey(const QString& groupName) const {
  std::string id = "null";
  if (env_.container) {
    if (const models::Profile* p = env_.container->globalState().config().currentProfile()) id = p->id();
  }
  return q(id) + "_proxiesTabList_" + groupName;
}

qreal ProxiesModel::storedOffset(const QString& key) const {
  auto it = storedOffsets().find(key.toStdString());
  // A key that was never stored means the top of the grid.
  return it == storedOffsets().end() ? 0 : it->second;
}

void ProxiesModel::storeOffset(const QString& key, qreal offset) { storedOffsets()[key.toStdString()] = offset; }

QVariantList ProxiesModel::providerList() const {
  QVariantList out;
  const common::AgoTexts texts;
  for (const models::ExternalProvider& p : providers_) {
    QVariantMap m;
    m["name"] = q(p.name());
    m["type"] = q(p.type());
    m["count"] = QVariant::fromValue<qint64>(p.count());
    m["isUpdating"] = p.isUpdating();
    m["vehicleType"] = q(p.vehicleType());
    m["hasPath"] = p.path().has_value();
    // The age only for a provider updated after the start of 1970.
    QString desc;
    if (p.updateAt().microsecondsSinceEpoch() > 0) {
      desc = q(common::lastUpdateTimeDesc(p.updateAt(), texts));
      // The count is added only behind an age, and not when it is 0. A provider that was never
      // updated has an empty description.
      if (p.count() != 0) desc += "  ·  " + QString::number(p.count()) + theme::lookupText(l10n::key::entries);
    }
    m["desc"] = desc;
    // Passed on as JSON text. The key is missing altogether when the provider has no such
    // information.
    if (p.subscriptionInfo()) m["subscriptionInfo"] = q(p.subscriptionInfo()->toJson().dump());
    out.push_back(m);
  }
  return out;
}

namespace {

void setProviderIn(providers::Container* c, const std::optional<models::ExternalProvider>& p) {
  c->notifier(providers::providersProvider)->setProvider(p);
}

state::MessageRequest makeMessage(std::string body, std::string title) {
  state::MessageRequest r;
  r.text = std::move(body);
  r.title = std::move(title);
  return r;
}

// A copy in which only the flag differs. The flag goes away when the provider read back from the
// core takes the copy's place.
models::ExternalProvider updating(const models::ExternalProvider& p) {
  models::ExternalProvider::Fields f = p.fields();
  f.isUpdating = true;
  return models::ExternalProvider(std::move(f));
}

}  // namespace

// Starts the update of every provider at once, collects the error replies and shows them in one
// message at the end.
QCoro::Task<void> ProxiesModel::refreshAll() {
  controller::AppController* c = controller();
  if (c == nullptr || env_.container == nullptr) co_return;
  providers::Container* container = env_.container;
  // A copy, because each task replaces its provider in the state before its first wait, while the
  // loop below is still going through the list.
  const models::ProviderList list = container->globalState().appState().providers().get();
  auto lines = std::make_shared<std::string>();
  auto one = [](controller::AppController* c, providers::Container* container, models::ExternalProvider p,
                std::shared_ptr<std::string> lines) -> QCoro::Task<void> {
    setProviderIn(container, updating(p));
    std::string reply = co_await c->core().updateExternalProvider(p.name());
    // A reply with text is an error and adds one line, such as "name: reply". The order of the
    // lines is that in which the replies arrive.
    if (!reply.empty()) *lines += p.name() + ": " + reply + " \n";
    // Done after a failure as well, since this is what replaces the copy marked as updating.
    setProviderIn(container, co_await c->core().getExternalProvider(p.name()));
  };
  // The page may close while the providers update: nothing of this model is read after a
  // wait unless it still lives.
  std::weak_ptr<bool> alive = alive_;
  std::vector<QCoro::Task<void>> started;
  for (const models::ExternalProvider& p : list) started.push_back(one(c, container, p, lines));
  // The tasks already run, so waiting for them in turn takes about as long as the slowest one.
  for (auto& t : started) co_await std::move(t);
  // The flag has to be tested first: controller() reads a member and may not be called on a model
  // that is gone.
  if (gone(alive) || controller() == nullptr) co_return;
  controller()->updateGroupsDebounce();
  if (!lines->empty()) {
    // The last wait, after which no member is used; the container was taken into a local for this.
    co_await container->globalState().showMessage(makeMessage(*lines, text(l10n::key::tip)));
  }
}

// Updates one provider by name. After the first wait it works with locals only, which is why it
// needs no alive flag.
QCoro::Task<void> ProxiesModel::refreshOne(std::string name) {
  controller::AppController* c = controller();
  if (c == nullptr || env_.container == nullptr) co_return;
  providers::Container* container = env_.container;
  std::optional<models::ExternalProvider> provider;
  for (const auto& p : container->globalState().appState().providers().get()) {
    if (p.name() == name) provider = p;
  }
  // Only providers with the vehicle type "HTTP" are updated here. An unknown name or another type
  // ends the call without a notice.
  if (!provider || provider->vehicleType() != "HTTP") co_return;
  auto step = [c, container, provider]() -> QCoro::Task<void> {
    setProviderIn(container, updating(*provider));
    std::string reply = co_await c->core().updateExternalProvider(provider->name());
    // A reply with text is the core's error; as an exception it ends the step and leaves the
    // reporting to safeRunVoid.
    if (!reply.empty()) throw std::runtime_error(reply);
  };
  co_await c->safeRunVoid(step, controller::SafeRunOptions{.silence = false});
  // Stands outside the step, where the throw would skip it and leave the provider marked as
  // updating.
  setProviderIn(container, co_await c->core().getExternalProvider(name));
  c->updateGroupsDebounce();
}

QCoro::Task<void> ProxiesModel::sideLoad(std::string name) {
  controller::AppController* c = controller();
  if (c == nullptr || env_.container == nullptr) co_return;
  providers::Container* container = env_.container;
  // Copied before the first wait, so the step can open the picker without reading the model.
  auto pick = env_.pickFile;
  std::optional<models::ExternalProvider> provider;
  for (const auto& p : container->globalState().appState().providers().get()) {
    if (p.name() == name) provider = p;
  }
  if (!provider) co_return;
  // The client writes no file: the path comes from the profile and could name any file of
  // the user. The core stores the text in the provider's own file once it has parsed it.
  auto step = [c, container, pick, provider]() -> QCoro::Task<void> {
    if (!pick) co_return;
    std::optional<QByteArray> bytes = co_await pick();
    // A cancelled pick, or a provider without a path, ends the step quietly. Neither is treated as
    // an error.
    if (!bytes || !provider->path()) co_return;
    // Stateless makes a sequence cut off at the end of the data an error. A decoder with state
    // would hold such bytes back and wait for more.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode returns a lazy object, and the conversion runs when it becomes a QString. hasError
    // tells nothing about these bytes before that, so keep this order.
    const QString decoded = decoder.decode(*bytes);
    if (decoder.hasError()) throw std::runtime_error(text(l10n::key::sideLoadNotUtf8));
    std::string reply = co_await c->core().sideLoadExternalProvider(provider->name(), decoded.toStdString());
    if (!reply.empty()) throw std::runtime_error(reply);
    // Reached only on success. No updating mark was set beforehand, so a failure leaves nothing to
    // undo.
    setProviderIn(container, co_await c->core().getExternalProvider(provider->name()));
  };
  std::weak_ptr<bool> alive = alive_;
  co_await c->safeRunVoid(step);
  if (!gone(alive) && controller() != nullptr) controller()->updateGroupsDebounce();
}

void ProxiesModel::refreshAllProviders() { common::runDetached(refreshAll(), "updateProviders"); }
// The name is converted to a string of the coroutine's own, since the QString reference may end
// with this call while the task is still waiting.
void ProxiesModel::refreshProvider(const QString& name) { common::runDetached(refreshOne(name.toStdString()), "updateProvider"); }
void ProxiesModel::sideLoadProvider(const QString& name) {
  common::runDetached(sideLoad(name.toStdString()), "sideLoadProvider");
}

// ---- GroupProxiesModel

GroupProxiesModel::GroupProxiesModel(QObject* parent) : QAbstractListModel(parent) {}

// A flat list: only the invisible root has rows, and a valid parent has none.
int GroupProxiesModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(faces_.size());
}

QVariant GroupProxiesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const CardFace& f = faces_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case NameRole:
      return q(f.name);
    case TypeRole:
      return q(f.type);
    case DescRole:
      return q(f.desc);
    case DelayRole:
      return f.delay ? QVariant::fromValue<qint64>(*f.delay) : QVariant();
    case SelectedRole:
      return f.selected;
    case PinnedRole:
      return f.pinned;
    default:
      return {};
  }
}

QHash<int, QByteArray> GroupProxiesModel::roleNames() const {
  // The type is called "proxyType" as a role but "type" in faceMap, so a card bound to this model
  // and one fed from a map read different names.
  return {{NameRole, "name"},         {TypeRole, "proxyType"},  {DescRole, "desc"},
          {DelayRole, "delay"},       {SelectedRole, "selected"}, {PinnedRole, "pinned"}};
}

void GroupProxiesModel::setSource(ProxiesModel* source) {
  if (source == source_) return;
  // Otherwise the previous source would go on triggering rebuilds and refreshes of this model.
  for (auto& c : connections_) disconnect(c);
  connections_.clear();
  source_ = source;
  if (source_) {
    connections_.push_back(connect(source_, &ProxiesModel::shownGroupsChanged, this, &GroupProxiesModel::rebuild));
    connections_.push_back(connect(source_, &ProxiesModel::facesChanged, this, &GroupProxiesModel::refreshFaces));
  }
  emit sourceChanged();
  rebuild();
}

void GroupProxiesModel::setGroupName(const QString& name) {
  if (name == groupName_) return;
  groupName_ = name;
  emit groupNameChanged();
  rebuild();
}

QString GroupProxiesModel::groupType() const { return storedName(group_.type()); }
QString GroupProxiesModel::testUrl() const { return q(group_.testUrl().value_or("")); }

// Takes the group anew from the source, or an empty group when it is not found. If the names and
// types are the same in the same order, the rows stay and only their faces are compared, which
// lets a view keep its items. A new order such as B, A after A, B counts as a change and resets
// the model.
void GroupProxiesModel::rebuild() {
  models::Group next;
  if (source_) {
    if (const models::Group* g = models::getGroup(source_->shownGroups(), groupName_.toStdString())) next = *g;
  }
  bool sameMembers = next.all().size() == group_.all().size();
  for (std::size_t i = 0; sameMembers && i < next.all().size(); ++i) {
    sameMembers = next.all()[i].name() == group_.all()[i].name() && next.all()[i].type() == group_.all()[i].type();
  }
  // Compares the whole group, so a new icon or test URL is announced even when the members are the
  // same.
  const bool differs = !(next == group_);
  group_ = next;
  if (!sameMembers) {
    beginResetModel();
    faces_.clear();
    // A null source_ is never used here: without a source the group is empty and the loop does not
    // run.
    for (const models::Proxy& p : group_.all()) faces_.push_back(source_->face(group_, p));
    endResetModel();
    emit countChanged();
  } else {
    refreshFaces();
  }
  // Comes last, so a slot that reads the faces finds them matching the group.
  if (differs) emit groupChanged();
}

// Compares each face with a fresh one and announces only the rows that differ. It relies on
// rebuild keeping faces_ and the group's members the same length and in the same order.
// lastChanged_ holds how many rows the latest call altered.
void GroupProxiesModel::refreshFaces() {
  lastChanged_ = 0;
  if (!source_) return;
  for (std::size_t i = 0; i < faces_.size(); ++i) {
    CardFace f = source_->face(group_, group_.all()[i]);
    if (f == faces_[i]) continue;
    faces_[i] = std::move(f);
    ++lastChanged_;
    const QModelIndex at = index(static_cast<int>(i));
    emit dataChanged(at, at);
  }
}

// ---- GroupCardRows

GroupCardRows::GroupCardRows(QObject* parent) : QAbstractListModel(parent) {}

int GroupCardRows::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || !cards_) return 0;
  // Division rounded up: 7 cards in 3 columns give (7 + 2) / 3 = 3 rows.
  return (cards_->count() + columns_ - 1) / columns_;
}

QVariant GroupCardRows::data(const QModelIndex& index, int role) const {
  if (role != CardsRole || !index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const std::vector<CardFace>& faces = cards_->faces();
  const std::size_t first = static_cast<std::size_t>(index.row()) * static_cast<std::size_t>(columns_);
  // The last row may be short. With 7 cards and 3 columns, row 2 starts at 6 and ends at min(7, 9)
  // = 7, so it holds one card.
  const std::size_t end = std::min(faces.size(), first + static_cast<std::size_t>(columns_));
  QVariantList out;
  out.reserve(static_cast<qsizetype>(end - first));
  for (std::size_t i = first; i < end; ++i) out.push_back(ProxiesModel::faceMap(faces[i]));
  return out;
}

QHash<int, QByteArray> GroupCardRows::roleNames() const { return {{CardsRole, "cards"}}; }

void GroupCardRows::setCards(GroupProxiesModel* cards) {
  if (cards == cards_) return;
  for (auto& c : connections_) disconnect(c);
  connections_.clear();
  cards_ = cards;
  if (cards_) {
    // One card more or less shifts all cards behind it into other rows, so any change of structure
    // resets everything.
    connections_.push_back(connect(cards_, &QAbstractItemModel::modelReset, this, &GroupCardRows::reset));
    connections_.push_back(connect(cards_, &QAbstractItemModel::rowsInserted, this, &GroupCardRows::reset));
    connections_.push_back(connect(cards_, &QAbstractItemModel::rowsRemoved, this, &GroupCardRows::reset));
    connections_.push_back(connect(cards_, &QAbstractItemModel::dataChanged, this,
                                   [this](const QModelIndex& from, const QModelIndex& to) {
                                     // Turns a range of cards into a range of rows: in 3 columns,
                                     // cards 4 to 7 lie in rows 1 to 2.
                                     const int first = from.row() / columns_;
                                     const int last = std::min(to.row() / columns_, rowCount() - 1);
                                     if (first > last) return;
                                     emit dataChanged(index(first), index(last), {CardsRole});
                                   }));
  }
  emit cardsChanged();
  reset();
}

void GroupCardRows::setColumns(int columns) {
  // At least 1, because the row count and the row mapping divide by it.
  columns = std::max(1, columns);
  if (columns == columns_) return;
  columns_ = columns;
  emit columnsChanged();
  reset();
}

// There are no stored rows to renew; the pair only tells views to read everything again from the
// cards.
void GroupCardRows::reset() {
  beginResetModel();
  endResetModel();
}

// ---- ProxiesListRows

ProxiesListRows::ProxiesListRows(QObject* parent) : QAbstractListModel(parent) {}

// A row of this model is a slot of the pool and not a row of the list. Which list row a slot shows
// can change at any scroll, and rowY tells where it belongs.
int ProxiesListRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(slots_.size());
}

QHash<int, QByteArray> ProxiesListRows::roleNames() const {
  return {{RowYRole, "rowY"},           {RowHeightRole, "rowHeight"}, {KindRole, "kind"},
          {GroupNameRole, "groupName"}, {GroupTypeRole, "groupType"}, {GroupIconRole, "groupIcon"},
          {TestUrlRole, "testUrl"},     {ExpandedRole, "expanded"},   {SelectedNameRole, "selectedName"},
          {CardsRole, "cards"},         {ActiveRole, "active"}};
}

QVariant ProxiesListRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= slotCount()) return {};
  const int row = slots_[static_cast<std::size_t>(index.row())];
  if (role == ActiveRole) return row >= 0;
  // A free slot still exists for the view, so it answers with neutral values: no height, no cards
  // and the kind "none".
  if (row < 0 || !source_) {
    if (role == KindRole) return QStringLiteral("none");
    if (role == CardsRole) return QVariantList();
    if (role == RowYRole || role == RowHeightRole) return 0.0;
    return {};
  }
  const ListRow& r = layout_.rows()[static_cast<std::size_t>(row)];
  // r.group is an index into the groups the layout was built from, which is why a change of the
  // shown groups has to lead to relayout.
  const models::Group& g = source_->shownGroups()[static_cast<std::size_t>(r.group)];
  switch (role) {
    case RowYRole:
      return r.y;
    case RowHeightRole:
      return r.height;
    case KindRole:
      return r.kind == RowKind::header ? QStringLiteral("header")
             : r.kind == RowKind::cards ? QStringLiteral("cards")
                                        : QStringLiteral("gap");
    case GroupNameRole:
      return q(g.name());
    case GroupTypeRole:
      return storedName(g.type());
    case GroupIconRole:
      return q(g.icon());
    case TestUrlRole:
      return q(g.testUrl().value_or(""));
    case ExpandedRole:
      return source_->unfoldSet().contains(g.name());
    case SelectedNameRole:
      return r.kind == RowKind::header ? source_->groupInfo(q(g.name())).value("selectedName") : QVariant(QString());
    case CardsRole:
      return cardsOf(row);
    default:
      return {};
  }
}

void ProxiesListRows::setSource(ProxiesModel* source) {
  if (source == source_) return;
  for (auto& c : connections_) disconnect(c);
  connections_.clear();
  source_ = source;
  if (source_) {
    connections_.push_back(connect(source_, &ProxiesModel::shownGroupsChanged, this, &ProxiesListRows::relayout));
    connections_.push_back(connect(source_, &ProxiesModel::unfoldSetChanged, this, &ProxiesListRows::relayout));
    connections_.push_back(connect(source_, &ProxiesModel::geometryChanged, this, &ProxiesListRows::relayout));
    // Faces do not affect any height, so a new delay or selection needs no new layout.
    connections_.push_back(connect(source_, &ProxiesModel::facesChanged, this, &ProxiesListRows::refreshFaces));
  }
  emit sourceChanged();
  relayout();
}

void ProxiesListRows::setViewportY(qreal y) {
  if (y == viewportY_) return;
  viewportY_ = y;
  emit viewportChanged();
  updateWindow();
  // The pinned header depends on the scroll position alone. The height and overscan setters
  // therefore only move the window.
  updatePinned();
}

void ProxiesListRows::setViewportHeight(qreal h) {
  if (h == viewportHeight_) return;
  viewportHeight_ = h;
  emit viewportChanged();
  updateWindow();
}

void ProxiesListRows::setOverscan(qreal o) {
  if (o == overscan_) return;
  overscan_ = o;
  emit viewportChanged();
  updateWindow();
}

// Computes the faces of one list row from the current state. Headers and gaps give an empty list.
// A row with firstProxy 6 and proxyCount 2 takes members 6 and 7 of its group.
std::vector<CardFace> ProxiesListRows::facesOf(int row) const {
  std::vector<CardFace> out;
  const ListRow& r = layout_.rows()[static_cast<std::size_t>(row)];
  if (r.kind != RowKind::cards || !source_) return out;
  const models::Group& g = source_->shownGroups()[static_cast<std::size_t>(r.group)];
  for (int i = 0; i < r.proxyCount; ++i) out.push_back(source_->face(g, g.all()[static_cast<std::size_t>(r.firstProxy + i)]));
  return out;
}

QVariantList ProxiesListRows::cardsOf(int row) const {
  QVariantList out;
  const auto slot = std::find(slots_.begin(), slots_.end(), row);
  // A row that sits in a slot gets the faces kept there, the same ones refreshFaces compares
  // against; any other row is computed on the spot.
  const std::vector<CardFace> faces =
      slot != slots_.end() ? slotFaces_[static_cast<std::size_t>(slot - slots_.begin())] : facesOf(row);
  for (const CardFace& f : faces) out.push_back(ProxiesModel::faceMap(f));
  return out;
}

// Builds the layout anew whenever groups, unfold set or geometry change, then refills the window
// and the pinned header from it.
void ProxiesListRows::relayout() {
  if (source_) {
    const auto& shown = source_->shownGroups();
    layout_ = ListLayout(shown, source_->unfoldSet(), source_->columns(), source_->headerHeight(), source_->itemHeight());
  } else {
    layout_ = ListLayout();
  }
  emit layoutChanged();
  // Every slot shows a row of the old layout: free them all, then fill the window again.
  for (auto& s : slots_) s = -1;
  updateWindow();
  // updateWindow sends no signal for a slot that was already free, and all of them were just
  // freed. Without this signal, slots left over would go on showing rows of the old layout.
  if (!slots_.empty()) emit dataChanged(index(0), index(slotCount() - 1));
  updatePinned();
}

// Gives each row near the viewport a slot and changes as few slots as it can. Say the slots hold
// rows 3, 4, 5 and the window moves to rows 4 to 6: slot 0 is freed and takes row 6, the pool
// reads 6, 4, 5, and one slot is announced. last is one past the final row.
void ProxiesListRows::updateWindow() {
  const auto [first, last] = layout_.visibleRows(viewportY_ - overscan_, viewportY_ + viewportHeight_ + overscan_);
  // One mark for each row of the window, set when a slot already shows that row. An empty window
  // gives no marks.
  std::vector<bool> wanted(static_cast<std::size_t>(std::max(0, last - first)), false);
  std::vector<int> freed;
  // Rows that stay keep their slots.
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    const int row = slots_[s];
    if (row >= first && row < last) {
      wanted[static_cast<std::size_t>(row - first)] = true;
    } else {
      freed.push_back(static_cast<int>(s));
    }
  }
  std::vector<int> changed;
  std::size_t nextFree = 0;
  const int oldCount = slotCount();
  for (int row = first; row < last; ++row) {
    if (wanted[static_cast<std::size_t>(row - first)]) continue;
    int slot;
    // Freed slots are used up before the pool grows, so its size follows the largest window so
    // far.
    if (nextFree < freed.size()) {
      slot = freed[nextFree++];
    } else {
      slot = static_cast<int>(slots_.size());
      slots_.push_back(-1);
      // Grows together with slots_, as both are read with the same slot number.
      slotFaces_.emplace_back();
    }
    slots_[static_cast<std::size_t>(slot)] = row;
    slotFaces_[static_cast<std::size_t>(slot)] = facesOf(row);
    // Slots added in this call are left out, since the insert below announces them.
    if (slot < oldCount) changed.push_back(slot);
  }
  // Slots no row needs stay in the pool, hidden.
  for (std::size_t i = nextFree; i < freed.size(); ++i) {
    const int slot = freed[i];
    // A slot that was hidden before needs no signal.
    if (slots_[static_cast<std::size_t>(slot)] != -1) {
      slots_[static_cast<std::size_t>(slot)] = -1;
      slotFaces_[static_cast<std::size_t>(slot)].clear();
      changed.push_back(slot);
    }
  }
  if (slotCount() > oldCount) {
    beginInsertRows(QModelIndex(), oldCount, slotCount() - 1);
    endInsertRows();
    emit slotCountChanged();
  }
  // Sent after every slot has its final row, so a view that reads back during a signal never meets
  // a half-moved window.
  for (int slot : changed) emit dataChanged(index(slot), index(slot));
}

void ProxiesListRows::refreshFaces() {
  lastChanged_ = 0;
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    const int row = slots_[s];
    // Free slots show nothing and get their faces when a row is assigned to them.
    if (row < 0) continue;
    const ListRow& r = layout_.rows()[static_cast<std::size_t>(row)];
    if (r.kind == RowKind::cards) {
      std::vector<CardFace> faces = facesOf(row);
      // The row is compared as a whole: one changed card sends all cards of that row again, while
      // untouched rows send nothing.
      if (faces == slotFaces_[s]) continue;
      slotFaces_[s] = std::move(faces);
      ++lastChanged_;
      emit dataChanged(index(static_cast<int>(s)), index(static_cast<int>(s)), {CardsRole});
    } else if (r.kind == RowKind::header) {
      // No copy of the selected name is kept to compare with, so visible headers are announced
      // each time.
      emit dataChanged(index(static_cast<int>(s)), index(static_cast<int>(s)), {SelectedNameRole});
    }
  }
  // The pinned header also shows a selected name, which can change while its index and push stay
  // the same.
  emit pinnedChanged();
}

void ProxiesListRows::updatePinned() {
  const PinnedHeader next = layout_.pinnedHeader(viewportY_);
  // Scrolling inside one group mostly ends here, as long as neither the header nor its push
  // changes.
  if (next.index == pinned_.index && next.push == pinned_.push) return;
  pinned_ = next;
  emit pinnedChanged();
}

QVariantMap ProxiesListRows::pinnedGroup() const {
  if (!source_ || pinned_.index < 0) return {};
  const auto& shown = source_->shownGroups();
  if (shown.empty()) return {};
  // The index may date from a longer list, in which case the first group stands in until the
  // pinned header is computed again.
  const auto i = static_cast<std::size_t>(pinned_.index) < shown.size() ? static_cast<std::size_t>(pinned_.index) : 0;
  QVariantMap m = source_->groupInfo(q(shown[i].name()));
  // groupInfo does not carry the fold state, so it is added here.
  m["expanded"] = source_->unfoldSet().contains(shown[i].name());
  return m;
}

qreal ProxiesListRows::groupOffset(const QString& name, qreal maxExtent) const {
  // Without any scroll range the only possible position is the top.
  if (maxExtent <= 0) return 0;
  return layout_.groupOffset(name.toStdString());
}

// Takes the header of the group as the span to bring into view, from its top to its top plus the
// header height. The result -1 means that there is no target to scroll to.
qreal ProxiesListRows::foldJumpTarget(const QString& name, qreal maxExtent) const {
  const double top = groupOffset(name, maxExtent);
  const double bottom = top + layout_.headerHeight();
  auto target = scrollToMakeVisibleWithPadding(viewportHeight_, bottom, viewportY_, top, 0, maxExtent);
  return target ? *target : -1;
}

qreal ProxiesListRows::selectedTarget(const QString& name, qreal maxExtent) const {
  if (!source_) return 0;
  // The added spacing cancels the one that scrollToSelectedOffset subtracts. For a group at 1000
  // and item height 84, row 0 gives 1000 + 8 - 8 = 1000 and row 2 gives 1000 + 8 + 176 = 1184.
  const double target = groupOffset(name, maxExtent) + kProxiesSpacing + source_->scrollToSelectedOffset(name);
  // The upper bound is raised to 0 when maxExtent is negative, because std::clamp needs a lower
  // bound that is not above the upper one.
  return std::clamp(target, 0.0, std::max(0.0, static_cast<double>(maxExtent)));
}

}  // namespace zup::views::proxies
