/*
 * Creates, stores and finds profile records, and reads the traffic figures from a subscription
 * header. The JSON reader checks the date and builds the optional parts first, then constructs the
 * whole profile in one step, so an error leaves no half-filled record. The writer emits null for
 * unset values, and the reader takes those values as optional. The header parser stands apart and
 * yields only a SubscriptionInfo.
 */
#include "client/models/profile.h"

#include <charconv>
#include <stdexcept>

#include "client/common/json_read.h"
#include "client/models/text_helpers.h"

namespace zup::models {

namespace json = common::json;
using common::JsonReadError;

// The interval is given in seconds but held in microseconds, so this default is stored as
// 3600000000.
Profile Profile::normal(std::string url, const common::Clock& clock) {
  return Profile({.id = std::to_string(clock.now().millisecondsSinceEpoch()),
                  .url = std::move(url),
                  .autoUpdateDuration = std::chrono::seconds(3600),
                  .autoUpdate = true});
}

Profile Profile::fromJson(const Json& j) {
  json::RequireObject(j, "Profile");
  std::optional<common::DateTime> last;
  // An absent date means none is set, but a present text that does not parse is an error and is
  // not treated as absent.
  if (auto text = json::OptionalString(j, "lastUpdateDate")) {
    last = common::DateTime::tryParse(*text);
    if (!last) throw JsonReadError(JsonReadError::Kind::format, "\"lastUpdateDate\": invalid date \"" + *text + "\"");
  }
  std::optional<SubscriptionInfo> info;
  if (const Json* v = json::OptionalObject(j, "subscriptionInfo")) info = SubscriptionInfo::fromJson(*v);

  auto selected_entries = detail::TextMapEntries(j, "selectedMap");
  ProfileSelectedMap selected(selected_entries.begin(), selected_entries.end());
  std::vector<std::string> unfold = json::StringListOr(j, "unfoldSet", {});
  // Null for either section means absent, and the profile then gets that section's default record.
  const Json* override_data = json::OptionalObject(j, "overrideData");
  const Json* overwrite = json::OptionalObject(j, "overwrite");
  return Profile({.id = json::RequiredString(j, "id"),
                  .label = json::OptionalString(j, "label"),
                  .currentGroupName = json::OptionalString(j, "currentGroupName"),
                  .url = json::StringOr(j, "url", ""),
                  .lastUpdateDate = last,
                  .autoUpdateDuration = std::chrono::microseconds(json::RequiredInteger(j, "autoUpdateDuration")),
                  .subscriptionInfo = info,
                  .autoUpdate = json::BoolOr(j, "autoUpdate", true),
                  .selectedMap = std::move(selected),
                  .unfoldSet = ProfileUnfoldSet(unfold.begin(), unfold.end()),
                  .overrideData = override_data ? OverrideData::fromJson(*override_data) : OverrideData(),
                  .overwrite = overwrite ? Overwrite::fromJson(*overwrite) : Overwrite()});
}

Json Profile::toJson() const {
  Json j = Json::object();
  j["id"] = id();
  j["label"] = json::FromOptional(label());
  j["currentGroupName"] = json::FromOptional(currentGroupName());
  // The complete URL is stored; the masked form from toString could not be used for a download.
  j["url"] = url().text();
  j["lastUpdateDate"] = lastUpdateDate() ? Json(lastUpdateDate()->toLocal().toIso8601String()) : Json(nullptr);
  j["autoUpdateDuration"] = static_cast<std::int64_t>(autoUpdateDuration().count());
  j["subscriptionInfo"] = subscriptionInfo() ? subscriptionInfo()->toJson() : Json(nullptr);
  j["autoUpdate"] = autoUpdate();
  Json selected = Json::object();
  for (const auto& [k, v] : selectedMap()) selected[k] = v;
  j["selectedMap"] = std::move(selected);
  Json unfold = Json::array();
  // The set iterates in sorted order without duplicates, so the list may differ in order from the
  // one that was read.
  for (const auto& g : unfoldSet()) unfold.push_back(g);
  j["unfoldSet"] = std::move(unfold);
  j["overrideData"] = overrideData().toJson();
  j["overwrite"] = overwrite().toJson();
  return j;
}

// The pointer refers to an element of the caller's vector and is valid only until that vector is
// changed or destroyed.
const Profile* getProfile(const std::vector<Profile>& profiles, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  for (const auto& p : profiles) {
    if (p.id() == *id) return &p;
  }
  return nullptr;
}

namespace {

// std::from_chars takes no leading plus, so one is removed first. The whole text must be used up:
// "+5" gives 5, while "12x", "1.5", an empty text and a number beyond 64 bits give none.
std::optional<std::int64_t> ParseInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

SubscriptionInfo formHString(const std::optional<std::string>& header) {
  SubscriptionInfo::Fields f;
  // Only a missing header gives zeros here; a header that is present but empty reaches the loop
  // and throws for its part without "=".
  if (!header) return SubscriptionInfo(f);
  std::string_view rest = *header;
  while (true) {
    std::size_t semi = rest.find(';');
    // The blank after each ";" is trimmed here, so in "upload=1; download=2" the second key
    // matches as "download". Without a ";" substr takes all the remaining text.
    std::string_view part = detail::TrimBlanks(rest.substr(0, semi));
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      throw std::out_of_range("subscription-userinfo part without \"=\": \"" + std::string(part) + "\"");
    }
    std::string_view key = part.substr(0, eq);
    std::string_view value = part.substr(eq + 1);
    // Text from a second "=" on is dropped, so "total=3=4" counts as 3.
    value = value.substr(0, value.find('='));
    std::int64_t n = ParseInteger(detail::TrimBlanks(value)).value_or(0);
    // Unknown keys are ignored, and when a key is repeated the last value wins.
    if (key == "upload") f.upload = n;
    if (key == "download") f.download = n;
    if (key == "total") f.total = n;
    if (key == "expire") f.expire = n;
    if (semi == std::string_view::npos) break;
    rest = rest.substr(semi + 1);
  }
  return SubscriptionInfo(f);
}

}  // namespace zup::models
