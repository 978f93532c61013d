/*
 * Works out proxy card and header heights and the scroll offset of a selected proxy by plain
 * arithmetic, and runs delay tests as coroutines. Both public tests go through testOneName, which
 * resolves a name through its groups, stores a pending value, awaits the core and stores the
 * answer.
 */
#include "client/views/proxies/proxies_common.h"

#include <cmath>
#include <set>
#include <utility>

#include "client/common/collections.h"
#include "client/models/core.h"

namespace zup::views::proxies {

// With bodyMedium 20, bodySmall 16 and labelSmall 14, expand gives 40 + 16 + 16 + 8 + 4 + 14 + 6 =
// 104, shrink 84 and min 64.
double getItemHeight(enums::ProxyCardType type, const LineHeights& l) {
  switch (type) {
    case enums::ProxyCardType::expand:
      return 2 * l.bodyMedium + 16 + l.bodySmall + 8 + 4 + l.labelSmall + 6;
    case enums::ProxyCardType::shrink:
      return 2 * l.bodyMedium + 16 + l.bodySmall + 8 + 4;
    case enums::ProxyCardType::min:
      return l.bodyMedium + 16 + l.bodySmall + 8 + 4;
  }
  return 0;
}

double listHeaderHeight(const LineHeights& l) { return l.titleMedium + 20 + 4 + l.bodyMedium + 2; }

// A name that is not in the list counts as index 0. For index 7, 3 columns and height 64 the row
// is 2, so the offset is 2 * 64 + 1 * 8 = 136.
double getScrollToSelectedOffset(const models::ProxyList& shown, const std::string& selectedName, std::int64_t columns,
                                 double itemHeight) {
  std::int64_t index = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].name() == selectedName) {
      index = static_cast<std::int64_t>(i);
      break;
    }
  }
  const std::int64_t row = columns > 0 ? index / columns : 0;
  return static_cast<double>(row) * itemHeight + static_cast<double>(row - 1) * kProxiesSpacing;
}

namespace {

// The stored 0 goes in before the request, so every card of that proxy shows progress.
QCoro::Task<void> testOneName(DelayTestServices services, std::string name, std::optional<std::string> testUrl) {
  const models::SelectedProxyState resolved =
      models::computeRealSelectedProxyState(name, services.groups(), services.selectedMap());
  std::string url;
  if (resolved.testUrl() && !resolved.testUrl()->empty()) {
    url = *resolved.testUrl();
  } else {
    url = services.realTestUrl(testUrl);
  }
  // Leaves before the 0 is stored, since no result would come to replace it.
  if (resolved.proxyName().empty()) co_return;
  services.setDelay(models::Delay({.name = resolved.proxyName(), .url = url, .value = 0}));
  models::Delay result = co_await services.getDelay(url, resolved.proxyName());
  services.setDelay(result);
}

}  // namespace

QCoro::Task<void> delayTest(DelayTestServices services, models::ProxyList proxies, std::optional<std::string> testUrl) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const models::Proxy& p : proxies) {
    if (seen.insert(p.name()).second) names.push_back(p.name());
  }
  // QCoro tasks run at once up to their first wait, so every test is under way here.
  std::vector<QCoro::Task<void>> started;
  started.reserve(names.size());
  for (const std::string& name : names) started.push_back(testOneName(services, name, testUrl));
  for (std::size_t begin = 0; begin < started.size(); begin += 100) {
    const std::size_t end = std::min(started.size(), begin + 100);
    for (std::size_t i = begin; i < end; ++i) co_await std::move(started[i]);
  }
  // Reached only once every test has stored its result.
  services.addSortNum();
}

QCoro::Task<void> proxyDelayTest(DelayTestServices services, models::Proxy proxy, std::optional<std::string> testUrl) {
  co_await testOneName(std::move(services), proxy.name(), std::move(testUrl));
}

}  // namespace zup::views::proxies
