/*
 * Turns the transport's text settings into checked numeric ranges and uses them to build outgoing
 * HTTP requests and to read the identifiers back from incoming ones. Range settings go through
 * ParseRange, which substitutes a default for blank text, and Range::Rand later draws a concrete
 * value from the result. The two Fill methods rebuild the request header, add a payload if there
 * is one, apply padding, and last place the session ID and sequence number. ExtractRaduFromRequest
 * looks in the same placements under the same keys, so both ends need matching settings. The
 * Config methods are const and keep no state between calls.
 */
#include "core/engine/transport/xhttp/config.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/utils/fastrand.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/xhttp/browser.h"

namespace engine::transport::xhttp {

namespace {

// Compares ASCII text without regard to case, as HTTP field names require. The casts to unsigned
// char matter because std::tolower is undefined for negative values, which a plain char may hold
// for bytes of 0x80 and up.
bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A signed decimal 64-bit number, with the number parser's own error texts.
Result<int64_t> ParseInt(std::string_view s) {
  auto syntax = [&] { return Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(s)); };
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    neg = d.front() == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return syntax();
  uint64_t v = 0;
  bool range = false;
  // The loop runs to the end even after an overflow, so a bad character further on still gives a
  // syntax error rather than a range error.
  for (char c : d) {
    if (c < '0' || c > '9') return syntax();
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: v * 10 + digit fits exactly when v <= (max - digit) /
    // 10. Once it fails, v is pinned at the maximum and range stays set.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      range = true;
      v = std::numeric_limits<uint64_t>::max();
    } else if (!range) {
      v = v * 10 + digit;
    }
  }
  // The negative side reaches one further than the positive: 9223372036854775808 is accepted with
  // a minus sign and refused without one.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (range || v > limit) return Errorf("strconv.ParseInt: parsing %q: value out of range", std::string(s));
  // Negating in unsigned arithmetic keeps the smallest value, whose magnitude is 2^63, from
  // overflowing a signed type.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Accepts "N" or "A-B", with blanks allowed around each number. A successful result has 0 <= Min
// <= Max, which later code relies on: "5" gives 5-5 and "10 - 20" gives 10-20, while "20-10" and
// "1-2-3" are invalid ranges.
Result<Range> parseRange(std::string_view configured) {
  std::string_view text = Trim(configured);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    // Each dash is a separator, never a sign. "-5" therefore splits into an empty part and "5",
    // and fails when the empty part is parsed as a number.
    size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() == 1) {
    auto n = ParseInt(parts[0]);
    if (!n) return n.error();
    return Range{*n, *n};
  }
  if (parts.size() == 2) {
    auto a = ParseInt(Trim(parts[0]));
    if (!a) return a.error();
    auto b = ParseInt(Trim(parts[1]));
    if (!b) return b.error();
    if (*a >= 0 && *b >= *a) return Range{*a, *b};
  }
  return Errorf("invalid range: %s", std::string(configured));
}

// Parses a setting and, on failure, wraps the error in text that names the setting. wrap is a
// format string and must hold one %w for the inner error.
Result<Range> Normalized(std::string_view text, std::string_view def, const char* wrap) {
  auto r = ParseRange(text, def);
  if (!r) return Errorf(wrap, r.error());
  return r;
}

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Form-style escaping for query names and values, where a space becomes "+": "a b&c" turns into
// "a+b%26c". PathEscape differs here, as "+" stands for itself in a path and a space must be %20.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // These characters may stand unescaped in a path, including "/", so segment borders survive.
  // "?", "#" and "%" are left out: a "?" in the path becomes %3F and cannot start the query, and
  // an already escaped path would be escaped twice, so callers must hold it decoded.
  static constexpr std::string_view kKeep = "!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Keeps cookies in one Cookie field joined by "; ", so "a=1" followed by b=2 gives "a=1; b=2". A
// pair with the same name is appended, not replaced.
void AddCookie(Header& h, std::string_view name, std::string_view value) {
  std::string pair = std::string(name) + "=" + std::string(value);
  std::string old = h.Get("Cookie");
  h.Set("Cookie", old.empty() ? pair : old + "; " + pair);
}

// Replaces whatever values the key had with this single one. The whole query is parsed and encoded
// again, so the other parameters may change order and escaping.
void SetQueryParam(URL& url, const std::string& key, const std::string& value) {
  auto q = httpserver::ParseQuery(url.raw_query);
  q[key] = {value};
  url.raw_query = EncodeQuery(q);
}

