/*
 * Gives typed, asynchronous access to a key-value file that is opened once in the background. The
 * constructor starts the open, and the accessors first await the same future, which yields the
 * store or null when opening failed; most then report absence or false, while getConfig raises.
 * Single values go out through write, which protects secret keys, and come back through
 * openSecret. The settings record takes its own path: saveConfig splits off the WebDAV password
 * and protects the profile URLs inside the JSON, and getConfig reverses both.
 */
#include "client/prefs/preferences.h"

#include <cstdio>
#include <filesystem>

#include "client/common/app_path.h"
#include "client/common/json_read.h"

namespace zup::prefs {

using common::Json;

namespace {

constexpr common::Milliseconds kRetryDelay{200};

QCoro::Task<void> Sleep(common::Clock& clock, common::Milliseconds delay) {
  common::Completer<bool> done;
  // The timer is a local of the coroutine, so it stays alive across the wait below.
  auto timer = clock.startTimer(delay, [done]() mutable { done.complete(true); });
  co_await done.future();
}

// Adds the exception's type name for corrupt-store errors, as in "CorruptPreferencesException:
// orvex_config holds int"; other exceptions give their plain message.
std::string ErrorText(const std::exception& e) {
  if (const auto* corrupt = dynamic_cast<const CorruptPreferencesException*>(&e)) return corrupt->toString();
  return e.what();
}

}  // namespace

// Both write and getStringByKey ask this, so the two directions stay matched. A key added here
// keeps its clear values readable, because openSecret passes unprotected text through.
bool isSecretKey(std::string_view key) {
  return key == keys::accessToken || key == keys::userToken || key == keys::userSubscribe || key == keys::davPassword;
}

std::string storedTypeName(const Json& v) {
  if (v.is_string()) return "String";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "double";
  if (v.is_array()) {
    // One non-string item decides the name: ["a", 1] is "List<dynamic>", while ["a"] and also an
    // empty array are "List<String>".
    for (const auto& item : v) {
      if (!item.is_string()) return "List<dynamic>";
    }
    return "List<String>";
  }
  if (v.is_object()) return "Map<String, dynamic>";
  return "Null";
}

Preferences& Preferences::instance() {
  static Preferences prefs(Options{.path = []() -> QCoro::Task<std::string> {
    co_return co_await common::AppPath::instance().sharedPreferencesPath();
  }});
  return prefs;
}

Preferences::Preferences(Options options) : options_(std::move(options)), future_(completer_.future()) {
  // Started in the body, once the members that open uses are constructed. The task is kept in a
  // member and not awaited here; callers wait on the future instead.
  opening_.emplace(open(options_.path));
}

void Preferences::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Ends by completing the future exactly once on the ordinary paths, with the store or with null.
// The lookup is taken by value so that the coroutine owns it across its suspensions.
QCoro::Task<void> Preferences::open(std::function<QCoro::Task<std::string>()> path_lookup) {
  common::Clock& clock = options_.clock != nullptr ? *options_.clock : common::processClock();
  std::string error;
  try {
    std::string path = co_await path_lookup();
    std::string key_file = options_.keyFilePath;
    if (key_file.empty()) key_file = (std::filesystem::path(path).parent_path() / "protection.key").string();
    // Created before the future completes, because code that receives a store uses protection_
    // without checking it. A failure here or in the path lookup goes to the outer handler and is
    // not retried.
    protection_ = std::make_unique<storage::DataProtection>(key_file);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      try {
        completer_.complete(std::make_shared<storage::PreferencesFile>(storage::PreferencesFile::open(path)));
        co_return;
      } catch (const std::exception& e) {
        error = e.what();
      }
      // The pause stands outside the handler since C++ forbids co_await inside a catch block. It
      // follows the first attempt only; after the second failure the loop ends.
      if (attempt == 1) co_await Sleep(clock, kRetryDelay);
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Set before the future completes, as a getConfig waiting on it reads this text as soon as it
  // resumes.
  initError_ = error;
  completer_.complete(nullptr);
}

QCoro::Task<Preferences::Store> Preferences::store() { co_return co_await future_; }

// When the removal fails, the value stays in the file and the caller still treats it as absent, so
// the next read meets it again.
void Preferences::removeQuietly(storage::PreferencesFile& store, std::string_view key) const {
  try {
    store.remove(key);
  } catch (const std::exception& e) {
    log("prefs[\"" + std::string(key) + "\"] could not be removed: " + e.what());
  }
}

std::optional<std::string> Preferences::openSecret(std::string_view key, const std::string& stored) const {
  if (!storage::DataProtection::isProtected(stored)) return stored;  // written in clear by an earlier version
  try {
    return protection_->unprotect(stored);
  } catch (const std::exception& e) {
    // Kept as it is: the key file may come back from a backup.
    log("prefs[\"" + std::string(key) + "\"] cannot be unprotected: " + e.what());
    return std::nullopt;
  }
}

// Yields true or false; the empty result that callers may see comes from their own check for a
// missing store.
std::optional<bool> Preferences::write(storage::PreferencesFile& store, std::string_view key, Json value) const {
  try {
    // Protection happens inside the try, so when it fails the secret is not stored in clear: the
    // write is logged and reported as false.
    if (isSecretKey(key) && value.is_string()) value = protection_->protect(value.get_ref<const std::string&>());
    store.set(key, std::move(value));
    return true;
  } catch (const std::exception& e) {
    log("prefs[\"" + std::string(key) + "\"] could not be written: " + e.what());
    return false;
  }
}

QCoro::Task<bool> Preferences::isInit() {
  Store s = co_await store();
  co_return s != nullptr;
}

// Absent, unavailable, unreadable and wrongly typed values all read as none. Only the wrong type
// deletes the entry; a secret that cannot be opened stays in the file.
QCoro::Task<std::optional<std::string>> Preferences::getStringByKey(std::string key) {
  Store s = co_await store();
  if (!s) co_return std::nullopt;
  const Json* v = s->get(key);
  if (v == nullptr) co_return std::nullopt;
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    if (isSecretKey(key)) co_return openSecret(key, text);
    co_return text;
  }
  // The line is built before the removal because v points into the store's own data.
  log("prefs[\"" + key + "\"] holds " + storedTypeName(*v) + ", expected String \xE2\x80\x94 dropping it");
  removeQuietly(*s, key);
  co_return std::nullopt;
}

// False stands for a stored false as well as for a missing key, a wrong type or an unavailable
// store; isInit tells the last case apart.
QCoro::Task<bool> Preferences::getBoolByKey(std::string key) {
  Store s = co_await store();
  if (!s) co_return false;
  const Json* v = s->get(key);
  if (v == nullptr) co_return false;
  if (v->is_boolean()) co_return v->get<bool>();
  log("prefs[\"" + key + "\"] holds " + storedTypeName(*v) + ", expected bool \xE2\x80\x94 dropping it");
  removeQuietly(*s, key);
  co_return false;
}

QCoro::Task<std::optional<bool>> Preferences::saveStringByKey(std::string key, std::string value) {
  Store s = co_await store();
  if (!s) co_return std::nullopt;
  co_return write(*s, key, Json(std::move(value)));
}

QCoro::Task<std::optional<bool>> Preferences::saveBoolByKey(std::string key, bool value) {
  Store s = co_await store();
  if (!s) co_return std::nullopt;
  co_return write(*s, key, Json(value));
}

// Removes the key whatever kind of value it holds; clearIsLoggedIn uses it for a bool.
QCoro::Task<std::optional<bool>> Preferences::clearStringByKey(std::string key) {
  Store s = co_await store();
  if (!s) co_return std::nullopt;
  try {
    s->remove(key);
    co_return true;
  } catch (const std::exception& e) {
    log("prefs[\"" + key + "\"] could not be removed: " + e.what());
    co_return false;
  }
}

QCoro::Task<bool> Preferences::getIsLoggedIn() { return getBoolByKey(keys::isLoggedIn); }
QCoro::Task<std::optional<bool>> Preferences::saveIsLoggedIn(bool value) { return saveBoolByKey(keys::isLoggedIn, value); }
QCoro::Task<std::optional<bool>> Preferences::clearIsLoggedIn() { return clearStringByKey(keys::isLoggedIn); }
QCoro::Task<std::optional<bool>> Preferences::clearUserInfo() { return clearStringByKey(keys::userInfo); }

// Unlike the plain getters this raises on a wrong type or unparsable text and leaves the stored
// value in place, so a damaged record is neither mistaken for a missing one nor lost by reading
// it.
QCoro::Task<std::optional<models::Config>> Preferences::getConfig() {
  Store s = co_await store();
  if (!s) {
    if (initError_) throw CorruptPreferencesException("preferences store failed to initialise: " + *initError_);
    co_return std::nullopt;
  }
  const Json* v = s->get(keys::config);
  if (v == nullptr) co_return std::nullopt;
  if (!v->is_string()) {
    throw CorruptPreferencesException("config key holds " + storedTypeName(*v) + ", expected String");
  }
  std::optional<models::Config> config;
  try {
    Json decoded = common::json::Parse(v->get_ref<const std::string&>());
    if (!decoded.is_object()) {
      // A decoded array is named "List<dynamic>" whatever its items are, where storedTypeName
      // would call ["a"] a "List<String>".
      std::string type = decoded.is_array() ? "List<dynamic>" : storedTypeName(decoded);
      throw CorruptPreferencesException("config decodes to " + type + ", expected object");
    }
    // Has to come before the model is built, so that the profiles receive clear URLs.
    openProfileUrls(decoded);
    config = models::Config::compatibleFromJson(decoded);
  } catch (const CorruptPreferencesException&) {
    // Passed on unchanged, otherwise the handler below would wrap the message in a second "config
    // parse failed" text.
    throw;
  } catch (const std::exception& e) {
    throw CorruptPreferencesException(std::string("config parse failed: ") + e.what());
  }
  // The password of an account written by this version lives in the protected store.
  if (config->dav() && config->dav()->password().empty()) {
    const Json* stored = s->get(keys::davPassword);
    if (stored != nullptr && stored->is_string()) {
      if (auto password = openSecret(keys::davPassword, stored->get<std::string>())) {
        config = config->copyWith({.dav = config->dav()->copyWith({.password = models::SecretText(*password)})});
      }
    }
  }
  co_return config;
}

// Subscription URLs carry the account's subscription token, so they are kept protected
// inside the stored settings like the session tokens; clear URLs of earlier versions read
// as they are.
void Preferences::protectProfileUrls(Json& config) const {
  Json* profiles = config.contains("profiles") ? &config["profiles"] : nullptr;
  if (profiles == nullptr || !profiles->is_array()) return;
  for (auto& p : *profiles) {
    auto url = p.find("url");
    // Entries without a URL, or with an empty one, are left as they are, so an empty URL stays
    // recognisable as empty in the file.
    if (url == p.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) continue;
    *url = protection_->protect(url->get_ref<const std::string&>());
  }
}

void Preferences::openProfileUrls(Json& config) const {
  auto profiles = config.find("profiles");
  if (profiles == config.end() || !profiles->is_array()) return;
  for (auto& p : *profiles) {
    if (!p.is_object()) continue;
    auto url = p.find("url");
    if (url == p.end() || !url->is_string()) continue;
    // A URL that cannot be opened (the key file is gone) leaves the profile without one;
    // the user adds the subscription again.
    *url = openSecret("config/profiles/url", url->get<std::string>()).value_or("");
  }
}

// Stores the password first and the record last. If the password cannot be written, the function
// returns before touching "config", and the earlier record remains.
QCoro::Task<bool> Preferences::saveConfig(models::Config config) {
  Store s = co_await store();
  if (!s) co_return false;
  try {
    if (config.dav() && !config.dav()->password().empty()) {
      // Comparing with true treats an empty result like a failed write.
      if (write(*s, keys::davPassword, Json(config.dav()->password().text())) != true) co_return false;
    } else {
      // A leftover password would otherwise be attached by getConfig to a later account whose own
      // password is empty.
      s->remove(keys::davPassword);
    }
    Json json = config.toJson();
    protectProfileUrls(json);
    // Stored as JSON text rather than as a nested object, which is the form getConfig checks for.
    s->set(keys::config, json.dump());
    co_return true;
  } catch (const std::exception& e) {
    log(std::string("saving the settings failed: ") + e.what());
    co_return false;
  }
}

// Separates a first start from a lost record: with no files in the folder it returns quietly, and
// the caller can go on with fresh settings.
void Preferences::configForMissingConfigKey(bool profilesDirHasFiles) {
  if (profilesDirHasFiles) throw CorruptPreferencesException("config key missing but profiles dir is non-empty");
}

QCoro::Task<std::optional<models::OrvexConfig>> Preferences::getOrvexConfig() {
  Store s = co_await store();
  if (!s) co_return std::nullopt;
  const Json* v = s->get(keys::orvexConfig);
  if (v == nullptr) co_return std::nullopt;
  std::string error;
  try {
    if (!v->is_string()) throw CorruptPreferencesException("orvex_config holds " + storedTypeName(*v));
    Json decoded = common::json::Parse(v->get_ref<const std::string&>());
    common::json::RequireObject(decoded, keys::orvexConfig);
    co_return models::OrvexConfig::fromJson(decoded);
  } catch (const std::exception& e) {
    // The text is carried out of the handler so that logging and removal happen after it. With the
    // bad value deleted, the next call finds no key and returns none without a log line.
    error = ErrorText(e);
  }
  log("getOrvexConfig failed, falling back to defaults: " + error);
  removeQuietly(*s, keys::orvexConfig);
  co_return std::nullopt;
}

QCoro::Task<void> Preferences::clearOrvexConfig() {
  Store s = co_await store();
  if (s) removeQuietly(*s, keys::orvexConfig);
}

// Values are copied in their stored form without openSecret, so "config" appears as its JSON text
// and not as an object.
QCoro::Task<std::optional<Json>> Preferences::dumpAll() {
  Store s = co_await store();
  if (!s) co_return std::nullopt;
  Json out = Json::object();
  for (auto& [k, v] : s->entries()) out[k] = std::move(v);
  co_return out;
}

// Only the store is cleared; protection_ is kept, so secrets saved afterwards go through the same
// key file.
QCoro::Task<bool> Preferences::clearPreferences() {
  Store s = co_await store();
  if (!s) co_return false;
  try {
    s->clear();
    co_return true;
  } catch (const std::exception& e) {
    log(std::string("clearing the preferences failed: ") + e.what());
    co_return false;
  }
}

}  // namespace zup::prefs
