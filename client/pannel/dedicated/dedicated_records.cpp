/*
 * Turns the panel's JSON into the dedicated records and converts enumeration values to and from
 * text. Each record reader looks its fields up by key and hands the resulting pointer, which may
 * be null, to a small value reader that answers with a fallback or none instead of failing. The
 * catalog reader builds offers, and those build their regions and prices; the machine reader
 * builds its provisioning progress and renewal prices the same way. The conversions share the
 * constant name tables below, whose positions must match the enumerators. Nothing here keeps state
 * between calls except constants.
 */
#include "client/pannel/dedicated/dedicated_records.h"

#include <cmath>
#include <limits>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "client/common/json_read.h"
#include "client/pannel/order/plan_model.h"

namespace zup::pannel::dedicated {
namespace dedicated_records_detail {

// Position equals the DedicatedPeriod value: reading casts the index found to the enumerator, and
// writing indexes with the enumerator. Reordering either side alone would silently change the
// period meant.
constexpr std::array<std::string_view, 6> kPeriodApi{"monthly", "quarterly", "half_yearly",
                                                     "yearly",  "two_yearly", "three_yearly"};
// The enumerators' own spelling, used by toString only. It departs from the panel's wherever a
// name has two words: "half_yearly" there, "halfYearly" here.
constexpr std::array<std::string_view, 6> kPeriodNames{"monthly", "quarterly", "halfYearly",
                                                       "yearly",  "twoYearly", "threeYearly"};
constexpr std::array<int, 6> kPeriodMonths{1, 3, 6, 12, 24, 36};
// "unknown" must stay last, because statusFromApi leaves the last entry out of its search.
constexpr std::array<std::string_view, 8> kStatusNames{"pending", "provisioning", "active",    "blocked",
                                                       "failed",  "destroying",   "destroyed", "unknown"};
constexpr std::array<std::string_view, 4> kStageNames{"preparing", "creating", "installing", "verifying"};
constexpr std::array<std::string_view, 4> kReasonNames{"banned", "expired", "quota", "manual"};

// Plain ASCII blanks, independent of the locale. A no-break space in UTF-8 is not among them, so
// Trim keeps it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, so that text must outlive the result. A text of blanks
// alone gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal with an optional sign, or "0x" and hexadecimal digits; none outside 64 bits.
std::optional<std::int64_t> ParseIntText(std::string_view t) {
  // Hexadecimal needs a digit after "0x" and takes no sign. A bare "0x" falls through to the
  // decimal part and is refused there at the "x", as are "0X1F" and "-0x1F".
  if (t.size() > 2 && t[0] == '0' && t[1] == 'x') {
    std::uint64_t v = 0;
    for (char c : t.substr(2)) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      // Checked before multiplying: at this limit, v * 16 + 15 is exactly the largest int64. For
      // "0x8000000000000000", v is 2^59 after fifteen digits, one above the limit, so the last
      // digit gives none.
      if (v > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) >> 4)) return std::nullopt;
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  bool negative = false;
  // One sign at most: in "+-5" the second sign meets the digit check and gives none, and a sign
  // alone leaves nothing to read.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Gathered as a negative number, so the smallest int64 fits.
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Division truncates toward zero, so this is the lowest v that can still take the digit. With
    // v at -922337203685477580, a digit 8 lands on the smallest int64, while 9 moves the limit up
    // to -922337203685477579 and is refused.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The smallest int64 has no positive counterpart, and negating it would overflow. So
    // "9223372036854775808" gives none, though the same digits with a minus are read.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// Compares exactly, without trimming or folding case. `count` must not exceed N; a smaller one
// hides the table's tail from the search.
template <std::size_t N>
std::optional<std::size_t> IndexOf(const std::array<std::string_view, N>& names, const Json* value, std::size_t count) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& s = value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == s) return i;
  }
  return std::nullopt;
}

const Json* Field(const Json& o, std::string_view key) { return common::json::Get(o, key); }

