/*
 * Turns YAML nodes into typed option records for the outbound adapters. A scalar is first resolved
 * to a kind, and the DecodeValue overloads then accept, convert or reject that kind for their
 * target type, naming the config path in the error. Field tables tie YAML keys to struct members;
 * each adapter's decoder joins its own table with the shared dial keys, keeps the result in a
 * function-local static, and runs it through DecodeRecord. The helpers in the internal namespace
 * handle key matching, path text and merged errors.
 */
#include "core/engine/adapter/outbound/decode.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace engine::adapter::outbound::option {

namespace {

// The kinds a YAML scalar resolves to, as the generic configuration map holds them.
enum class Kind { Null, Bool, Int, Float, String, Slice, Map };

// Only the member that matches kind carries a value; the others keep their defaults. Text is not
// copied here, so for Kind::String callers read it from the node itself.
struct Scalar {
  Kind kind = Kind::String;
  bool b = false;
  int64_t i = 0;
  double f = 0;
};

// Spells kinds as Go type names for the "unconvertible type" message. KindName words the same
// kinds differently ("slice", "map", "invalid"), so the two are not interchangeable in error text.
const char* TypeName(Kind k) {
  switch (k) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::Slice: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
  }
  return "";
}

std::string StripUnderscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// An integer literal: optional sign, then 0x/0X, 0o/0O (or a plain leading 0) or 0b/0B, or
// decimal; single "_" may separate digits (and follow a prefix).
enum class IntParse { kOk, kSyntax, kRange };
// Strips sign and prefix, checks the underscores, then parses the magnitude as unsigned. "0x1F"
// gives 31, "010" gives 8 and "1_000" gives 1000, while "08" is a syntax error because 8 is no
// octal digit. *out is written only when kOk is returned.
IntParse ParseIntLiteral(std::string_view s, int64_t* out) {
  if (s.empty()) return IntParse::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // The length test keeps a lone "0" decimal; otherwise its only digit would be taken as a prefix
  // and nothing would be left to parse.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2), prefixed = true;
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2), prefixed = true;
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2), prefixed = true;
    else base = 8, s.remove_prefix(1), prefixed = true;
  }
  // Underscore placement has to be judged before they are stripped. "0x_1F" passes because a
  // prefix precedes the underscore; "_1", "1_" and "1__0" do not.
  if (s.empty() || s.back() == '_' || s.find("__") != std::string_view::npos || (!prefixed && s.front() == '_'))
    return IntParse::kSyntax;
  std::string digits = StripUnderscores(s);
  if (digits.empty()) return IntParse::kSyntax;
  uint64_t v = 0;
  // Parsing into an unsigned type makes from_chars refuse a minus sign, so a second sign, as in
  // "+-5", ends as a syntax error.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Comes before the range test because from_chars consumes every matching digit even on overflow:
  // too many digits followed by a stray letter is a syntax error, not a range error.
  if (end != digits.data() + digits.size()) return IntParse::kSyntax;
  if (ec == std::errc::result_out_of_range) return IntParse::kRange;
  if (ec != std::errc()) return IntParse::kSyntax;
  // A negative number may be one larger in magnitude: 9223372036854775808 is accepted only with a
  // minus sign, and the unsigned negation above the cast then yields the int64 minimum without
  // signed overflow.
  uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  if (v > limit) return IntParse::kRange;
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return IntParse::kOk;
}

// Accepts the YAML spellings of infinity and NaN, then ordinary decimals. A finite literal too
// large for a double, such as "1e400", returns false.
bool ParseFloatLiteral(std::string_view s, double* out) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    *out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::string_view body = s;
  // from_chars does not accept a leading plus, so it is removed here.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  // The character filter keeps out words such as "inf" and "nan", which from_chars would otherwise
  // read as numbers.
  if (body.empty() || body.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), *out);
  return ec == std::errc() && end == body.data() + body.size();
}

// What a node holds, resolved as the YAML core schema does for plain scalars; quoted
// scalars stay text.
Scalar Resolve(const YAML::Node& n) {
  // Starts as Kind::String, so whatever matches no test below remains text.
  Scalar s;
  if (!n.IsDefined() || n.IsNull()) {
    s.kind = Kind::Null;
    return s;
  }
  if (n.IsSequence()) {
    s.kind = Kind::Slice;
    return s;
  }
  if (n.IsMap()) {
    s.kind = Kind::Map;
    return s;
  }
  // Must precede the literal tests, so that a quoted '443' or 'true' is not turned into a number
  // or a bool.
  if (n.Tag() == "!") return s;  // quoted
  // The order matters: integers are tried before floats, so "10" is an Int. An integer beyond
  // int64, such as 99999999999999999999, fails the integer parse and becomes the Float 1e20.
  const std::string& t = n.Scalar();
  if (t == "true" || t == "True" || t == "TRUE") {
    s.kind = Kind::Bool;
    s.b = true;
  } else if (t == "false" || t == "False" || t == "FALSE") {
    s.kind = Kind::Bool;
  } else if (int64_t v; ParseIntLiteral(t, &v) == IntParse::kOk) {
    s.kind = Kind::Int;
    s.i = v;
  } else if (double f; t.find_first_of("0123456789") != std::string::npos && ParseFloatLiteral(t, &f)) {
    s.kind = Kind::Float;
    s.f = f;
  } else if (t == ".inf" || t == "-.inf" || t == ".nan") {
    // These spellings hold no digit, so the float branch above, which asks for one, passes them
    // by.
    s.kind = Kind::Float;
    ParseFloatLiteral(t, &s.f);
  }
  return s;
}

