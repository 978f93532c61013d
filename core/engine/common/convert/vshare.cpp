// The vless and vmess readers: the URL form shared by both, the VMess JSON form, and the
// XHTTP extra options.

#include <array>
#include <charconv>
#include <cmath>

#include "core/engine/common/convert/internal.h"
#include "core/engine/common/convert/data.h"
#include "core/engine/log/log.h"


namespace engine::common::convert::internal {

namespace {

// Turns one vless or vmess line into a mapping of proxy settings and appends it to the caller's
// list. The URL form of both goes through ParseLink and handleVShareLink, after which each reader
// adds its own keys; a vmess body that decodes as Base64 goes through ReadJSON and ReadVmessJSON
// instead. The network name, once normalized, decides which options block is built, and for xhttp
// the JSON "extra" object is merged in by parseXHTTPExtra. A line that cannot be used adds
// nothing. The name counter is shared by the lines of one conversion, so the order of lines
// affects the names.
bool NonEmptyText(const Value* v) { return v && v->IsText() && !v->AsText().empty(); }
// Takes a null pointer as "no", so the result of Find can be passed straight in. Numbers from
// ReadJSON arrive as reals; the integer kinds cover values made elsewhere.
bool IsNumber(const Value* v) { return v && (v->IsFloat() || v->IsInt() || v->IsUint()); }
bool NonEmptyMap(const Value* v) { return v && v->IsMap() && !v->AsMap().empty(); }

// The number truncated toward zero; values beyond 64 bits saturate.
int64_t IntegerPart(const Value& v) {
  if (v.IsInt()) return v.AsInt();
  // The comparison must come before the cast, since a larger unsigned value would turn negative.
  if (v.IsUint()) return v.AsUint() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v.AsUint());
  double d = std::trunc(v.AsFloat());
  if (std::isnan(d)) return 0;
  // The bound is 2^63, because INT64_MAX itself has no exact real. Casting a real outside the
  // range is undefined, so these tests must precede the cast: 1e19 gives INT64_MAX, 2.9 gives 2
  // and -2.9 gives -2.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// The %q quoting of a text in an error message, for the characters a query value can hold.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Control bytes are written as two hex digits, a tab as \x09; bytes from 0x80 up pass
      // unchanged.
      out += Sprintf("\\x%02x", static_cast<int>(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// strconv.Atoi on a 64-bit machine, with its error texts.
Result<int64_t> AtoiGo(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // An empty text or a lone sign is a syntax error. With each character known to be a digit,
  // from_chars reads to the end, and its one remaining failure is overflow.
  bool syntax = digits.empty();
  for (char c : digits) syntax |= !(c >= '0' && c <= '9');
  if (syntax) return Errorf("strconv.Atoi: parsing %s: invalid syntax", Quote(s));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  (void)p;
  // The negative side reaches one further: "-9223372036854775808" is accepted, while the same
  // digits without the sign are out of range.
  if (ec != std::errc() || v > static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0)) {
    return Errorf("strconv.Atoi: parsing %s: value out of range", Quote(s));
  }
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// On failure *out keeps its old value and the error text is lost, for callers that simply ignore a
// bad number.
bool DecimalInteger(std::string_view s, int64_t* out) {
  auto r = AtoiGo(s);
  if (!r) return false;
  *out = *r;
  return true;
}

// The line without the user information, so the warning shows no credential.
std::string WithoutUserInfo(std::string_view line) {
  auto sep = line.find("://");
  if (sep == std::string_view::npos) return std::string(line);
  std::string_view rest = line.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(line);
  return std::string(line.substr(0, sep + 3)) + std::string(rest.substr(at + 1));
}

// Fills m with the keys common to both protocols. An Error that tests false means success; on
// failure m is partly filled and the caller must drop it. The name is taken before the checks, so
// a refused line still uses up its name, and the next link of that name gets "-01".
Error handleVShareLink(NameCounter& names, const Link& link, const char* type, Map& m) {
  m.Set("name", uniqueName(names, link.fragment));
  std::string host = link.Hostname(), port = link.Port();
  if (host.empty()) return NewError("url.Hostname() is empty");
  if (port.empty()) return NewError("url.Port() is empty");
  m.Set("type", type);
  m.Set("server", host);
  // The port stays a text here, without a range check.
  m.Set("port", port);
  m.Set("uuid", link.user);
  m.Set("udp", true);

  std::string security = Lower(link.Get("security"));
  // The suffix test lets both "tls" and "xtls" through. For other values the "tls" key is left out
  // and not set to false.
  if (security.ends_with("tls") || security == "reality") {
    m.Set("tls", true);
    std::string fp = link.Get("fp");
    // Two keys are easily confused: "fp" fills "client-fingerprint", with "chrome" as the default,
    // while "pcs" fills "fingerprint".
    m.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
    if (auto alpn = link.Get("alpn"); !alpn.empty()) m.Set("alpn", SplitComma(alpn));
    if (auto pcs = link.Get("pcs"); !pcs.empty()) m.Set("fingerprint", pcs);
  }
  if (auto sni = link.Get("sni"); !sni.empty()) m.Set("servername", sni);
  // The public key alone decides whether reality-opts exists, whatever "security" says. The
  // short-id is written even when empty.
  if (auto pbk = link.Get("pbk"); !pbk.empty()) {
    Map reality{{"public-key", pbk}, {"short-id", link.Get("sid")}};
    // A word that is neither true nor false leaves the key unset; QueryBool alone would read it as
    // false.
    if (auto mlkem = link.Get("support-x25519mlkem768"); IsBoolWord(mlkem)) {
      reality.Set("support-x25519mlkem768", QueryBool(mlkem));
    }
    m.Set("reality-opts", std::move(reality));
  }
  std::string encoding = link.Get("packetEncoding");
  // Three outcomes: "packet" sets packet-addr, "none" sets neither key, and everything else,
  // including a missing parameter, sets xudp.
  if (encoding == "packet") {
    m.Set("packet-addr", true);
  } else if (encoding != "none") {
    m.Set("xudp", true);
  }

  std::string network = Lower(link.Get("type"));
  if (network.empty()) network = "tcp";
  std::string header_type = Lower(link.Get("headerType"));
  // TCP with an HTTP header becomes "http", and a plain "http" becomes "h2". The two tests must
  // stay one if/else chain, or the "http" just assigned would be turned into "h2". The branches
  // below test the new name.
  if (network == "tcp" && header_type == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  m.Set("network", network);

  if (network == "http") {
    std::string path = link.Get("path"), method = link.Get("method"), h = link.Get("host");
    Map opts;
    // http-opts takes lists for path and Host, while h2-opts takes a single text for path. The
    // headers key is present even without a host, as an empty map.
    opts.Set("path", List{Value(path.empty() ? std::string("/") : path)});
    if (!method.empty()) opts.Set("method", method);
    opts.Set("headers", h.empty() ? Map{} : Map{{"Host", List{Value(h)}}});
    m.Set("http-opts", std::move(opts));
  } else if (network == "h2") {
    std::string path = link.Get("path"), h = link.Get("host");
    Map opts{{"path", path.empty() ? std::string("/") : path}};
    if (!h.empty()) opts.Set("host", List{Value(h)});
    m.Set("h2-opts", std::move(opts));
  } else if (network == "grpc") {
    m.Set("grpc-opts", Map{{"grpc-service-name", link.Get("serviceName")}});
  } else if (network == "ws" || network == "httpupgrade") {
    // Path and Host are written even when empty. The User-Agent is picked at random, so the same
    // link can give different output on two runs.
    Map opts{{"path", link.Get("path")},
             {"headers", Map{{"User-Agent", RandomUserAgent()}, {"Host", link.Get("host")}}}};
    if (auto ed = link.Get("ed"); !ed.empty()) {
      auto n = AtoiGo(ed);
      // A bad "ed" refuses the whole link, for httpupgrade too, although there the number is only
      // checked and its value is not stored. The VMess JSON form ignores a bad one instead.
      if (!n) return Errorf("bad WebSocket max early data size: %v", n.error().Message());
      if (network == "ws") {
        opts.Set("max-early-data", *n);
        opts.Set("early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        opts.Set("v2ray-http-upgrade-fast-open", true);
      }
    }
    // Must follow the "ed" step, so that a header name given in the link replaces the default set
    // there.
    if (auto eh = link.Get("eh"); !eh.empty()) opts.Set("early-data-header-name", eh);
    m.Set("ws-opts", std::move(opts));
  } else if (network == "xhttp") {
    Map opts;
    for (const char* key : {"path", "host", "mode"}) {
      if (auto v = link.Get(key); !v.empty()) opts.Set(key, v);
    }
    if (auto extra = link.Get("extra"); !extra.empty()) {
      // An "extra" that is not exactly one JSON object is skipped, and the link keeps the options
      // set so far.
      if (auto v = ReadJSON(extra, true); v && v->IsMap()) parseXHTTPExtra(v->AsMap(), opts);
    }
    m.Set("xhttp-opts", std::move(opts));
  }
  return Error();
}

// A path with an optional query and fragment, as a WebSocket path of a VMess body is given.
struct PathRef {
  // The raw parts keep their escapes and leave out the "?" and "#", so that a path can be put
  // together again from them.
  std::string raw_path, raw_query, raw_fragment;
  bool has_fragment = false;
  Query query;
};

// "/ws?ed=2048#x" gives path "/ws", query "ed=2048" and fragment "x". A control byte, or a bad
// escape in path or fragment, refuses the text; a bad escape in the query costs only its own pair.
std::optional<PathRef> ParsePathRef(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  PathRef p;
  if (auto h = text.find('#'); h != std::string_view::npos) {
    p.raw_fragment = std::string(text.substr(h + 1));
    p.has_fragment = true;
    if (!Unescape(p.raw_fragment, false)) return std::nullopt;
    text = text.substr(0, h);
  }
  if (auto q = text.find('?'); q != std::string_view::npos) {
    p.raw_query = std::string(text.substr(q + 1));
    text = text.substr(0, q);
  }
  if (!Unescape(text, false)) return std::nullopt;
  p.raw_path = std::string(text);
  p.query = ParseQuery(p.raw_query);
  return p;
}

// A body without a text "ps" is dropped before a name is counted. Server, port and uuid are copied
// as the body gives them, so a port may be a text or a real, and a missing one is an empty Value
// under its key.
void ReadVmessJSON(const Map& o, NameCounter& names, std::vector<Map>& out) {
  const Value* ps = o.Find("ps");
  if (!ps || !ps->IsText()) return;
  auto field = [&](const char* key) { const Value* v = o.Find(key); return v ? *v : Value(); };
  Map m;
  m.Set("name", uniqueName(names, ps->AsText()));
  m.Set("type", "vmess");
  m.Set("server", field("add"));
  m.Set("port", field("port"));
  m.Set("uuid", field("id"));
  // The integer 0 stands in only when "aid" is absent; a null or a text is passed on as it is.
  m.Set("alterId", o.Contains("aid") ? field("aid") : Value(int64_t{0}));
  m.Set("udp", true);
  m.Set("xudp", true);
  // A starting value, which the "tls" step further down may turn to true.
  m.Set("tls", false);
  m.Set("skip-cert-verify", false);
  const Value* scy = o.Find("scy");
  m.Set("cipher", NonEmptyText(scy) ? scy->AsText() : std::string("auto"));
  if (const Value* sni = o.Find("sni"); NonEmptyText(sni)) m.Set("servername", sni->AsText());

  std::string network;
  if (const Value* net = o.Find("net"); net && net->IsText()) {
    network = Lower(net->AsText());
    const Value* t = o.Find("type");
    // Here a type of "http" wins whatever "net" says, where the URL form also asks for tcp. The
    // comparison is case-sensitive, unlike that of "net". Without a text "net" there is no network
    // key and no options block.
    if (t && t->IsText() && t->AsText() == "http") {
      network = "http";
    } else if (network == "http") {
      network = "h2";
    }
    m.Set("network", network);
  }
  if (const Value* tls = o.Find("tls"); tls && tls->IsText()) {
    if (Lower(tls->AsText()).ends_with("tls")) m.Set("tls", true);
    // Depends on "tls" being a text, not on its value, so alpn can be set while tls stays false.
    if (const Value* alpn = o.Find("alpn"); alpn && alpn->IsText()) m.Set("alpn", SplitComma(alpn->AsText()));
  }

  const Value* path = o.Find("path");
  const Value* host = o.Find("host");
  if (network == "h2") {
    Map opts{{"path", NonEmptyText(path) ? path->AsText() : std::string("/")}};
    if (NonEmptyText(host)) opts.Set("host", List{*host});
    m.Set("h2-opts", std::move(opts));
  } else if (network == "ws" || network == "httpupgrade") {
    Map headers;
    if (NonEmptyText(host)) headers.Set("Host", host->AsText());
    Map opts{{"path", "/"}, {"headers", std::move(headers)}};
    if (NonEmptyText(path)) {
      std::string p = path->AsText();
      // For ws, "/ws?ed=2048&b=2&a=1" gives max-early-data 2048 and the path "/ws?a=1&b=2": "ed"
      // is taken out and the rest is sorted by EncodeQuery. The path is rebuilt only when "ed" is
      // a valid integer; otherwise, or when the text is refused, it stays exactly as given.
      if (auto ref = ParsePathRef(p)) {
        int64_t ed = 0;
        if (auto e = QueryGet(ref->query, "ed"); !e.empty() && DecimalInteger(e, &ed)) {
          if (network == "ws") {
            opts.Set("max-early-data", ed);
            opts.Set("early-data-header-name", "Sec-WebSocket-Protocol");
          } else {
            opts.Set("v2ray-http-upgrade-fast-open", true);
          }
          Query rest;
          for (auto& kv : ref->query) {
            if (kv.first != "ed") rest.push_back(kv);
          }
          std::string q = EncodeQuery(rest);
          p = ref->raw_path;
          if (!q.empty()) p += "?" + q;
          if (ref->has_fragment && !ref->raw_fragment.empty()) p += "#" + ref->raw_fragment;
        }
        // Runs after the "ed" step so that it replaces the default header name. Unlike "ed", "eh"
        // also stays in the path.
        if (auto eh = QueryGet(ref->query, "eh"); !eh.empty()) opts.Set("early-data-header-name", eh);
      }
      opts.Set("path", p);
    }
    m.Set("ws-opts", std::move(opts));
  } else if (network == "grpc") {
    m.Set("grpc-opts", Map{{"grpc-service-name", field("path")}});
  } else if (network == "http") {
    Map opts{{"path", List{NonEmptyText(path) ? *path : Value("/")}}};
    opts.Set("headers", NonEmptyText(host) ? Map{{"Host", List{*host}}} : Map{});
    m.Set("http-opts", std::move(opts));
  }
  out.push_back(std::move(m));
}

}  // namespace

// The limits in the table come out as texts, so a number and a written range share one form: 16
// becomes "16" and "16-32" is kept. Unknown keys and other types are skipped, so a non-empty input
// can give an empty result, which callers test before using it.
Map parseXmux(const Map& xmux) {
  Map out;
  static constexpr std::pair<const char*, const char*> kTextOrNumber[] = {
      {"maxConnections", "max-connections"},   {"maxConcurrency", "max-concurrency"},
      {"cMaxReuseTimes", "c-max-reuse-times"}, {"hMaxRequestTimes", "h-max-request-times"},
      {"hMaxReusableSecs", "h-max-reusable-secs"},
  };
  for (auto [from, to] : kTextOrNumber) {
    const Value* v = xmux.Find(from);
    if (IsNumber(v)) {
      out.Set(to, std::to_string(IntegerPart(*v)));
    } else if (NonEmptyText(v)) {
      out.Set(to, v->AsText());
    }
  }
  // The exception to the text rule: it stays an integer, and a text is ignored.
  if (const Value* v = xmux.Find("hKeepAlivePeriod"); IsNumber(v)) out.Set("h-keep-alive-period", IntegerPart(*v));
  return out;
}

namespace {

// Keys are written only for values of the expected type, so an empty result means there was
// nothing usable and the caller leaves the block out.
Map DownloadSettings(const Map& d) {
  Map out;
  if (const Value* v = d.Find("address"); NonEmptyText(v)) out.Set("server", v->AsText());
  if (const Value* v = d.Find("port"); IsNumber(v)) out.Set("port", IntegerPart(*v));
  std::string security;
  if (const Value* v = d.Find("security"); v && v->IsText()) security = Lower(v->AsText());
  // An exact match, unlike the suffix test for links, so "xtls" does not count here. The
  // tlsSettings are read for reality as well.
  if (security == "tls" || security == "reality") {
    out.Set("tls", true);
    if (const Value* t = d.Find("tlsSettings"); t && t->IsMap()) {
      const Map& tls = t->AsMap();
      if (const Value* v = tls.Find("serverName"); NonEmptyText(v)) out.Set("servername", v->AsText());
      if (const Value* v = tls.Find("fingerprint"); NonEmptyText(v)) out.Set("client-fingerprint", v->AsText());
      if (const Value* v = tls.Find("alpn"); v && v->IsList()) {
        List texts;
        // Entries that are not texts are skipped, and alpn is left out when none remain.
        for (const auto& e : v->AsList()) {
          if (e.IsText()) texts.push_back(e);
        }
        if (!texts.empty()) out.Set("alpn", std::move(texts));
      }
      if (const Value* v = tls.Find("allowInsecure"); v && v->IsBool() && v->AsBool()) out.Set("skip-cert-verify", true);
    }
  }
  if (security == "reality") {
    if (const Value* r = d.Find("realitySettings"); r && r->IsMap()) {
      Map reality;
      if (const Value* v = r->AsMap().Find("publicKey"); NonEmptyText(v)) reality.Set("public-key", v->AsText());
      if (const Value* v = r->AsMap().Find("shortId"); NonEmptyText(v)) reality.Set("short-id", v->AsText());
      if (!reality.empty()) out.Set("reality-opts", std::move(reality));
    }
  }
  if (const Value* x = d.Find("xhttpSettings"); x && x->IsMap()) {
    const Map& xs = x->AsMap();
    if (const Value* v = xs.Find("path"); NonEmptyText(v)) out.Set("path", v->AsText());
    if (const Value* v = xs.Find("host"); NonEmptyText(v)) out.Set("host", v->AsText());
    if (const Value* v = xs.Find("headers"); NonEmptyMap(v)) out.Set("headers", *v);
    if (const Value* e = xs.Find("extra"); e && e->IsMap()) {
      if (const Value* xm = e->AsMap().Find("xmux"); NonEmptyMap(xm)) {
        // The second check is needed because a non-empty xmux may hold no key that parseXmux
        // knows.
        Map reuse = parseXmux(xm->AsMap());
        if (!reuse.empty()) out.Set("reuse-settings", std::move(reuse));
      }
    }
  }
  return out;
}

}  // namespace

// Values of an unexpected type are skipped one by one, so one bad field does not cost the others.
void parseXHTTPExtra(const Map& extra, Map& opts) {
  if (const Value* v = extra.Find("headers"); NonEmptyMap(v)) opts.Set("headers", *v);
  // This flag is written only when true, while the next one passes an explicit false on too.
  if (const Value* v = extra.Find("noGRPCHeader"); v && v->IsBool() && v->AsBool()) opts.Set("no-grpc-header", true);
  if (const Value* v = extra.Find("xPaddingObfsMode"); v && v->IsBool()) opts.Set("x-padding-obfs-mode", v->AsBool());
  static constexpr std::pair<const char*, const char*> kTexts[] = {
      {"xPaddingBytes", "x-padding-bytes"},         {"xPaddingKey", "x-padding-key"},
      {"xPaddingHeader", "x-padding-header"},       {"xPaddingPlacement", "x-padding-placement"},
      {"xPaddingMethod", "x-padding-method"},       {"uplinkHTTPMethod", "uplink-http-method"},
      {"sessionIDTable", "session-table"},          {"seqPlacement", "seq-placement"},
      {"seqKey", "seq-key"},                        {"uplinkDataPlacement", "uplink-data-placement"},
      {"uplinkDataKey", "uplink-data-key"},
  };
  for (auto [from, to] : kTexts) {
    if (const Value* v = extra.Find(from); NonEmptyText(v)) opts.Set(to, v->AsText());
  }
  static constexpr std::array<std::array<const char*, 3>, 2> kTextPairs = {{
      {"sessionIDPlacement", "sessionPlacement", "session-placement"},
      {"sessionIDKey", "sessionKey", "session-key"},
  }};
  // The second name is asked only when the first is absent, empty or not a text, so the first wins
  // when both are given.
  for (const auto& [first, second, to] : kTextPairs) {
    const Value* v = extra.Find(first);
    if (!NonEmptyText(v)) v = extra.Find(second);
    if (NonEmptyText(v)) opts.Set(to, v->AsText());
  }
  // v stays in scope for the else branch, which turns a number into text, 32 into "32". The sizes
  // and intervals in the next table stay integers, and texts are ignored for them.
  if (const Value* v = extra.Find("sessionIDLength"); NonEmptyText(v)) {
    opts.Set("session-length", v->AsText());
  } else if (IsNumber(v)) {
    opts.Set("session-length", std::to_string(IntegerPart(*v)));
  }
  static constexpr std::pair<const char*, const char*> kNumbers[] = {
      {"uplinkChunkSize", "uplink-chunk-size"},
      {"scMaxEachPostBytes", "sc-max-each-post-bytes"},
      {"scMinPostsIntervalMs", "sc-min-posts-interval-ms"},
  };
  for (auto [from, to] : kNumbers) {
    if (const Value* v = extra.Find(from); IsNumber(v)) opts.Set(to, IntegerPart(*v));
  }
  if (const Value* v = extra.Find("xmux"); NonEmptyMap(v)) {
    Map reuse = parseXmux(v->AsMap());
    if (!reuse.empty()) opts.Set("reuse-settings", std::move(reuse));
  }
  if (const Value* v = extra.Find("downloadSettings"); v && v->IsMap()) {
    Map download = DownloadSettings(v->AsMap());
    if (!download.empty()) opts.Set("download-settings", std::move(download));
  }
}

// A line that ParseLink refuses is dropped without a word, while one lacking a host or port is
// logged. The flow is lower-cased, but the encryption value keeps its case.
void ReadVless(std::string_view line, NameCounter& names, std::vector<Map>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  // A Base64 host carries host and port in one piece; a plain one has ":", which no alphabet has.
  if (auto decoded = tryDecodeBase64(l->host_port)) l->host_port = std::move(*decoded);
  Map m;
  if (auto err = handleVShareLink(names, *l, "vless", m)) {
    log::Warnln("error:%s line:%s", err.Message(), WithoutUserInfo(line));
    return;
  }
  if (auto flow = l->Get("flow"); !flow.empty()) m.Set("flow", Lower(flow));
  if (auto enc = l->Get("encryption"); !enc.empty()) m.Set("encryption", enc);
  out.push_back(std::move(m));
}

void ReadVmess(std::string_view line, NameCounter& names, std::vector<Map>& out) {
  // The line must contain "://". Without it find returns npos, and npos + 3 wraps around to 2,
  // cutting at the wrong place.
  std::string_view body = line.substr(line.find("://") + 3);
  // Decoding decides the form: a URL with user information has an "@", which the alphabet lacks,
  // so it falls through to ParseLink. Once the body decodes there is no way back; if it holds no
  // JSON object, the line is dropped without a warning. Bytes after the JSON value are tolerated.
  if (auto decoded = tryDecodeBase64(body)) {
    auto v = ReadJSON(*decoded, false);
    if (v && v->IsMap()) ReadVmessJSON(v->AsMap(), names, out);
    return;
  }
  auto l = ParseLink(line);
  if (!l) return;
  Map m;
  if (auto err = handleVShareLink(names, *l, "vmess", m)) {
    log::Warnln("error:%s line:%s", err.Message(), WithoutUserInfo(line));
    return;
  }
  // The URL form does not read an alterId, so it is fixed at 0; the cipher comes from
  // "encryption", or is "auto" when that is empty.
  m.Set("alterId", int64_t{0});
  std::string enc = l->Get("encryption");
  m.Set("cipher", enc.empty() ? std::string("auto") : enc);
  out.push_back(std::move(m));
}

}  // namespace engine::common::convert::internal