// ASCII letters only; other bytes, such as those of accented letters, stay as they are, and none
// stays none.
std::optional<std::string> Upper(std::optional<std::string> s) {
  if (s) {
    for (char& c : *s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

// Replaces rather than clamps: with 30 as the other value, -3 becomes 30, not 1.
std::int64_t AtLeastOne(std::int64_t v, std::int64_t otherwise) { return v < 1 ? otherwise : v; }

}  // namespace dedicated_records_detail

using namespace dedicated_records_detail;

// Needs one of the six enumerators, as the table is indexed without a range check.
std::string_view apiValue(DedicatedPeriod period) { return kPeriodApi[static_cast<std::size_t>(period)]; }
int monthsOf(DedicatedPeriod period) { return kPeriodMonths[static_cast<std::size_t>(period)]; }

std::optional<DedicatedPeriod> periodFromApi(const Json* value) {
  auto i = IndexOf(kPeriodApi, value, kPeriodApi.size());
  return i ? std::optional<DedicatedPeriod>(static_cast<DedicatedPeriod>(*i)) : std::nullopt;
}

DedicatedStatus statusFromApi(const Json* value) {
  // Every value but `unknown` is a panel status.
  auto i = IndexOf(kStatusNames, value, kStatusNames.size() - 1);
  return i ? static_cast<DedicatedStatus>(*i) : DedicatedStatus::unknown;
}

DedicatedStage stageFromApi(const Json* value) {
  auto i = IndexOf(kStageNames, value, kStageNames.size());
  return i ? static_cast<DedicatedStage>(*i) : DedicatedStage::preparing;
}

// Has no fallback enumerator, unlike status and stage, so that the machine reader can drop a
// reason it does not know.
std::optional<DedicatedBlockReason> blockReasonFromApi(const Json* value) {
  auto i = IndexOf(kReasonNames, value, kReasonNames.size());
  return i ? std::optional<DedicatedBlockReason>(static_cast<DedicatedBlockReason>(*i)) : std::nullopt;
}

std::string toString(DedicatedPeriod v) { return "DedicatedPeriod." + std::string(kPeriodNames[static_cast<std::size_t>(v)]); }
std::string toString(DedicatedStatus v) { return "DedicatedStatus." + std::string(kStatusNames[static_cast<std::size_t>(v)]); }
std::string toString(DedicatedStage v) { return "DedicatedStage." + std::string(kStageNames[static_cast<std::size_t>(v)]); }
std::string toString(DedicatedBlockReason v) {
  return "DedicatedBlockReason." + std::string(kReasonNames[static_cast<std::size_t>(v)]);
}

std::optional<std::int64_t> asIntOrNull(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // Must come before the signed case: the JSON library counts unsigned numbers as integers too,
  // and reading one above the int64 range as signed would wrap to a negative value.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    // Truncated first, then checked, because converting a double outside the int64 range is
    // undefined. 3600.9 gives 3600 and -3.9 gives -3.
    const double d = std::trunc(value->get<double>());
    // 2^63 itself is outside; -2^63 is inside.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) return ParseIntText(Trim(value->get_ref<const std::string&>()));
  return std::nullopt;
}

// The fallback stands in only for an unreadable value; a 0 or a negative number that was read
// comes back unchanged.
std::int64_t asInt(const Json* value, std::int64_t fallback) { return asIntOrNull(value).value_or(fallback); }

bool asBool(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  // Read as a double, so that a fraction such as 0.5 counts as true instead of being cut to 0.
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) {
    std::string t(Trim(value->get_ref<const std::string&>()));
    for (char& c : t) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return t == "1" || t == "true";
  }
  return false;
}

std::string asString(const Json* value) {
  if (value == nullptr) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return value->dump();
  return {};
}

// Numbers are refused here, although asString accepts them: an id sent as 5 gives none.
std::optional<std::string> asNonEmptyStringOrNull(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view t = Trim(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Walks the known periods rather than the object's keys, so an unfamiliar key such as "weekly" is
// never looked at. A price of 0 is kept; a negative or unreadable one leaves its period out.
DedicatedPrices parseDedicatedPrices(const Json* value) {
  DedicatedPrices prices;
  if (value == nullptr || !value->is_object()) return prices;
  for (DedicatedPeriod p : kDedicatedPeriods) {
    std::optional<std::int64_t> cents = asIntOrNull(Field(*value, apiValue(p)));
    if (cents && *cents >= 0) prices.emplace(p, *cents);
  }
  return prices;
}

// Marks the line ends in the markup, has it parsed to text, then tidies line by line.
// "<p>Para</p><ul><li>a</li></ul>" gains a line feed after each closing tag and ends as "Para" and
// "a" on two lines.
std::string htmlToText(const std::string& html) {
  static const QRegularExpression kLineRuns(QStringLiteral("[\\r\\n]+"));
  static const QRegularExpression kBreak(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression kBlockEnd(
      QStringLiteral("(</(p|div|li|ul|ol|h[1-6]|tr|table|blockquote|section)\\s*>)"),
      QRegularExpression::CaseInsensitiveOption);
  // Leaves out the line feed, which separates lines by now, and the no-break space, so "x", two
  // no-break spaces and "y" keep both.
  static const QRegularExpression kBlankRuns(QStringLiteral("[ \\t\\r\\f\\v]+"));
  QString text = QString::fromStdString(html).trimmed();
  if (text.isEmpty()) return {};
  // Line ends in the source are mere blanks in HTML and must go before the next two steps add the
  // meaningful ones; done later, this would wipe those out.
  text.replace(kLineRuns, QStringLiteral(" "));
  text.replace(kBreak, QStringLiteral("\n"));
  // Puts the closing tag back through the capture and adds the line feed after it, so the parser
  // still gets complete markup.
  text.replace(kBlockEnd, QStringLiteral("\\1\n"));
  const QString body = QString::fromStdString(htmlBodyText(text.toStdString()));
  QStringList lines;
  for (QString line : body.split(QLatin1Char('\n'))) {
    line.replace(kBlankRuns, QStringLiteral(" "));
    line = line.trimmed();
    // Adjacent block ends, as in "</li></ul>", leave empty lines behind; dropping them keeps one
    // line feed between texts.
    if (!line.isEmpty()) lines.push_back(line);
  }
  return lines.join(QLatin1Char('\n')).toStdString();
}

std::optional<DedicatedRegion> DedicatedRegion::tryParse(const Json& value) {
  // Static so that the reference below stays valid. A non-object is read as this empty object,
  // finds no id and gives none.
  static const Json kEmpty = Json::object();
  const Json& o = value.is_object() ? value : kEmpty;
  std::optional<std::string> id = asNonEmptyStringOrNull(Field(o, "id"));
  if (!id) return std::nullopt;
  DedicatedRegion r;
  r.id = std::move(*id);
  r.city = asNonEmptyStringOrNull(Field(o, "city"));
  r.countryCode = Upper(asNonEmptyStringOrNull(Field(o, "country_code")));
  r.quotaBytes = asIntOrNull(Field(o, "quota_bytes"));
  // Read apart from asNonEmptyStringOrNull because an empty note must stay distinct from a missing
  // one: " " becomes "", while a number leaves none.
  if (const Json* note = Field(o, "quota_note"); note != nullptr && note->is_string()) {
    r.quotaNote = std::string(Trim(note->get_ref<const std::string&>()));
  }
  if (const Json* a = Field(o, "available")) r.available = asBool(a);
  return r;
}

DedicatedOffer DedicatedOffer::fromJson(const Json& o) {
  DedicatedOffer offer;
  offer.id = asInt(Field(o, "id"));
  offer.name = asString(Field(o, "name"));
  offer.recommended = asBool(Field(o, "recommended"));
  offer.provider = asString(Field(o, "provider"));
  offer.region = asString(Field(o, "region"));
  offer.content = htmlToText(asString(Field(o, "content")));
  // The trimmed view points into a temporary string, so it has to be copied within this same
  // statement.
  offer.quotaNote = std::string(Trim(asString(Field(o, "quota_note"))));
  offer.quotaBytes = asInt(Field(o, "quota_bytes"));
  offer.prices = parseDedicatedPrices(Field(o, "prices"));
  if (const Json* regions = Field(o, "regions"); regions != nullptr && regions->is_array()) {
    for (const Json& r : *regions) {
      // Entries without a usable id are skipped, and the rest keep the panel's order. Repeated ids
      // are not merged.
      if (auto region = DedicatedRegion::tryParse(r)) offer.regions.push_back(std::move(*region));
    }
  }
  return offer;
}

DedicatedCatalog DedicatedCatalog::fromJson(const Json& o) {
  DedicatedCatalog c;
  if (const Json* offers = Field(o, "offers"); offers != nullptr && offers->is_array()) {
    for (const Json& e : *offers) {
      // Only non-objects are skipped; an empty object still yields an offer, with id 0 and empty
      // texts.
      if (e.is_object()) c.offers.push_back(DedicatedOffer::fromJson(e));
    }
  }
  c.termsVersion = asInt(Field(o, "terms_version"));
  c.setupFee = asInt(Field(o, "setup_fee"));
  // 3 applies to a missing or unreadable limit only; a limit of 0 stays 0.
  c.ipChangeLimit = asInt(Field(o, "ip_change_limit"), 3);
  return c;
}

std::optional<DedicatedProvisioning> DedicatedProvisioning::tryParse(const Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  DedicatedProvisioning p;
  p.startedAt = asInt(Field(*value, "started_at"));
  // An absent or unreadable start has become 0 by now, so this one test also covers those.
  if (p.startedAt <= 0) return std::nullopt;
  p.stage = stageFromApi(Field(*value, "stage"));
  p.budgetMinutes = AtLeastOne(asInt(Field(*value, "budget_minutes")), 30);
  return p;
}

DedicatedMachine DedicatedMachine::fromJson(const Json& o) {
  DedicatedMachine m;
  m.id = asInt(Field(o, "id"));
  m.name = asString(Field(o, "name"));
  m.kind = asString(Field(o, "kind"));
  m.region = asString(Field(o, "region"));
  m.regionCountry = Upper(asNonEmptyStringOrNull(Field(o, "region_country")));
  m.ipv4 = asNonEmptyStringOrNull(Field(o, "ipv4"));
  m.ipv6 = asNonEmptyStringOrNull(Field(o, "ipv6"));
  m.status = statusFromApi(Field(o, "status"));
  if (const Json* reasons = Field(o, "block_reasons"); reasons != nullptr && reasons->is_array()) {
    for (const Json& r : *reasons) {
      // Kept in the order sent, duplicates included, and not sorted by priority: the first element
      // need not be the reason to show.
      if (auto reason = blockReasonFromApi(&r)) m.blockReasons.push_back(*reason);
    }
  }
  m.provisioning = DedicatedProvisioning::tryParse(Field(o, "provisioning"));
  m.provisioningBudgetMinutes = AtLeastOne(asInt(Field(o, "provisioning_budget_minutes")), 30);
  m.usedBytes = asInt(Field(o, "used_bytes"));
  m.quotaBytes = asInt(Field(o, "quota_bytes"));
  m.quotaResetAt = asIntOrNull(Field(o, "quota_reset_at"));
  m.expiredAt = asIntOrNull(Field(o, "expired_at"));
  // A time of 0 or below means no expiry, so it is folded into none. The other optional times keep
  // such values as read.
  if (m.expiredAt && *m.expiredAt < 1) m.expiredAt.reset();
  m.autoRenewal = asBool(Field(o, "auto_renewal"));
  m.autoRenewalAvailable = asBool(Field(o, "auto_renewal_available"));
  m.ipChangeCount = asInt(Field(o, "ip_change_count"));
  m.ipChangeLimit = asInt(Field(o, "ip_change_limit"), 3);
  m.ipChangeCooldown = asInt(Field(o, "ip_change_cooldown"), 3600);
  m.ipChangedAt = asIntOrNull(Field(o, "ip_changed_at"));
  m.renewPrices = parseDedicatedPrices(Field(o, "renew_prices"));
  m.createdAt = asInt(Field(o, "created_at"));
  return m;
}

DedicatedRefundQuote DedicatedRefundQuote::fromJson(const Json& o) {
  DedicatedRefundQuote q;
  // A missing or unreadable flag reads as false, so an incomplete reply never yields a refundable
  // quote.
  q.refundable = asBool(Field(o, "refundable"));
  q.denyReason = asNonEmptyStringOrNull(Field(o, "deny_reason"));
  q.paidAmount = asInt(Field(o, "paid_amount"));
  q.setupFee = asInt(Field(o, "setup_fee"));
  q.refundAmount = asInt(Field(o, "refund_amount"));
  q.usedDays = asInt(Field(o, "used_days"));
  return q;
}

DedicatedTerms DedicatedTerms::fromJson(const Json& o) {
  DedicatedTerms t;
  // Falls back to 1, whereas the catalog's terms version falls back to 0.
  t.version = asInt(Field(o, "version"), 1);
  t.content = asString(Field(o, "content"));
  return t;
}

DedicatedIpChange DedicatedIpChange::fromJson(const Json& o) {
  (void)asString(Field(o, "mode"));
  (void)asInt(Field(o, "remaining"));
  (void)asIntOrNull(Field(o, "next_allowed_at"));
  return {};
}

}  // namespace zup::pannel::dedicated