Error Unconvertible(const std::string& path, const char* target, Kind from) {
  return Errorf("'%s' expected type '%s', got unconvertible type '%s'", path, std::string(target),
                std::string(TypeName(from)));
}

// Shortest scientific form that reads back to the same double, with a capital E: 1.5 becomes
// "1.5E+00".
std::string FormatFloat(double f) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, ec == std::errc() ? end : buf);
  for (auto& c : s)
    if (c == 'e') c = 'E';
  return s;
}

// Folds a key to lower case with dashes, so "Skip_Cert_Verify" and "skip-cert-verify" compare
// equal. Only ASCII letters change.
std::string Rewrite(std::string_view key) {
  std::string out(key);
  for (auto& c : out) {
    if (c == '_') c = '-';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

namespace internal {

std::string KindName(const YAML::Node& n) {
  switch (Resolve(n).kind) {
    case Kind::Null: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::Slice: return "slice";
    case Kind::Map: return "map";
  }
  return "";
}

// Returns the key as the node spells it, so the caller can look it up. An exact match wins over a
// folded one wherever it stands, hence two passes; among several folded matches the first is
// taken. *path_key is set to the folded name except on an exact match, where it is left untouched,
// so the caller must give it a value beforehand.
std::optional<std::string> FindKey(const YAML::Node& n, const std::string& key, std::string* path_key) {
  for (auto it = n.begin(); it != n.end(); ++it)
    if (it->first.IsScalar() && it->first.Scalar() == key) return key;
  std::string want = Rewrite(key);
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (it->first.IsScalar() && Rewrite(it->first.Scalar()) == want) {
      *path_key = want;
      return it->first.Scalar();
    }
  }
  *path_key = want;
  return std::nullopt;
}

// An empty parent means the top level: "port" stays "port", while "a" and "b" give "a.b".
std::string JoinPath(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

// Merges several messages into one error, separated by commas without spaces.
Error Joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts) all += (all.empty() ? "" : ",") + t;
  return NewError(all);
}

}  // namespace internal

// Numbers count as flags: 0 is false, any other integer true. Quoted 'true' is text and is
// refused, as are floats and null.
Result<void> DecodeValue(const YAML::Node& n, const std::string& path, bool& out) {
  Scalar s = Resolve(n);
  if (s.kind == Kind::Bool) {
    out = s.b;
  } else if (s.kind == Kind::Int) {
    out = s.i != 0;
  } else {
    return Unconvertible(path, "bool", s.kind);
  }
  return Ok();
}

// Takes integers, floats and numeric text. On an error out keeps its earlier value.
Result<void> DecodeValue(const YAML::Node& n, const std::string& path, int& out) {
  Scalar s = Resolve(n);
  switch (s.kind) {
    case Kind::Int: out = static_cast<int>(s.i); return Ok();  // low bits, as a narrowing store
    // The fraction is dropped toward zero: 1.9 gives 1 and -1.9 gives -1.
    case Kind::Float: out = static_cast<int>(std::trunc(s.f)); return Ok();
    case Kind::String: {
      // Text uses the same literal rules as plain integers, so quoted '443' and '0x1bb' both give
      // 443.
      const std::string& t = n.Scalar();
      int64_t v = 0;
      auto r = ParseIntLiteral(t, &v);
      // ParseIntLiteral only guards the int64 range; quoted '3000000000' passes it but exceeds a
      // 32-bit int, so it is turned into a range error here.
      if (r == IntParse::kOk && (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()))
        r = IntParse::kRange;
      if (r != IntParse::kOk)
        return Errorf("cannot parse '%s' as int: strconv.ParseInt: parsing %q: %s", path, t,
                      std::string(r == IntParse::kRange ? "value out of range" : "invalid syntax"));
      out = static_cast<int>(v);
      return Ok();
    }
    default: return Unconvertible(path, "int", s.kind);
  }
}

