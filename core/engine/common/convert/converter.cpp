// ConvertsV2Ray: the line loop, the scheme table and the readers of every scheme but vless
// and vmess (vshare.cpp).

#include <charconv>
#include <algorithm>
#include <chrono>

#include "core/engine/common/convert/convert.h"
#include "core/engine/common/convert/data.h"
#include "core/engine/common/convert/internal.h"
#include "core/engine/transport/shadowsocks/method/method.h"

namespace engine::common::convert {

namespace internal {

namespace {

using Reader = void (*)(std::string_view scheme, std::string_view line, NameCounter& names, std::vector<Map>& out);

// Leaves the key out when the text is empty, so the mapping can tell an absent option from a given
// one.
void SetIfNotEmpty(Map& m, const char* key, const std::string& v) {
  if (!v.empty()) m.Set(key, v);
}

// Splits at the first colon and keeps later ones in the second part: "a:b:c" gives "a" and "b:c".
// Without a colon the whole text is the first part and found becomes false.
std::pair<std::string, std::string> CutColon(std::string_view s, bool* found) {
  auto c = s.find(':');
  *found = c != std::string_view::npos;
  if (!*found) return {std::string(s), ""};
  return {std::string(s.substr(0, c)), std::string(s.substr(c + 1))};
}

// Tries to build the method and throws it away; whether that works tells ReadSS if it decoded the
// user text in a usable way.
bool ShadowsocksAccepts(const std::string& cipher, const std::string& password) {
  auto m = transport::shadowsocks::method::CreateMethod(cipher, password,
                                                        [] { return std::chrono::system_clock::now(); });
  return m.has_value();
}

void ReadSS(std::string_view, std::string_view line, NameCounter& names, std::vector<Map>& out) {
  auto parsed = ParseLink(line);
  if (!parsed) return;
  // The name comes from the outer link, because a decoded inner link may replace that link below.
  // It is drawn even when a later step drops the line.
  std::string name = uniqueName(names, parsed->fragment);
  Link link = std::move(*parsed);
  if (link.Port().empty()) {
    // method:password@host:port as one Base64 text in the host position.
    auto decoded = DecodeForm(false, false, link.Hostname());
    if (!decoded) return;
    auto inner = ParseLink("ss://" + *decoded);
    if (!inner) return;
    // From here on the decoded text supplies everything, the query included, so options on the
    // outer link are not looked at.
    link = std::move(*inner);
  }
  std::string cipher, password;
  // A separate password means that cipher and password stand in the link as they are; otherwise
  // the user part holds both as Base64.
  if (link.has_password) {
    cipher = link.user;
    password = link.password;
  } else {
    auto dc = DecodeForm(true, false, link.user);
    std::string text = dc ? *dc : DecodePrefix(link.user, false, true);
    bool found = false;
    std::tie(cipher, password) = CutColon(text, &found);
    if (!found) return;
    // When no method can be built from the first pair, the user text is decoded a second way and
    // that pair is used instead.
    if (!ShadowsocksAccepts(cipher, password)) {
      std::tie(cipher, password) = CutColon(DecodePrefix(link.user, false, false), &found);
    }
  }
  Map m;
  m.Set("name", name);
  m.Set("type", "ss");
  m.Set("server", link.Hostname());
  m.Set("port", link.Port());
  m.Set("cipher", cipher);
  m.Set("password", password);
  m.Set("udp", true);
  if (link.Get("udp-over-tcp") == "true" || link.Get("uot") == "1") m.Set("udp-over-tcp", true);
  std::string plugin = link.Get("plugin");
  if (plugin.find(';') != std::string::npos) {
    // Giving the plugin name a key and turning semicolons into ampersands lets the query parser
    // split the options: "obfs-local;obfs=http;obfs-host=a.example" becomes
    // "pluginName=obfs-local&obfs=http&obfs-host=a.example", which yields mode "http" and host
    // "a.example". A plugin value without a semicolon sets nothing.
    std::string text = "pluginName=" + plugin;
    std::replace(text.begin(), text.end(), ';', '&');
    Query q = ParseQuery(text);
    std::string plugin_name = QueryGet(q, "pluginName");
    if (plugin_name.find("obfs") != std::string::npos) {
      m.Set("plugin", "obfs");
      m.Set("plugin-opts", Map{{"mode", QueryGet(q, "obfs")}, {"host", QueryGet(q, "obfs-host")}});
    } else if (plugin_name.find("v2ray-plugin") != std::string::npos) {
      std::string mode = QueryGet(q, "mode"), host = QueryGet(q, "host");
      // The names used by the obfs plugin serve as a second source for mode and host.
      if (mode.empty()) mode = QueryGet(q, "obfs");
      if (host.empty()) host = QueryGet(q, "obfs-host");
      m.Set("plugin", "v2ray-plugin");
      m.Set("plugin-opts", Map{{"mode", mode},
                               {"host", host},
                               {"path", QueryGet(q, "path")},
                               {"tls", plugin.find("tls") != std::string::npos}});
    }
  }
  out.push_back(std::move(m));
}

// Reads a link whose whole body is Base64 over "server:port:protocol:cipher:obfs:password/?query",
// where the password and the text parameters are Base64 once more.
void ReadSSR(std::string_view, std::string_view line, NameCounter& names, std::vector<Map>& out) {
  // ConvertsV2Ray has already found "://" in the line, so adding 3 lands just behind it.
  auto decoded = TryDecodeBase64(line.substr(line.find("://") + 3));
  if (!decoded) return;
  std::string_view text = *decoded;
  auto qpos = text.find("/?");
  if (qpos == std::string_view::npos) return;
  std::vector<std::string_view> pieces;
  std::string_view before = text.substr(0, qpos);
  // For the last piece find gives npos, and substr(0, npos) takes all that is left before the loop
  // ends.
  while (true) {
    auto c = before.find(':');
    pieces.push_back(before.substr(0, c));
    if (c == std::string_view::npos) break;
    before = before.substr(c + 1);
  }
  // The fields are known by position alone, so any other count drops the line; a server with
  // colons of its own, such as an IPv6 address, gives too many.
  if (pieces.size() != 6) return;
  std::string password = DecodeUrlSafeField(urlSafe(pieces[5]));
  bool ok = true;
  // The text goes through urlSafe before parsing because query rules commonly read a plus sign as
  // a space, which would spoil Base64 values.
  Query q = ParseQuery(urlSafe(text.substr(qpos + 2)), &ok);
  if (!ok) return;
  std::string name = uniqueName(names, DecodeUrlSafeField(QueryGet(q, "remarks")));
  std::string obfs_param = DecodeUrlSafeField(QueryGet(q, "obfsparam"));
  std::string proto_param = DecodeUrlSafeField(QueryGet(q, "protoparam"));
  Map m;
  m.Set("name", name);
  m.Set("type", "ssr");
  m.Set("server", std::string(pieces[0]));
  m.Set("port", std::string(pieces[1]));
  m.Set("protocol", std::string(pieces[2]));
  m.Set("cipher", std::string(pieces[3]));
  m.Set("obfs", std::string(pieces[4]));
  m.Set("password", password);
  m.Set("udp", true);
  SetIfNotEmpty(m, "obfs-param", obfs_param);
  SetIfNotEmpty(m, "protocol-param", proto_param);
  out.push_back(std::move(m));
}

void ReadTuic(std::string_view, std::string_view line, NameCounter& names, std::vector<Map>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  Map m;
  m.Set("name", uniqueName(names, l->fragment));
  m.Set("type", "tuic");
  m.Set("server", l->Hostname());
  m.Set("port", l->Port());
  m.Set("udp", true);
  // "user:password" gives a uuid and a password, while a user alone is a token; the two forms
  // write different keys.
  if (l->has_password) {
    m.Set("uuid", l->user);
    m.Set("password", l->password);
  } else {
    m.Set("token", l->user);
  }
  SetIfNotEmpty(m, "congestion-controller", l->Get("congestion_control"));
  if (auto alpn = l->Get("alpn"); !alpn.empty()) m.Set("alpn", SplitComma(alpn));
  SetIfNotEmpty(m, "sni", l->Get("sni"));
  if (l->Get("disable_sni") == "1") m.Set("disable-sni", true);
  SetIfNotEmpty(m, "udp-relay-mode", l->Get("udp_relay_mode"));
  out.push_back(std::move(m));
}

void ReadTrojan(std::string_view, std::string_view line, NameCounter& names, std::vector<Map>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  Map m;
  m.Set("name", uniqueName(names, l->fragment));
  m.Set("type", "trojan");
  m.Set("server", l->Hostname());
  m.Set("port", l->Port());
  // The secret stands in the user position of the link, so there is no user name to write.
  m.Set("password", l->user);
  m.Set("udp", true);
  m.Set("skip-cert-verify", QueryBool(l->Get("allowInsecure")));
  SetIfNotEmpty(m, "sni", l->Get("sni"));
  if (auto alpn = l->Get("alpn"); !alpn.empty()) m.Set("alpn", SplitComma(alpn));
  // The network is stored in lower case whatever it is, but just "ws" and "grpc" bring options
  // with them.
  if (std::string network = Lower(l->Get("type")); !network.empty()) {
    m.Set("network", network);
    if (network == "ws") {
      m.Set("ws-opts", Map{{"path", l->Get("path")}, {"headers", Map{{"User-Agent", RandomUserAgent()}}}});
    } else if (network == "grpc") {
      m.Set("grpc-opts", Map{{"grpc-service-name", l->Get("serviceName")}});
    }
  }
  std::string fp = l->Get("fp");
  // Two similar keys with different sources: client-fingerprint comes from "fp" and defaults to
  // "chrome", while fingerprint comes from "pcs" and is left out when empty.
  m.Set("client-fingerprint", fp.empty() ? std::string("chrome") : fp);
  SetIfNotEmpty(m, "fingerprint", l->Get("pcs"));
  out.push_back(std::move(m));
}

void ReadAnyTLS(std::string_view, std::string_view line, NameCounter& names, std::vector<Map>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  // A link without a password uses its user text for both: "u@host:1" gives username "u" and
  // password "u".
  std::string password = l->has_password ? l->password : l->user;
  std::string host = l->Hostname(), port = l->Port();
  // Tested before uniqueName, so a link dropped here uses up no name.
  if (host.empty() || port.empty()) return;
  std::string base = l->fragment.empty() ? host + ":" + port : l->fragment;
  Map m;
  m.Set("name", uniqueName(names, base));
  m.Set("type", "anytls");
  m.Set("server", host);
  m.Set("port", port);
  m.Set("username", l->user);
  m.Set("password", password);
  m.Set("sni", l->Get("sni"));
  m.Set("fingerprint", l->Get("hpkp"));
  m.Set("skip-cert-verify", l->Get("insecure") == "1");
  m.Set("udp", true);
  out.push_back(std::move(m));
}

// A decimal integer as strconv.Atoi reads one: an optional sign, then digits.
std::optional<int64_t> Atoi(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "80a" stops at the "a" and is refused. A number too large for
  // int64_t sets ec and is refused as well.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Makes one mapping for each pair of port and protocol. With the fragment "p", ports "80" and
// "90-99" and protocols "TCP" and "UDP" give "p:80/TCP" with port 80 and "p:90-99/UDP" with a port
// range.
void ReadMieru(std::string_view, std::string_view line, NameCounter& names, std::vector<Map>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  std::string host = l->Hostname();
  if (host.empty()) return;
  std::string base = l->fragment;
  if (base.empty()) base = l->Get("profile");
  if (base.empty()) base = host;
  std::string multiplexing = l->Get("multiplexing"), handshake = l->Get("handshake-mode"),
              pattern = l->Get("traffic-pattern");
  auto ports = QueryAll(l->query, "port");
  auto protocols = QueryAll(l->query, "protocol");
  // Ports and protocols belong together by index, so unequal counts drop the whole link.
  if (ports.empty() || ports.size() != protocols.size()) return;
  for (size_t i = 0; i < ports.size(); ++i) {
    std::string name = uniqueName(names, base + ":" + ports[i] + "/" + protocols[i]);
    Map m;
    m.Set("name", name);
    m.Set("type", "mieru");
    m.Set("server", host);
    m.Set("transport", protocols[i]);
    m.Set("udp", true);
    m.Set("username", l->user);
    m.Set("password", l->password);
    if (ports[i].find('-') != std::string::npos) {
      m.Set("port-range", ports[i]);
    } else if (auto p = Atoi(ports[i])) {
      m.Set("port", *p);
    } else {
      // Just this pair is left out; mappings already made and the pairs still to come are kept.
      continue;
    }
    SetIfNotEmpty(m, "multiplexing", multiplexing);
    SetIfNotEmpty(m, "handshake-mode", handshake);
    SetIfNotEmpty(m, "traffic-pattern", pattern);
    out.push_back(std::move(m));
  }
}

void ReadHttpSocks(std::string_view scheme, std::string_view line, NameCounter& names, std::vector<Map>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  std::string host = l->Hostname(), port = l->Port();
  if (host.empty() || port.empty()) return;
  std::string name = uniqueName(names, l->fragment.empty() ? host + ":" + port : l->fragment);
  std::string username, password;
  if (!l->raw_userinfo.empty()) {
    // Base64 is tried first and the raw text is the fallback: "dTpw" decodes to "u:p", whereas a
    // plain "u:p" cannot be Base64 because of its colon.
    auto decoded = tryDecodeBase64(l->raw_userinfo);
    std::string text = decoded ? *decoded : l->raw_userinfo;
    auto c = text.find(':');
    // Exactly one colon is required. With none or several, both fields stay empty and the mapping
    // is still written.
    if (c != std::string::npos && text.find(':', c + 1) == std::string::npos) {
      username = text.substr(0, c);
      password = text.substr(c + 1);
    }
  }
  // The scheme arrives in lower case from ConvertsV2Ray. The socks spellings all become "socks5",
  // and http and https differ by the tls key alone.
  bool http = scheme == "http" || scheme == "https";
  Map m;
  m.Set("name", name);
  m.Set("type", http ? "http" : "socks5");
  m.Set("server", host);
  m.Set("port", port);
  m.Set("username", username);
  m.Set("password", password);
  m.Set("skip-cert-verify", false);
  if (scheme == "https") m.Set("tls", true);
  out.push_back(std::move(m));
}

void ReadHysteria(std::string_view, std::string_view line, NameCounter& names, std::vector<Map>& out) {
  auto l = ParseLink(line);
  if (!l) return;
  Map m;
  m.Set("name", uniqueName(names, l->fragment));
  m.Set("type", "hysteria");
  m.Set("server", l->Hostname());
  m.Set("port", l->Port());
  m.Set("sni", l->Get("peer"));
  m.Set("obfs", l->Get("obfs"));
  if (auto alpn = l->Get("alpn"); !alpn.empty()) m.Set("alpn", SplitComma(alpn));
  m.Set("auth_str", l->Get("auth"));
  m.Set("protocol", l->Get("protocol"));
  std::string up = l->Get("up"), down = l->Get("down");
  // The plain parameter wins over its "mbps" form; the key is written even when both are empty.
  m.Set("up", up.empty() ? l->Get("upmbps") : up);
  m.Set("down", down.empty() ? l->Get("downmbps") : down);
  m.Set("skip-cert-verify", QueryBool(l->Get("insecure")));
  out.push_back(std::move(m));
}

void ReadHysteria2(std::string_view scheme, std::string_view line, NameCounter& names, std::vector<Map>& out) {
  const bool realm = scheme.ends_with("+realm");
  // The port list is taken off before parsing and goes under its own key, next to the single port.
  auto [link_text, ports] = splitHysteria2Ports(line);
  auto l = ParseLink(link_text);
  if (!l) return;
  Map m;
  m.Set("name", uniqueName(names, l->fragment));
  m.Set("type", "hysteria2");
  m.Set("server", l->Hostname());
  std::string port = l->Port();
  m.Set("port", port.empty() ? std::string("443") : port);
  SetIfNotEmpty(m, "ports", ports);
  m.Set("obfs", l->Get("obfs"));
  m.Set("obfs-password", l->Get("obfs-password"));
  m.Set("sni", l->Get("sni"));
  m.Set("skip-cert-verify", QueryBool(l->Get("insecure")));
  if (auto alpn = l->Get("alpn"); !alpn.empty()) m.Set("alpn", SplitComma(alpn));
  m.Set("fingerprint", l->Get("pinSHA256"));
  m.Set("down", l->Get("down"));
  m.Set("up", l->Get("up"));
  if (realm) {
    Map opts;
    opts.Set("enable", true);
    opts.Set("server-url", "https://" + l->raw_host_port);
    // A token that is empty or cannot be unescaped leaves the key out and keeps the link; the
    // realm id below is treated alike.
    if (auto token = Unescape(l->raw_userinfo, false); token && !token->empty()) opts.Set("token", *token);
    std::string_view path = l->raw_path;
    if (path.starts_with('/')) path.remove_prefix(1);
    if (auto id = Unescape(path, false); id && !id->empty()) opts.Set("realm-id", *id);
    auto stun = QueryAll(l->query, "stun");
    if (!stun.empty()) opts.Set("stun-servers", List(stun.begin(), stun.end()));
    m.Set("realm-opts", std::move(opts));
    SetIfNotEmpty(m, "password", l->Get("auth"));
  } else {
    // Everything before the "@" is the password, so "u:p" stays one text with its colon.
    SetIfNotEmpty(m, "password", l->raw_userinfo);
  }
  out.push_back(std::move(m));
}

// Drops the scheme so that ReadVless fits the Reader signature; the next function does the same
// for ReadVmess.
void ReadVlessLine(std::string_view, std::string_view line, NameCounter& names, std::vector<Map>& out) {
  ReadVless(line, names, out);
}

void ReadVmessLine(std::string_view, std::string_view line, NameCounter& names, std::vector<Map>& out) {
  ReadVmess(line, names, out);
}

struct SchemeEntry {
  std::string_view scheme;
  Reader read;
};

// The whole scheme is compared, so "ss" does not catch "ssr" and the order of the entries is free.
// A new scheme needs a Reader and a row here, spelled in lower case.
constexpr SchemeEntry kSchemes[] = {
    {"ss", ReadSS},
    {"ssr", ReadSSR},
    {"vmess", ReadVmessLine},
    {"vless", ReadVlessLine},
    {"trojan", ReadTrojan},
    {"tuic", ReadTuic},
    {"anytls", ReadAnyTLS},
    {"mierus", ReadMieru},
    {"http", ReadHttpSocks},
    {"https", ReadHttpSocks},
    {"socks", ReadHttpSocks},
    {"socks5", ReadHttpSocks},
    {"socks5h", ReadHttpSocks},
    {"hysteria", ReadHysteria},
    {"hysteria2", ReadHysteria2},
    {"hy2", ReadHysteria2},
    {"hysteria2+realm", ReadHysteria2},
    {"hy2+realm", ReadHysteria2},
};

}  // namespace

}  // namespace internal

// Decodes the text if it is one Base64 block, then walks its lines and lets the reader of each
// scheme append to one shared list. A reader reports a bad link by appending nothing, so one
// broken line does not spoil the rest.
Result<std::vector<structure::Map>> ConvertsV2Ray(std::string_view content) {
  std::string decoded;
  std::string_view text = content;
  if (auto d = internal::tryDecodeBase64(content)) {
    decoded = std::move(*d);
    // text and each line are views, so decoded is declared outside this block to outlive the loop.
    text = decoded;
  }
  std::vector<structure::Map> out;
  // One slot per line is an estimate, not a limit: skipped lines need none, and a mieru link may
  // need several.
  out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  internal::NameCounter names;
  names.reserve(200);
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto sep = line.find("://");
    // Text without a scheme, such as a remark between links, is passed over.
    if (sep == std::string_view::npos) continue;
    std::string scheme = internal::Lower(line.substr(0, sep));
    for (const auto& e : internal::kSchemes) {
      if (e.scheme == scheme) {
        e.read(scheme, line, names, out);
        break;
      }
    }
  }
  // A single usable link is enough for success, so the error means that no line gave a mapping, as
  // with empty input.
  if (out.empty()) return NewError("convert v2ray subscribe error: format invalid");
  return out;
}

}  // namespace engine::common::convert
