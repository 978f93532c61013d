// Base64 forms, names, query and link parsing shared by the link readers.

#include <boost/url/parse.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/engine/common/convert/convert.h"
#include "core/engine/common/convert/internal.h"
#include "core/engine/common/encoding/base64/base64.h"

namespace engine::common::convert {

namespace internal {

namespace b64 = encoding::base64;

namespace {

// Cuts share-link text into parts the readers can use. A URL line goes through ParseLink, which
// splits it by hand, escapes bytes a strict parser would refuse, lets Boost.URL judge the result
// and decodes the pieces into a Link, whose query ParseQuery splits into pairs. JSON text goes
// through ReadJSON, where a depth-counting handler builds a tree that FromJSON copies into a
// Value. Bad input comes back as an error, an empty optional or an empty text, depending on the
// function. The one state carried between calls is the name counter, which the caller owns.
std::string WithoutLineBreaks(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  return s;
}

// The buffer is sized from the text without its line breaks, and the count Decode returns then
// cuts it to the bytes really written. On an error the partial output is dropped; DecodePrefix
// serves callers that want to keep it.
Result<std::string> DecodeWith(const b64::Encoding& enc, std::string_view text) {
  std::string clean = WithoutLineBreaks(text);
  std::string out(enc.DecodedLen(clean.size()), '\0');
  auto n = enc.Lenient().Decode(reinterpret_cast<uint8_t*>(out.data()), clean);
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(unsigned char c) { return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos; }

// Escapes what the strict grammar refuses in a path, query or fragment; "%" stays, so an
// escape the link already has keeps its meaning (and a bad one still fails).
void AppendEscaped(std::string& out, std::string_view s, bool allow_question) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    bool keep = IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%' ||
                (allow_question && c == '?');
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // The high four bits pick the first digit and the low four the second, so a blank (0x20)
      // becomes "%20". The loop variable is unsigned, or bytes from 0x80 up would index the table
      // with a negative number.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

void AppendEscapedIf(std::string& out, std::string_view s, bool (*escape)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (escape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// A ":" followed only by digits (or nothing) is a port.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The last ":" counts as a port mark only when digits or nothing follow it. "[::1]:443" gives
// "::1" and "443"; in "[::1]" the last colon is followed by "1]", so the whole text stays the
// host, the port is empty and the brackets come off.
std::pair<std::string, std::string> SplitHostPortText(std::string_view hp) {
  std::string_view host = hp, port;
  if (auto colon = hp.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(hp.substr(colon))) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

}  // namespace

Result<std::string> tryDecodeBase64(std::string_view text) {
  if (auto r = DecodeWith(b64::RawStdEncoding, text)) return r;
  return DecodeWith(b64::StdEncoding, text);
}

Result<std::string> DecodeForm(bool url, bool padded, std::string_view text) {
  return DecodeWith(b64::Encoding(url, padded), text);
}

std::string urlSafe(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// A failed decode and an empty input both give the empty text, so a caller cannot tell them apart.
std::string DecodeUrlSafeField(std::string_view text) {
  auto r = DecodeWith(b64::RawURLEncoding, text);
  return r ? *r : std::string();
}

// Each group of four characters is decoded on its own into a three-byte buffer, the most one group
// can hold, and appended only on success. A fault therefore costs its own group and what follows,
// not the bytes before it: "YWJj!AAA" gives "abc".
std::string DecodePrefix(std::string_view text, bool url, bool padded) {
  std::string clean = WithoutLineBreaks(text);
  b64::Encoding raw(url, false, false), pad(url, true, false);
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    std::string_view q = std::string_view(clean).substr(i, 4);
    bool last = i + 4 >= clean.size();
    if (padded) {
      // With padding a short group at the end is itself a fault and adds nothing; the unpadded
      // branch passes it to the decoder, so "YWJjZA" gives "abc" and then "d".
      if (q.size() < 4) break;
      std::string buf(3, '\0');
      auto n = pad.Decode(reinterpret_cast<uint8_t*>(buf.data()), q);
      if (!n) break;
      out.append(buf, 0, *n);
      if (q.back() == '=') break;  // padding ends the text
    } else {
      if (!last && q.size() < 4) break;
      std::string buf(3, '\0');
      auto n = raw.Decode(reinterpret_cast<uint8_t*>(buf.data()), q);
      if (!n) break;
      out.append(buf, 0, *n);
    }
  }
  return out;
}

// The first use stores a zero and returns the name unchanged; try_emplace leaves an existing
// counter alone, so later uses count up from it. Three links called "HK" become "HK", "HK-01" and
// "HK-02". One counter must serve the whole conversion, or names would repeat between links.
std::string uniqueName(NameCounter& names, const std::string& name) {
  auto [it, fresh] = names.try_emplace(name, 0);
  if (fresh) return name;
  ++it->second;
  return Sprintf("%s-%02d", name, it->second);
}

std::pair<std::string, std::string> splitHysteria2Ports(std::string_view link) {
  auto sep = link.find("://");
  if (sep == std::string_view::npos) return {std::string(link), ""};
  std::string_view scheme = link.substr(0, sep);
  std::string_view rest = link.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string_view user, host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    // The "@" stays with the user part, so joining the pieces again needs no test for whether
    // there was one.
    user = authority.substr(0, at + 1);
    host = authority.substr(at + 1);
  }
  if (host.find(']') != std::string_view::npos) return {std::string(link), ""};
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return {std::string(link), ""};
  std::string_view ports = host.substr(colon + 1);
  if (ports.find_first_of(",-") == std::string_view::npos) return {std::string(link), ""};
  std::string_view first = ports.substr(0, ports.find_first_of(",-"));
  if (first.empty()) return {std::string(link), ""};
  std::string out;
  out.reserve(link.size());
  out.append(scheme).append("://").append(user).append(host.substr(0, colon)).append(":").append(first).append(tail);
  return {out, std::string(ports)};
}

// Decoded bytes are not looked at again, so "%2B" gives a real "+" even when a bare "+" reads as a
// blank. An example: "%2F" is 2 * 16 + 15 = 47, the "/".
std::optional<std::string> Unescape(std::string_view s, bool plus_as_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text; "%4" at the end is refused here before the reads
      // below could run past it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Splitting comes before decoding, so an escaped "&" or "=" stays inside its value. The first "="
// divides a piece: "a=b=c" is key "a" with value "b=c", and a piece without "=" is a key with an
// empty value. Dropped pairs show up only through all_ok, when the caller passes it.
Query ParseQuery(std::string_view raw, bool* all_ok) {
  Query q;
  if (all_ok) *all_ok = true;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      if (all_ok) *all_ok = false;
      continue;
    }
    auto eq = piece.find('=');
    auto k = Unescape(piece.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!k || !v) {
      if (all_ok) *all_ok = false;
      continue;
    }
    q.emplace_back(std::move(*k), std::move(*v));
  }
  return q;
}

// The first pair with the key wins. A missing key and an empty value look the same to the caller,
// which is why the readers test the result for emptiness.
std::string QueryGet(const Query& q, std::string_view key) {
  for (auto& [k, v] : q) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> QueryAll(const Query& q, std::string_view key) {
  std::vector<std::string> out;
  for (auto& [k, v] : q) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Keys are sorted, but the values of one key keep their order: b=2, a="x y", b=1 becomes
// "a=x+y&b=2&b=1". Since the order of the keys changes, the result need not match the text the
// query was read from.
std::string EncodeQuery(const Query& q) {
  auto escape = [](std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
      if (IsUnreserved(c)) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::vector<std::string> keys;
  for (auto& [k, v] : q) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (auto& key : keys) {
    for (auto& [k, v] : q) {
      if (k != key) continue;
      if (!out.empty()) out += '&';
      escape(out, k);
      out += '=';
      escape(out, v);
    }
  }
  return out;
}

// The split is made anew from host_port at each call, so a new value in that field, as ReadVless
// may put there, shows here and in Port() at once. raw_host_port plays no part.
std::string Link::Hostname() const { return SplitHostPortText(host_port).first; }
std::string Link::Port() const { return SplitHostPortText(host_port).second; }

// The readers rely on what this refuses, and a refusal gives an empty optional with no reason
// attached.
std::optional<Link> ParseLink(std::string_view line) {
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  auto sep = line.find("://");
  if (sep == std::string_view::npos || !ValidScheme(line.substr(0, sep))) return std::nullopt;
  Link l;
  l.scheme = std::string(line.substr(0, sep));
  std::string_view rest = line.substr(sep + 3), fragment, query;
  bool has_fragment = false, has_query = false;
  // The cuts must go in this order: a "?" or "/" after "#" belongs to the fragment, and a "/"
  // after "?" belongs to the query.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
    has_fragment = true;
  }
  if (auto qm = rest.find('?'); qm != std::string_view::npos) {
    query = rest.substr(qm + 1);
    rest = rest.substr(0, qm);
    has_query = true;
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string_view userinfo, hostport = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    l.has_user = true;
  }

  std::string text;
  text.reserve(line.size() + 32);
  text.append(l.scheme).append("://");
  if (l.has_user) {
    // The last "@" ends the user information; earlier ones belong to it.
    AppendEscapedIf(text, userinfo, [](unsigned char c) { return c == '@'; });
    text += '@';
  }
  // Only non-ASCII bytes are escaped in the host, so a blank there still reaches the strict
  // grammar and fails the link.
  AppendEscapedIf(text, hostport, [](unsigned char c) { return c >= 0x80; });
  AppendEscaped(text, path, false);
  if (has_query) {
    text += '?';
    AppendEscaped(text, query, true);
  }
  if (has_fragment) {
    text += '#';
    AppendEscaped(text, fragment, true);
  }
  // A port must be digits; the strict grammar would read some such texts as a host.
  if (hostport.starts_with('[')) {
    // Colons inside the brackets belong to the address, so only what follows "]" is checked:
    // "[::1]:443" passes and "[::1]443" does not.
    auto close = hostport.find(']');
    if (close == std::string_view::npos || !ValidOptionalPort(hostport.substr(close + 1))) return std::nullopt;
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos && !ValidOptionalPort(hostport.substr(colon))) {
    return std::nullopt;
  }
  // The parsed view points into text and owns nothing, so text must outlive it; the Link gets its
  // own copies.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;

  auto host = Unescape(u.encoded_host_and_port(), false);
  auto p = Unescape(u.encoded_path(), false);
  auto f = Unescape(u.encoded_fragment(), false);
  if (!host || !p || !f) return std::nullopt;
  l.host_port = std::move(*host);
  l.raw_host_port = std::string(hostport);
  l.path = std::move(*p);
  l.raw_path = std::string(u.encoded_path());
  l.fragment = std::move(*f);
  if (l.has_user) {
    auto user = Unescape(u.encoded_user(), false);
    auto pass = Unescape(u.encoded_password(), false);
    if (!user || !pass) return std::nullopt;
    l.user = std::move(*user);
    l.has_password = u.has_password();
    l.password = std::move(*pass);
    // An "@" that stood bare inside the user information appears as "%40" here, because the
    // escaped text was parsed.
    l.raw_userinfo = std::string(u.encoded_userinfo());
  }
  // Escapes added above for blanks and the like are undone by ParseQuery. It is called without
  // all_ok, so a bad pair is dropped and the link still stands.
  l.raw_query = std::string(u.encoded_query());
  l.query = ParseQuery(l.raw_query);
  return l;
}

bool QueryBool(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

bool IsBoolWord(std::string_view v) {
  return QueryBool(v) || v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False";
}

// There is one item more than there are commas, empty ones included: "h2,,h3" gives three items,
// and an empty text gives one empty item.
List SplitComma(std::string_view v) {
  List out;
  while (true) {
    auto c = v.find(',');
    out.emplace_back(std::string(v.substr(0, c)));
    if (c == std::string_view::npos) break;
    v = v.substr(c + 1);
  }
  return out;
}

// The cast to unsigned char is required, as tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// Shared by the parser's guard and FromJSON so that both agree: 64 nested containers pass the
// guard, and a plain value in the innermost one is at depth 64, which FromJSON still takes.
constexpr int kJSONDepthLimit = 64;

// One refused element refuses the whole document; no partial tree is returned. A JSON null is a
// valid, empty Value and not a failure.
std::optional<Value> FromJSON(const nlohmann::json& j, int depth) {
  if (depth > kJSONDepthLimit) return std::nullopt;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Numbers read as reals, as a dynamic JSON reader gives them.
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      List l;
      for (const auto& e : j) {
        auto v = FromJSON(e, depth + 1);
        if (!v) return std::nullopt;
        l.push_back(std::move(*v));
      }
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Map m;
      for (const auto& [k, e] : j.items()) {
        auto v = FromJSON(e, depth + 1);
        if (!v) return std::nullopt;
        m.Set(k, std::move(*v));
      }
      return Value(std::move(m));
    }
    case nlohmann::json::value_t::binary:
      return std::nullopt;
  }
  return std::nullopt;
}

// Refuses documents nested deeper than the converter reads, before any tree is built.
class DepthGuardSax : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  // The false turns exceptions off, so a syntax error is reported through the return value and
  // is_errored().
  explicit DepthGuardSax(nlohmann::json& j) : json_sax_dom_parser(j, false) {}
  // Returning false stops the parse, and the short circuit keeps the refused container from being
  // created. These four methods hide the base's and do not override them; that works because
  // sax_parse is a template on the handler's own type.
  bool start_object(std::size_t n) { return ++depth_ <= kJSONDepthLimit && json_sax_dom_parser::start_object(n); }
  bool end_object() { --depth_; return json_sax_dom_parser::end_object(); }
  bool start_array(std::size_t n) { return ++depth_ <= kJSONDepthLimit && json_sax_dom_parser::start_array(n); }
  bool end_array() { --depth_; return json_sax_dom_parser::end_array(); }

 private:
  // Counts open objects and arrays together, so "[[{" stands at 3.
  int depth_ = 0;
};

}  // namespace

std::optional<Value> ReadJSON(std::string_view text, bool whole) {
  nlohmann::json j;
  DepthGuardSax sax(j);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, whole);
  // A refusal for depth makes ok false without setting the errored flag, so is_errored() alone
  // would not catch it.
  if (!ok || sax.is_errored()) return std::nullopt;
  return FromJSON(j, 0);
}

}  // namespace internal

// The length picks the padding, a multiple of four meaning padded, and the standard alphabet is
// tried before the URL-safe one. "YWJj" goes to the padded forms and "YWJjZA" to the unpadded. The
// decoders' own errors are replaced by one fixed message.
Result<std::string> TryDecodeBase64(std::string_view text) {
  const bool padded = text.size() % 4 == 0;
  if (auto r = internal::DecodeWith(padded ? internal::b64::StdEncoding : internal::b64::RawStdEncoding, text)) return r;
  if (auto r = internal::DecodeWith(padded ? internal::b64::URLEncoding : internal::b64::RawURLEncoding, text)) return r;
  return NewError("invalid base64-encoded string");
}

}  // namespace engine::common::convert