// Cuts the encoded payload into chunks of a length drawn from the chunk range each.
std::vector<std::string_view> Chunks(std::string_view text, int64_t chunk_min, int64_t chunk_max) {
  // The views point into the caller's text, which must outlive the result.
  std::vector<std::string_view> out;
  Range r{chunk_min, chunk_max};
  while (!text.empty()) {
    // A length of at least 1 guarantees progress; a draw of 0 would otherwise loop forever. The
    // last chunk takes what is left: 10 characters with a fixed length of 4 give 4, 4 and 2.
    int64_t len = std::max<int64_t>(r.Rand(), 1);
    size_t n = std::min<size_t>(text.size(), static_cast<size_t>(len));
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// Names are matched with case, and the case picks the alphabet: "ALPHABET" is upper case only,
// "alphabet" lower case only, and "Alphabet" both.
const std::pair<std::string_view, std::string_view> kPresetTables[] = {
    {"ALPHABET", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {"Alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
    {"BASE36", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {"Base62", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
    {"HEX", "0123456789ABCDEF"},
    {"alphabet", "abcdefghijklmnopqrstuvwxyz"},
    {"base36", "0123456789abcdefghijklmnopqrstuvwxyz"},
    {"hex", "0123456789abcdef"},
    {"number", "0123456789"},
};

}  // namespace

// Draws from Min to Max with both ends included, so 4-6 can give 4, 5 or 6. An equal or reversed
// pair yields Min without using the random source.
int64_t Range::Rand() const {
  if (Min >= Max) return Min;
  // The subtraction is done unsigned because Max - Min can exceed the signed range. A span
  // covering all 64-bit values needs its own branch, as span + 1 would wrap to 0.
  uint64_t span = static_cast<uint64_t>(Max) - static_cast<uint64_t>(Min);
  uint64_t draw = span == std::numeric_limits<uint64_t>::max() ? common::utils::FastRandUint64()
                                                                : common::utils::FastRandN(span + 1);
  return static_cast<int64_t>(static_cast<uint64_t>(Min) + draw);
}

// Only blank text selects the default. Malformed text is an error and does not fall back to it.
Result<Range> ParseRange(std::string_view text, std::string_view def) {
  if (Trim(text).empty()) return parseRange(def);
  return parseRange(text);
}

// Upper-cases the first letter and each letter after a dash, and lower-cases the rest: "x-SEQ"
// becomes "X-Seq".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Returns the first match. A missing field and a field with an empty value look the same here; Has
// tells them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (SameFold(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& kv) { return SameFold(kv.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (SameFold(k, name)) out.push_back(v);
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) { SetExact(CanonicalHeaderKey(name), std::move(value)); }

// Stores the name exactly as spelled, unlike Set, but still finds existing fields without regard
// to case. Afterwards the name occurs once, since later duplicates are removed.
void Header::SetExact(std::string name, std::string value) {
  // The field keeps its place when it was there, so a request's field order stays stable.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& kv) { return SameFold(kv.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  it->first = std::move(name);
  it->second = std::move(value);
  auto pos = it - fields_.begin() + 1;
  // Compares with it->first because name has already been moved from. The search starts one past
  // the kept field, so that field is neither removed nor shifted while it is being read.
  fields_.erase(std::remove_if(fields_.begin() + pos, fields_.end(), [&](const auto& kv) { return SameFold(kv.first, it->first); }),
                fields_.end());
}

// Appends without looking for the name, so repeated fields can exist; Values returns them in order
// of insertion.
void Header::Add(std::string_view name, std::string value) { fields_.emplace_back(CanonicalHeaderKey(name), std::move(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& kv) { return SameFold(kv.first, name); });
}

// The path is escaped here, but raw_query is copied as it stands and must already be encoded, as
// EncodeQuery leaves it.
std::string URL::String() const {
  std::string out = scheme + "://" + host + PathEscape(path);
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string EncodeQuery(const httpserver::QueryValues& q) {
  std::string out;
  for (const auto& [k, values] : q) {  // std::map: sorted by name
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// Returns the undecoded query of a URL or bare path. No value means the text was rejected; an
// empty string means it was accepted but has no query or an empty one.
std::optional<std::string> RawQueryOf(std::string_view url_text) {
  for (unsigned char c : url_text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment goes first, so a "?" after "#" is not taken for the start of a query.
  url_text = url_text.substr(0, url_text.find('#'));
  size_t q = url_text.find('?');
  std::string_view before = url_text.substr(0, q);
  // A scheme must start with a letter and hold no more than letters, digits, "+", "-", ".".
  size_t colon = before.find(':');
  size_t slash = before.find('/');
  if (colon == 0) return std::nullopt;
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (!std::isalpha(static_cast<unsigned char>(before[0]))) return std::nullopt;
    for (size_t i = 0; i < colon; i++) {
      unsigned char c = static_cast<unsigned char>(before[i]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
  }
  for (size_t i = 0; i < before.size(); i++) {
    if (before[i] != '%') continue;
    // Two hex digits must follow a "%" before the query starts: "/%41" passes and "/%4" does not.
    // Escapes inside the query are not checked here.
    if (i + 2 >= before.size() || !std::isxdigit(static_cast<unsigned char>(before[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(before[i + 2]))) {
      return std::nullopt;
    }
  }
  return q == std::string_view::npos ? std::string() : std::string(url_text.substr(q + 1));
}

// Collects cookies from the Cookie fields in order, keeping duplicates. A malformed pair is
// dropped on its own and the rest of the line is still read: a=1; b="x"; c gives a=1 and b=x.
std::vector<std::pair<std::string, std::string>> ReadCookies(const httpserver::HeaderList& h) {
  std::vector<std::pair<std::string, std::string>> out;
  auto token = [](unsigned char c) {
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
  };
  for (const auto& [k, line] : h) {
    if (!SameFold(k, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
      if (name.empty() || !std::all_of(name.begin(), name.end(), [&](char c) { return token(static_cast<unsigned char>(c)); })) continue;
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool ok = std::all_of(value.begin(), value.end(), [](char ch) {
        unsigned char c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
      });
      if (ok) out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

// A null config yields default-constructed ranges, whereas a blank setting in a given config is
// parsed as "0". The first bad setting ends the call with its error.
Result<ManagerRanges> ResolveManagerConfig(const ReuseConfig* c) {
  if (!c) return ManagerRanges{};
  ManagerRanges out;
  auto a = Normalized(c->MaxConcurrency, "0", "invalid max-concurrency: %w");
  if (!a) return a.error();
  auto b = Normalized(c->MaxConnections, "0", "invalid max-connections: %w");
  if (!b) return b.error();
  out.MaxConcurrency = *a;
  out.MaxConnections = *b;
  return out;
}

Result<EntryRanges> ResolveEntryConfig(const ReuseConfig* c) {
  if (!c) return EntryRanges{};
  EntryRanges out;
  auto a = Normalized(c->CMaxReuseTimes, "0", "invalid c-max-reuse-times: %w");
  if (!a) return a.error();
  auto b = Normalized(c->HMaxRequestTimes, "0", "invalid h-max-request-times: %w");
  if (!b) return b.error();
  auto d = Normalized(c->HMaxReusableSecs, "0", "invalid h-max-reusable-secs: %w");
  if (!d) return d.error();
  out.CMaxReuseTimes = *a;
  out.HMaxRequestTimes = *b;
  out.HMaxReusableSecs = *d;
  return out;
}

Result<Range> Config::GetNormalizedXPaddingBytes() const {
  return Normalized(XPaddingBytes, "100-1000", "invalid x-padding-bytes: %w");
}

Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  auto r = Normalized(ScMaxEachPostBytes, "1000000", "invalid sc-max-each-post-bytes: %w");
  // As Min never exceeds Max, this refuses only a range that is zero throughout. "0-5" passes, so
  // a draw from the result can still be 0.
  if (r && r->Max == 0) return NewError("invalid sc-max-each-post-bytes: must be greater than zero");
  return r;
}

Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  auto r = Normalized(ScMinPostsIntervalMs, "30", "invalid sc-min-posts-interval-ms: %w");
  if (r && r->Max == 0) return NewError("invalid sc-min-posts-interval-ms: must be greater than zero");
  return r;
}

Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  auto r = Normalized(ScMaxBufferedPosts, "30", "invalid sc-max-buffered-posts: %w");
  if (r && r->Max == 0) return NewError("invalid sc-max-buffered-posts: must be greater than zero");
  return r;
}

Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return Normalized(ScStreamUpServerSecs, "20-80", "invalid sc-stream-up-server-secs: %w");
}

Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  auto r = Normalized(UplinkChunkSize, "0", "invalid uplink-chunk-size: %w");
  if (!r) return r;
  // A configured size is raised to at least 64 at both ends: "10-100" becomes 64-100, and "5"
  // becomes 64-64.
  if (r->Max != 0) return Range{std::max<int64_t>(r->Min, 64), std::max<int64_t>(r->Max, 64)};
  // Reached when the size is blank or zero, in which case the placement decides. Placements other
  // than cookie and header get the 0-0 range back.
  std::string placement = EffectiveUplinkDataPlacement();
  if (placement == "cookie") return Range{2048, 3072};
  if (placement == "header") return Range{3072, 4096};
  return r;
}

// Makes sure of a leading slash, and adds a trailing one when an identifier travels in the path:
// "abc" becomes "/abc/". With that slash, cutting this path off as a prefix leaves the identifiers
// as the first segments.
std::string Config::NormalizedPath() const {
  std::string p = Path.empty() ? "/" : Path;
  if (p.front() != '/') p.insert(p.begin(), '/');
  if ((EffectiveSessionPlacement() == "path" || EffectiveSeqPlacement() == "path") && p.back() != '/') p.push_back('/');
  return p;
}

namespace {
// Query and cookie names use underscores, header names dashes. Other placements, such as path,
// have no key and get an empty string.
std::string DefaultKey(const std::string& placement, bool session) {
  if (placement == "query" || placement == "cookie") return session ? "x_session" : "x_seq";
  if (placement == "header") return session ? "X-Session" : "X-Seq";
  return {};
}
}  // namespace

std::string Config::EffectiveSessionKey() const {
  return SessionKey.empty() ? DefaultKey(EffectiveSessionPlacement(), true) : SessionKey;
}
std::string Config::EffectiveSeqKey() const { return SeqKey.empty() ? DefaultKey(EffectiveSeqPlacement(), false) : SeqKey; }

// Configured headers go in first, so TryDefaultHeadersWith works on a header that already holds
// them.
Header Config::GetRequestHeader() const {
  Header h;
  for (const auto& [k, v] : Headers) h.Set(k, v);
  TryDefaultHeadersWith(h, "fetch");
  return h;
}

// Spreads the payload over numbered fields, with UplinkDataKey followed by -0, -1 and so on, so
// the receiver can join them in order. Unpadded URL-safe base64 keeps arbitrary bytes legal in a
// field value. An empty payload adds no field.
Header Config::GetRequestHeaderWithPayload(std::span<const uint8_t> payload, int64_t chunk_min,
                                           int64_t chunk_max) const {
  Header h = GetRequestHeader();
  std::string text = common::encoding::base64::RawURLEncoding.EncodeToString(payload);
  auto chunks = Chunks(text, chunk_min, chunk_max);
  for (size_t i = 0; i < chunks.size(); i++) h.Set(UplinkDataKey + "-" + std::to_string(i), std::string(chunks[i]));
  return h;
}

// Same encoding and chunking as the header variant, but the number follows an underscore. The
// pairs are only returned; FillPacketRequest puts them into the Cookie field.
std::vector<std::pair<std::string, std::string>> Config::GetRequestCookiesWithPayload(std::span<const uint8_t> payload,
                                                                                    int64_t chunk_min,
                                                                                    int64_t chunk_max) const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string text = common::encoding::base64::RawURLEncoding.EncodeToString(payload);
  auto chunks = Chunks(text, chunk_min, chunk_max);
  for (size_t i = 0; i < chunks.size(); i++) out.emplace_back(UplinkDataKey + "_" + std::to_string(i), std::string(chunks[i]));
  return out;
}

void Config::ApplyRaduToRequest(OutgoingRequest& req, std::string_view session_id, std::string_view seq) const {
  auto place = [&](const std::string& placement, const std::string& key, std::string_view value) {
    // An empty value leaves no trace in the request. Stream requests depend on this, as they pass
    // an empty sequence number.
    if (value.empty()) return;
    if (placement == "path") {
      if (req.url.path.empty() || req.url.path.back() != '/') req.url.path.push_back('/');
      req.url.path += value;
    } else if (placement == "query") {
      SetQueryParam(req.url, key, std::string(value));
    } else if (placement == "cookie") {
      AddCookie(req.header, key, value);
    } else if (placement == "header") {
      req.header.Set(key, std::string(value));
    }
  };
  // The session must be placed before the sequence number. When both use the path, "/p/" becomes
  // "/p/abc" and then "/p/abc/7", the order in which ExtractRaduFromRequest reads the segments.
  place(EffectiveSessionPlacement(), EffectiveSessionKey(), session_id);
  place(EffectiveSeqPlacement(), EffectiveSeqKey(), seq);
}

// Reverses ApplyRaduToRequest. An identifier that is not found comes back as an empty string, so
// the caller has to check for that.
std::pair<std::string, std::string> Config::ExtractRaduFromRequest(const httpserver::Request& req,
                                                                   std::string_view prefix) const {
  const std::string sp = EffectiveSessionPlacement(), qp = EffectiveSeqPlacement();
  std::vector<std::string> segments;
  if (sp == "path" || qp == "path") {
    std::string_view rest = req.path;
    // Cuts by length alone without comparing the text, so the caller must already have matched the
    // prefix. With prefix "/p/", the path "/p/abc/7" leaves the segments "abc" and "7".
    rest.remove_prefix(std::min(prefix.size(), rest.size()));
    for (;;) {
      size_t slash = rest.find('/');
      segments.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  std::vector<std::pair<std::string, std::string>> cookies;
  bool cookies_read = false;
  auto from = [&](const std::string& placement, const std::string& key) -> std::string {
    if (placement == "query") return httpserver::QueryGet(req.Query(), key);
    if (placement == "cookie") {
      if (key.empty()) return {};
      // Cookies are parsed at most once per call, and only if a placement asks for them, even when
      // both identifiers are cookies.
      if (!cookies_read) {
        cookies = ReadCookies(req.header);
        cookies_read = true;
      }
      for (const auto& [n, v] : cookies) {
        if (n == key) return v;
      }
      return {};
    }
    if (placement == "header") return req.Header(key);
    return {};
  };
  std::string session, seq;
  bool session_from_path = false;
  if (sp == "path") {
    session = segments.empty() ? std::string() : segments[0];
    session_from_path = true;
  } else {
    session = from(sp, EffectiveSessionKey());
  }
  if (qp == "path") {
    // The sequence number is the second segment if the session also sits in the path, otherwise
    // the first.
    size_t at = session_from_path ? 1 : 0;
    seq = at < segments.size() ? segments[at] : std::string();
  } else {
    seq = from(qp, EffectiveSeqKey());
  }
  return {std::move(session), std::move(seq)};
}

Result<void> Config::FillStreamRequest(OutgoingRequest& req, std::string_view session_id) const {
  // Replaces the whole header, so fields set on the request beforehand are lost. This has to come
  // before padding and identifiers, which may add fields of their own.
  req.header = GetRequestHeader();
  auto padding = GetNormalizedXPaddingBytes();
  if (!padding) return padding.error();
  // Padding is applied before the identifiers, so the URL text passed here does not contain the
  // session ID yet.
  ApplyRequestPadding(req, padding->Rand(), req.url.String());
  ApplyRaduToRequest(req, session_id, "");
  if (req.has_body && !NoGRPCHeader) req.header.Set("Content-Type", "application/grpc");
  return Ok();
}

// Places one payload according to the uplink placement: as the body for "body" and "auto", or as
// chunks in cookies or header fields with an empty body. On an error the request may already be
// partly changed.
Result<void> Config::FillPacketRequest(OutgoingRequest& req, std::string_view session_id, std::string_view seq,
                                       std::span<const uint8_t> payload) const {
  const std::string placement = EffectiveUplinkDataPlacement();
  if (placement == "body" || placement == "auto") {
    req.header = GetRequestHeader();
    req.body.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    req.content_length = static_cast<int64_t>(payload.size());
  } else if (placement == "cookie") {
    req.body.clear();
    req.content_length = 0;
    // The header must be rebuilt before the chunks are added, because AddCookie appends to the
    // Cookie field found there. A configured Cookie value thus stays in front of the payload
    // chunks.
    req.header = GetRequestHeader();
    auto chunk = GetNormalizedUplinkChunkSize();
    if (!chunk) return chunk.error();
    for (const auto& [k, v] : GetRequestCookiesWithPayload(payload, chunk->Min, chunk->Max)) AddCookie(req.header, k, v);
  } else if (placement == "header") {
    req.body.clear();
    req.content_length = 0;
    auto chunk = GetNormalizedUplinkChunkSize();
    if (!chunk) return chunk.error();
    req.header = GetRequestHeaderWithPayload(payload, chunk->Min, chunk->Max);
  } else {
    req.body.clear();
    req.content_length = 0;
  }
  req.has_body = false;
  auto padding = GetNormalizedXPaddingBytes();
  if (!padding) return padding.error();
  ApplyRequestPadding(req, padding->Rand(), req.url.String());
  ApplyRaduToRequest(req, session_id, seq);
  return Ok();
}

void Config::WriteResponseHeader(Header& response, std::string_view method, const httpserver::Request& req) const {
  std::string origin = req.Header("Origin");
  response.Set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  // Browsers send and accept cookies on cross-origin requests only if the response carries this
  // field, so one cookie placement among the four is enough to need it.
  if (EffectiveSessionPlacement() == "cookie" || EffectiveSeqPlacement() == "cookie" || XPaddingPlacement == "cookie" ||
      EffectiveUplinkDataPlacement() == "cookie") {
    response.Set("Access-Control-Allow-Credentials", "true");
  }
  // A preflight request is answered with the method and headers it asked for, or "*" where it
  // named none.
  if (method == "OPTIONS") {
    std::string m = req.Header("Access-Control-Request-Method");
    std::string h = req.Header("Access-Control-Request-Headers");
    response.Set("Access-Control-Allow-Methods", m.empty() ? "*" : m);
    response.Set("Access-Control-Allow-Headers", h.empty() ? "*" : h);
  }
}

// Counts the strings of min to max characters over an alphabet of the given size, capped at 2^31.
// With 10 characters, length 9 gives 1000000000, and length 10 reaches the cap.
uint64_t roomSize(uint64_t table, int64_t min, int64_t max) {
  constexpr uint64_t kEnough = uint64_t{1} << 31;
  if (min < 0 || max < min) return 0;
  if (table == 0) return min == 0 ? 1 : 0;
  // With one character there is a single string per length, so the count is the number of lengths.
  // The loop below would never grow power and could run for as many rounds as max.
  if (table == 1) return std::min<uint64_t>(static_cast<uint64_t>(max - min) + 1, kEnough);
  uint64_t sum = 0;
  uint64_t power = 1;
  for (int64_t l = 0; l <= max; l++) {
    if (l >= min) {
      sum += power;
      if (sum >= kEnough) return kEnough;
    }
    // Leaving here also keeps power from growing until it overflows. It matters while l is still
    // below min, when nothing has been added to sum yet.
    if (power >= kEnough) {
      // Every later length alone reaches the bound.
      return l + 1 <= max ? kEnough : std::min(sum, kEnough);
    }
    power *= table;
  }
  return std::min(sum, kEnough);
}

// Checks the settings once and returns a function that makes a new ID per call. A blank table
// gives 32 hex digits from 16 random bytes, "uuid" a version 4 UUID, and other text is a preset
// name or the alphabet itself.
Result<SessionIDGenerator> Config::GetGenerateSessionID() const {
  if (SessionTable.empty()) {
    return SessionIDGenerator([] {
      uint8_t raw[16];
      (void)RAND_bytes(raw, sizeof raw);
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out(32, '0');
      for (size_t i = 0; i < 16; i++) {
        out[2 * i] = kHex[raw[i] >> 4];
        out[2 * i + 1] = kHex[raw[i] & 15];
      }
      return out;
    });
  }
  if (SessionTable == "uuid") return SessionIDGenerator([] { return common::utils::NewUUIDV4().String(); });
  std::string table = SessionTable;
  for (const auto& [name, alphabet] : kPresetTables) {
    // Compares the setting rather than table, so an alphabet already filled in is not looked up
    // again.
    if (SessionTable == name) table = std::string(alphabet);
  }
  auto length = ParseRange(SessionLength, "16-32");
  if (!length) return Errorf("invalid session-length: %w", length.error());
  // Requires at least 2^31 possible IDs: the "number" preset is refused with length 9 and accepted
  // with length 10.
  if (roomSize(table.size(), length->Min, length->Max) < (uint64_t{1} << 31)) {
    return NewError("session-table or session-length is too small");
  }
  // Needed besides the size check, as "0-32" offers plenty of IDs but could produce an empty one,
  // which ApplyRaduToRequest would leave out.
  if (length->Min <= 0) return NewError("session-length must be greater than 0");
  // IDs are drawn byte by byte, which would tear multi-byte characters apart.
  if (std::any_of(table.begin(), table.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return NewError("session-table must contain only ASCII characters");
  }
  Range r = *length;
  // Table and range are captured by value, so the generator does not depend on this Config staying
  // alive.
  return SessionIDGenerator([table, r] {
    int64_t n = r.Rand();
    std::string out(static_cast<size_t>(n), '\0');
    for (auto& c : out) c = table[common::utils::FastRandN(table.size())];
    return out;
  });
}

}  // namespace engine::transport::xhttp
