// `Preferences`: the client's one access point to "shared_preferences.json". It opens the
// store once (one retry after 200 ms), hands out typed values only (a value of the wrong
// kind is logged, deleted and read as absent), reads and writes the settings record with
// its corrupt-store errors, and keeps the secrets protected at rest.
//
// Secrets ("access_token", "user_token", the cached subscription "user_subscribe" which
// holds the subscription token, the WebDAV password, and the subscription URLs of the
// profiles inside "config") are written through storage::DataProtection and read back in
// clear; a clear value from an earlier version is still accepted and is protected at its
// next write.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/clock.h"
#include "client/models/config.h"
#include "client/models/engine_settings.h"
#include "client/storage/data_protection.h"
#include "client/storage/preferences_file.h"

namespace zup::prefs {

// The stored settings cannot be read; the start-up catches it and runs the recovery.
class CorruptPreferencesException : public std::runtime_error {
 public:
  explicit CorruptPreferencesException(const std::string& message)
      : std::runtime_error(message), message_(message) {}
  const std::string& message() const { return message_; }
  std::string toString() const { return "CorruptPreferencesException: " + message_; }

 private:
  std::string message_;
};

// Keys of the store.
namespace keys {
inline constexpr const char* config = "config";
inline constexpr const char* orvexConfig = "orvex_config";
inline constexpr const char* ipv6DefaultsMigrated = "ipv6_defaults_migrated_v1";
inline constexpr const char* isLoggedIn = "is_logged_in";
inline constexpr const char* accessToken = "access_token";
inline constexpr const char* userToken = "user_token";
inline constexpr const char* userInfo = "user_info";
inline constexpr const char* userSubscribe = "user_subscribe";
inline constexpr const char* userInvite = "user_invite";
inline constexpr const char* lastSyncedPlanId = "last_synced_plan_id";
inline constexpr const char* rememberedEmail = "remembered_email";
inline constexpr const char* rememberedPassword = "remembered_password";
inline constexpr const char* purchasePlans = "purchase_plans";
inline constexpr const char* purchaseSegment = "purchase_segment";
inline constexpr const char* supportChatCache = "support_chat_cache";
inline constexpr const char* supportLastSeen = "support_last_seen";
inline constexpr const char* dedicatedAboutExpanded = "dedicated_about_expanded";
// The WebDAV password, kept out of the settings JSON.
inline constexpr const char* davPassword = "dav_password";
}  // namespace keys

// Whether the key's value is kept protected in the file.
bool isSecretKey(std::string_view key);

// The type name of a stored value's kind in log lines and errors: String, bool, int,
// double, List<String>, List<dynamic>, Map<String, dynamic> or Null.
std::string storedTypeName(const common::Json& value);

class Preferences {
 public:
  // Where the start-up log lines go.
  using LogSink = std::function<void(const std::string& line)>;

  struct Options {
    // The preferences file's path (waited for by the open).
    std::function<QCoro::Task<std::string>()> path;
    // The protection key file; empty: "protection.key" beside the preferences file.
    std::string keyFilePath{};
    common::Clock* clock = nullptr;  // the process clock when none
    LogSink log{};                   // standard error when none
  };

  // The process-wide instance over the home directory's "shared_preferences.json"; the
  // first call starts the open without waiting for it.
  static Preferences& instance();

  explicit Preferences(Options options);
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

  QCoro::Task<bool> isInit();

  QCoro::Task<std::optional<std::string>> getStringByKey(std::string key);
  QCoro::Task<bool> getBoolByKey(std::string key);
  // None when the store is unavailable, else whether the write succeeded.
  QCoro::Task<std::optional<bool>> saveStringByKey(std::string key, std::string value);
  QCoro::Task<std::optional<bool>> saveBoolByKey(std::string key, bool value);
  QCoro::Task<std::optional<bool>> clearStringByKey(std::string key);

  QCoro::Task<bool> getIsLoggedIn();
  QCoro::Task<std::optional<bool>> saveIsLoggedIn(bool value);
  QCoro::Task<std::optional<bool>> clearIsLoggedIn();
  QCoro::Task<std::optional<bool>> clearUserInfo();

  // The settings record, or none when unavailable without an init error or when "config"
  // is absent. Raises CorruptPreferencesException.
  QCoro::Task<std::optional<models::Config>> getConfig();
  QCoro::Task<bool> saveConfig(models::Config config);
  // Raises "config key missing but profiles dir is non-empty" when the profiles folder
  // holds files.
  static void configForMissingConfigKey(bool profilesDirHasFiles);

  // The legacy engine settings; never raises (an unreadable value is logged and removed).
  QCoro::Task<std::optional<models::OrvexConfig>> getOrvexConfig();
  QCoro::Task<void> clearOrvexConfig();

  // Every key with its stored value (secrets in protected form), or none when unavailable.
  QCoro::Task<std::optional<common::Json>> dumpAll();
  QCoro::Task<bool> clearPreferences();

 private:
  using Store = std::shared_ptr<storage::PreferencesFile>;

  QCoro::Task<void> open(std::function<QCoro::Task<std::string>()> path);
  QCoro::Task<Store> store();
  void log(const std::string& line) const;
  // Removes the key, logging a failure instead of raising.
  void removeQuietly(storage::PreferencesFile& store, std::string_view key) const;
  // The clear text of a stored secret; none (and a log line) when it cannot be opened.
  std::optional<std::string> openSecret(std::string_view key, const std::string& stored) const;
  void protectProfileUrls(common::Json& config) const;
  void openProfileUrls(common::Json& config) const;
  std::optional<bool> write(storage::PreferencesFile& store, std::string_view key, common::Json value) const;

  Options options_;
  std::unique_ptr<storage::DataProtection> protection_;
  common::Completer<Store> completer_;
  common::Future<Store> future_;
  std::optional<std::string> initError_;
  std::optional<QCoro::Task<void>> opening_;
};

}  // namespace zup::prefs
