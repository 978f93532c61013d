#include "client/providers/app_notifiers.h"

#include "client/state/global_state.h"

namespace zup::providers {

const models::AppState& appStateOf(state::GlobalState& global) { return global.appState(); }

void mirrorAppState(state::GlobalState& global, models::AppState::Changes changes) {
  global.setAppState(global.appState().copyWith(std::move(changes)));
}

// Appends publish a new wrapper over the shared items, so the change test always passes
// while no item is copied.
void Logs::addLog(models::Log log) {
  auto next = state().copyWith();
  next.add(std::move(log));
  setValue(std::move(next));
}

void Requests::addRequest(models::TrackerInfo request) {
  auto next = state().copyWith();
  next.add(std::move(request));
  setValue(std::move(next));
}

void Traffics::addTraffic(models::Traffic traffic) {
  auto next = state().copyWith();
  next.add(std::move(traffic));
  setValue(std::move(next));
}

void Traffics::clear() {
  auto next = state().copyWith();
  next.clear();
  setValue(std::move(next));
}

const models::ProviderList& Providers::value() const { return global().appState().providers(); }

void Providers::setProvider(const std::optional<models::ExternalProvider>& provider) {
  if (disposed() || !provider) return;
  const models::ProviderList& current = value();
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (current[i].name() == provider->name()) {
      models::ProviderList copy = current;
      copy[i] = *provider;
      setValue(models::Shared<models::ProviderList>(std::move(copy)));
      return;
    }
  }
}

void DelayDataSource::setDelay(const models::Delay& delay) {
  const models::DelayMap& current = *state();
  std::optional<std::int64_t> old;
  if (auto url = current.find(delay.url()); url != current.end()) {
    if (auto name = url->second.find(delay.name()); name != url->second.end()) old = name->second;
  }
  // None equals a missing entry, so a failed lookup without a result stores nothing.
  if (old == delay.value()) return;
  models::DelayMap copy = current;
  copy[delay.url()][delay.name()] = delay.value();
  setValue(models::Shared<models::DelayMap>(std::move(copy)));
}

// The pending stops of one instance. A stop's timer ends the indicator only when no start
// came after it; the generation stands for the start time it saw.
struct Loading::Pending {
  Loading* self = nullptr;
  state::GlobalState* global = nullptr;
  std::uint64_t generation = 0;
};

Loading::~Loading() {
  if (pending_) pending_->self = nullptr;
}

void Loading::start() {
  if (!pending_) pending_ = std::make_shared<Pending>(Pending{this, &global()});
  ++pending_->generation;  // cancels the stops armed so far
  startTime_ = container().clock().now();
  setValue(true);
}

void Loading::stop() {
  if (startTime_) {
    const std::int64_t elapsed = (container().clock().now().microsecondsSinceEpoch() -
                                  startTime_->microsecondsSinceEpoch()) / 1000;
    if (elapsed < 1000) {
      const std::uint64_t generation = pending_->generation;
      // The timer keeps its own reference, so a stop still ends the indicator when this
      // instance went with its holder; the value then reaches the global state only.
      auto keep = pending_;
      container().clock().startDetachedTimer(
          common::Milliseconds(1000 - elapsed), [keep, generation] {
            if (keep->generation != generation) return;
            if (keep->self != nullptr) {
              keep->self->setValue(false);
            } else {
              mirrorAppState(*keep->global, {.loading = false});
            }
          });
      return;
    }
  }
  setValue(false);
}

std::int64_t CheckIpNum::add() {
  const std::int64_t n = state();
  assignDirect(n + 1);
  return n;
}

std::int64_t SortNum::add() {
  const std::int64_t n = state();
  assignDirect(n + 1);
  return n;
}

std::string Query::build(const enums::QueryTag& key) {
  const auto& map = global().appState().queryMap().get();
  auto it = map.find(key);
  return it != map.end() ? it->second : std::string();
}

void Query::onUpdate(const std::string& next) {
  models::QueryMap copy = global().appState().queryMap();
  copy[key()] = next;  // an empty search text stays an entry
  mirrorAppState(global(), {.queryMap = models::Shared<models::QueryMap>(std::move(copy))});
}

models::StringSet SelectedItems::build(const std::string& key) {
  const auto& map = global().appState().selectedItemsMap().get();
  auto it = map.find(key);
  return it != map.end() ? it->second : models::StringSet();
}

void SelectedItems::onUpdate(const models::StringSet& next) {
  models::SelectedItemsMap copy = global().appState().selectedItemsMap();
  if (next.empty()) {
    copy.erase(key());
  } else {
    copy[key()] = next;
  }
  mirrorAppState(global(), {.selectedItemsMap = models::Shared<models::SelectedItemsMap>(std::move(copy))});
}

std::string SelectedItem::build(const std::string& key) {
  const auto& map = global().appState().selectedItemMap().get();
  auto it = map.find(key);
  return it != map.end() ? it->second : std::string();
}

void SelectedItem::onUpdate(const std::string& next) {
  models::StringMap copy = global().appState().selectedItemMap();
  if (next.empty()) {
    copy.erase(key());
  } else {
    copy[key()] = next;
  }
  mirrorAppState(global(), {.selectedItemMap = models::Shared<models::StringMap>(std::move(copy))});
}

}  // namespace zup::providers
