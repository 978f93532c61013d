#include "client/pannel/support/support_stores.h"

#include "client/pannel/support/support_records.h"
#include "client/prefs/preferences.h"

namespace zup::pannel::support {

QCoro::Task<std::optional<std::string>> PrefsSupportCacheStore::read() {
  co_return co_await preferences_->getStringByKey(prefs::keys::supportChatCache);
}

QCoro::Task<void> PrefsSupportCacheStore::write(std::string text) {
  co_await preferences_->saveStringByKey(prefs::keys::supportChatCache, std::move(text));
}

QCoro::Task<void> PrefsSupportCacheStore::clear() { co_await preferences_->clearStringByKey(prefs::keys::supportChatCache); }

QCoro::Task<std::int64_t> PrefsSupportLastSeenStore::read() {
  std::optional<std::string> text = co_await preferences_->getStringByKey(prefs::keys::supportLastSeen);
  std::int64_t value = 0;
  if (!text || !parseIntText(*text, value)) co_return 0;
  co_return value;
}

QCoro::Task<void> PrefsSupportLastSeenStore::write(std::int64_t seconds) {
  co_await preferences_->saveStringByKey(prefs::keys::supportLastSeen, std::to_string(seconds));
}

QCoro::Task<void> PrefsSupportLastSeenStore::clear() {
  co_await preferences_->clearStringByKey(prefs::keys::supportLastSeen);
}

}  // namespace zup::pannel::support