Result<void> DecodeValue(const YAML::Node& n, const std::string& path, std::string& out) {
  Scalar s = Resolve(n);
  switch (s.kind) {
    case Kind::String: out = n.Scalar(); return Ok();
    case Kind::Int: out = std::to_string(s.i); return Ok();
    case Kind::Float: out = FormatFloat(s.f); return Ok();
    default: return Unconvertible(path, "string", s.kind);
  }
}

Result<void> DecodeValue(const YAML::Node& n, const std::string& path, std::vector<std::string>& out) {
  if (!n.IsSequence()) return Errorf("'%s' is not a slice", path);
  // Elements gather in a local list that replaces out only at the end, so a bad element leaves out
  // unchanged. The error names its position, such as "path[2]".
  std::vector<std::string> list;
  for (size_t i = 0; i < n.size(); ++i) {
    list.emplace_back();
    YAML::Node e = n[i];
    if (e.IsNull()) continue;  // a null element stays empty
    if (auto r = DecodeValue(e, Sprintf("%s[%d]", path, i), list.back()); !r) return r;
  }
  out = std::move(list);
  return Ok();
}

Result<void> DecodeValue(const YAML::Node& n, const std::string& path, std::map<std::string, std::string>& out) {
  if (!n.IsMap()) return Errorf("'%s' expected a map, got '%s'", path, internal::KindName(n));
  // Unlike the list overload, a bad entry does not stop the loop. Its message is noted, later
  // entries are still decoded, and good ones are stored in out even when an error is returned.
  std::vector<std::string> noted;
  for (auto it = n.begin(); it != n.end(); ++it) {
    // Keys go through the string decoder as well, so an unquoted key 1 becomes "1".
    std::string key;
    std::string entry = Sprintf("%s[%s]", path, it->first.IsScalar() ? it->first.Scalar() : std::string("?"));
    if (auto r = DecodeValue(it->first, entry, key); !r) {
      noted.push_back(r.error().Message());
      continue;
    }
    // Tested before decoding, so a null value gets its own message instead of the unconvertible
    // type one.
    if (it->second.IsNull()) {
      noted.push_back(Sprintf("filed %s invalid", entry));
      continue;
    }
    std::string value;
    if (auto r = DecodeValue(it->second, entry, value); !r) {
      noted.push_back(r.error().Message());
      continue;
    }
    out[key] = std::move(value);
  }
  if (!noted.empty()) return internal::Joined(noted);
  return Ok();
}

Result<void> DecodeValue(const YAML::Node& n, const std::string& path, DNSPrefer& out) {
  std::string text;
  if (auto r = DecodeValue(n, path, text); !r) return r;
  // An error can only come from the string decoding above; whatever ParseDNSPrefer makes of the
  // text is stored.
  out = constant::ParseDNSPrefer(text);
  return Ok();
}

Result<void> DecodeValue(const YAML::Node& n, const std::string& path, std::optional<std::string>& out) {
  std::string text;
  if (auto r = DecodeValue(n, path, text); !r) return r;
  // Even empty text gives the optional a value, which keeps it distinct from one never set.
  out = std::move(text);
  return Ok();
}

// The function-local static is built on first use, so it is ready whenever WithBasic asks for it,
// whatever the initialisation order of other statics.
const Fields<BasicOption>& BasicOptionFields() {
  static const Fields<BasicOption> f = {
      Member("tfo", &BasicOption::TFO),
      Member("mptcp", &BasicOption::MPTCP),
      Member("interface-name", &BasicOption::Interface),
      Member("routing-mark", &BasicOption::RoutingMark),
      Member("ip-version", &BasicOption::IPVersion),
      Member("dialer-proxy", &BasicOption::DialerProxy),
  };
  return f;
}

const Fields<ECHOptions>& ECHOptionsFields() {
  static const Fields<ECHOptions> f = {
      Member("enable", &ECHOptions::Enable),
      Member("config", &ECHOptions::Config),
      Member("query-server-name", &ECHOptions::QueryServerName),
  };
  return f;
}

const Fields<RealityOptions>& RealityOptionsFields() {
  static const Fields<RealityOptions> f = {
      Member("public-key", &RealityOptions::PublicKey, false),
      Member("short-id", &RealityOptions::ShortID),
      Member("support-x25519mlkem768", &RealityOptions::SupportX25519MLKEM768),
  };
  return f;
}

const Fields<RestlsOptions>& RestlsOptionsFields() {
  static const Fields<RestlsOptions> f = {
      Member("password", &RestlsOptions::Password),
      Member("version-hint", &RestlsOptions::VersionHint),
      Member("restls-script", &RestlsOptions::RestlsScript),
  };
  return f;
}

const Fields<ShadowTLSOptions>& ShadowTLSOptionsFields() {
  static const Fields<ShadowTLSOptions> f = {
      Member("password", &ShadowTLSOptions::Password),
      Member("version", &ShadowTLSOptions::Version),
  };
  return f;
}

