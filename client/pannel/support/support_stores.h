// The chat's two stored values: the JSON of the newest ticket ("support_chat_cache") and the
// last time the user saw a reply ("support_last_seen"), as interfaces with their
// implementations on the preferences store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace zup::prefs {
class Preferences;
}

namespace zup::pannel::support {

class SupportCacheStore {
 public:
  virtual ~SupportCacheStore() = default;
  virtual QCoro::Task<std::optional<std::string>> read() = 0;
  virtual QCoro::Task<void> write(std::string text) = 0;
  virtual QCoro::Task<void> clear() = 0;
};

class SupportLastSeenStore {
 public:
  virtual ~SupportLastSeenStore() = default;
  // 0 when nothing is stored or the text is not an integer.
  virtual QCoro::Task<std::int64_t> read() = 0;
  virtual QCoro::Task<void> write(std::int64_t seconds) = 0;
  virtual QCoro::Task<void> clear() = 0;
};

class PrefsSupportCacheStore : public SupportCacheStore {
 public:
  explicit PrefsSupportCacheStore(prefs::Preferences* preferences) : preferences_(preferences) {}
  QCoro::Task<std::optional<std::string>> read() override;
  QCoro::Task<void> write(std::string text) override;
  QCoro::Task<void> clear() override;

 private:
  prefs::Preferences* preferences_;
};

class PrefsSupportLastSeenStore : public SupportLastSeenStore {
 public:
  explicit PrefsSupportLastSeenStore(prefs::Preferences* preferences) : preferences_(preferences) {}
  QCoro::Task<std::int64_t> read() override;
  QCoro::Task<void> write(std::int64_t seconds) override;
  QCoro::Task<void> clear() override;

 private:
  prefs::Preferences* preferences_;
};

}  // namespace zup::pannel::support