const Fields<JLSOptions>& JLSOptionsFields() {
  static const Fields<JLSOptions> f = {
      Member("username", &JLSOptions::UserName, false),
      Member("password", &JLSOptions::Password, false),
  };
  return f;
}

namespace {

// Every record starts with the dial keys and its required name.
template <class R>
Fields<R> WithBasic(Fields<R> own) {
  Fields<R> f;
  // Reaches the shared members through R::basic, so the dial keys sit beside the record's own keys
  // instead of in a nested block. They come first in the table, followed by the record's own.
  Squash(f, &R::basic, BasicOptionFields());
  f.insert(f.end(), own.begin(), own.end());
  return f;
}

template <class R>
Result<R> DecodeWith(const YAML::Node& n, const Fields<R>& fields) {
  R r;
  // The empty path marks the top level. On an error the partly filled record is dropped and only
  // the error is returned.
  if (auto d = DecodeRecord(n, "", r, fields); !d) return d.error();
  return r;
}

}  // namespace

Result<DirectOption> DecodeDirectOption(const YAML::Node& n) {
  // Built once, on the first call, and reused afterwards; the other decoders below do the same.
  static const auto f = WithBasic<DirectOption>({Member("name", &DirectOption::Name, false)});
  return DecodeWith(n, f);
}

Result<DnsOption> DecodeDnsOption(const YAML::Node& n) {
  static const auto f = WithBasic<DnsOption>({Member("name", &DnsOption::Name, false)});
  return DecodeWith(n, f);
}

Result<RejectOption> DecodeRejectOption(const YAML::Node& n) {
  static const auto f = WithBasic<RejectOption>({Member("name", &RejectOption::Name, false)});
  return DecodeWith(n, f);
}

Result<RematchOption> DecodeRematchOption(const YAML::Node& n) {
  static const auto f = WithBasic<RematchOption>({
      Member("name", &RematchOption::Name, false),
      Member("target-rematch-name", &RematchOption::TargetRematchName),
      Member("target-sub-rule", &RematchOption::TargetSubRule),
  });
  return DecodeWith(n, f);
}

Result<HttpOption> DecodeHttpOption(const YAML::Node& n) {
  static const auto f = WithBasic<HttpOption>({
      Member("name", &HttpOption::Name, false),
      Member("server", &HttpOption::Server, false),
      Member("port", &HttpOption::Port, false),
      Member("username", &HttpOption::UserName),
      Member("password", &HttpOption::Password),
      Member("tls", &HttpOption::TLS),
      Member("sni", &HttpOption::SNI),
      Member("skip-cert-verify", &HttpOption::SkipCertVerify),
      Member("name-cert-verify", &HttpOption::NameCertVerify),
      Member("fingerprint", &HttpOption::Fingerprint),
      Member("certificate", &HttpOption::Certificate),
      Member("private-key", &HttpOption::PrivateKey),
      Member("headers", &HttpOption::Headers),
  });
  return DecodeWith(n, f);
}

Result<Socks5Option> DecodeSocks5Option(const YAML::Node& n) {
  static const auto f = WithBasic<Socks5Option>({
      Member("name", &Socks5Option::Name, false),
      Member("server", &Socks5Option::Server, false),
      Member("port", &Socks5Option::Port, false),
      Member("username", &Socks5Option::UserName),
      Member("password", &Socks5Option::Password),
      Member("tls", &Socks5Option::TLS),
      Member("udp", &Socks5Option::UDP),
      Member("skip-cert-verify", &Socks5Option::SkipCertVerify),
      Member("name-cert-verify", &Socks5Option::NameCertVerify),
      Member("fingerprint", &Socks5Option::Fingerprint),
      Member("certificate", &Socks5Option::Certificate),
      Member("private-key", &Socks5Option::PrivateKey),
  });
  return DecodeWith(n, f);
}

Result<SshOption> DecodeSshOption(const YAML::Node& n) {
  // The username is marked like the name, server and port here, while the HTTP and SOCKS5 tables
  // leave theirs optional. Password and private key are both optional, so this table does not
  // demand either.
  static const auto f = WithBasic<SshOption>({
      Member("name", &SshOption::Name, false),
      Member("server", &SshOption::Server, false),
      Member("port", &SshOption::Port, false),
      Member("username", &SshOption::UserName, false),
      Member("password", &SshOption::Password),
      Member("private-key", &SshOption::PrivateKey),
      Member("private-key-passphrase", &SshOption::PrivateKeyPassphrase),
      Member("host-key", &SshOption::HostKey),
      Member("host-key-algorithms", &SshOption::HostKeyAlgorithms),
  });
  return DecodeWith(n, f);
}

}  // namespace engine::adapter::outbound::option
