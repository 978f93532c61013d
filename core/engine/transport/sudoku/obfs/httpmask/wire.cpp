/*
 * Builds and parses the text that a tunnel client and server exchange before and around their byte
 * streams: URLs, queries, header lists, the authorize answer and the request head. URL edits share
 * one path: parseTunnelURL splits the string, parseQuery turns the raw query into a sorted map,
 * one key is replaced, and encodeQuery with String puts the URL back together. The error helpers
 * attach typed details to an Error, so that the retry and dial checks can look for the detail and
 * need not compare messages. The address helpers keep the name shown in URLs apart from the
 * address that is dialled. No state is kept between calls.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/wire.h"

#include <algorithm>
#include <cctype>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "core/engine/transport/sudoku/obfs/httpmask/text.h"

namespace engine::transport::sudoku::httpmask {

using namespace text;

namespace base64 = common::encoding::base64;

namespace {

// Returns -1 for a byte that is no hex digit, which lets queryUnescape check both digits before it
// combines them.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank; a broken escape keeps its bytes.
std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && Unhex(s[i + 1]) >= 0 && Unhex(s[i + 2]) >= 0) {
      // "%20" gives 2 * 16 + 0 = 32, a blank. A "%" with fewer than two bytes behind it fails the
      // bound check and is copied as it stands.
      out += char(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string TunnelURL::String() const { return scheme + "://" + host + RequestURI(); }

std::string TunnelURL::RequestURI() const {
  std::string out = path.empty() ? "/" : path;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

Result<TunnelURL> parseTunnelURL(std::string_view url) {
  TunnelURL u;
  const size_t sep = url.find("://");
  // A separator at position 0, as in "://h", counts as a missing scheme too.
  if (sep == std::string_view::npos || sep == 0) return Errorf("parse %q: missing protocol scheme", std::string(url));
  u.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const size_t slash = rest.find_first_of("/?");
  u.host = std::string(rest.substr(0, slash));
  // Only the host part is searched, so an "@" in the path or query is still accepted.
  if (u.host.find('@') != std::string::npos) return NewError("parse url: user info is not allowed");
  if (slash == std::string_view::npos) return u;
  rest = rest.substr(slash);
  const size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.rawQuery = std::string(rest.substr(q + 1));
  return u;
}

// Splits on "&" and "=" before unescaping, so an escaped "%26" or "%3D" stays inside its key or
// value. A piece without "=" becomes a key with an empty value, and empty pieces, as in
// "a=1&&b=2", are skipped.
QueryValues parseQuery(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view kv = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (kv.empty()) continue;
    // Only the first "=" separates, so "ed=aGk=" has the value "aGk=".
    const size_t eq = kv.find('=');
    std::string key = queryUnescape(kv.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : queryUnescape(kv.substr(eq + 1));
    q[std::move(key)].push_back(std::move(value));
  }
  return q;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, and the shift below
  // must give an index from 0 to 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // "&" is 0x26, so the high half gives "2", the low half "6", and the result is "%26".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Repeated keys are written once per value, in their stored order. A key that was parsed without
// "=" comes back as "c=", so a round trip can change the text of a query but not its map.
std::string encodeQuery(const QueryValues& q) {
  std::string out;
  for (const auto& [k, vs] : q)
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += queryEscape(k) + "=" + queryEscape(v);
    }
  return out;
}

std::string queryGet(const QueryValues& q, std::string_view key) {
  auto it = q.find(std::string(key));
  // An absent key and a key with an empty value look the same to the caller.
  if (it == q.end() || it->second.empty()) return "";
  return it->second.front();
}

void applyTunnelHeaders(HeaderList* h, std::string_view headerHost, std::string_view mode) {
  if (!h) return;
  const BrowserHeaderValues v = RandomBrowserHeaderValues();
  // Overwrites the first field of that exact name in place, or appends it. Applying the headers
  // twice to one list therefore changes values but neither its order nor its length. The
  // comparison is case-sensitive.
  auto set = [&](std::string_view name, std::string_view value) {
    auto it = std::find_if(h->begin(), h->end(), [&](const auto& f) { return f.first == name; });
    if (it != h->end()) {
      it->second = std::string(value);
    } else {
      h->emplace_back(std::string(name), std::string(value));
    }
  };
  set("User-Agent", v.userAgent);
  set("Accept", v.accept);
  set("Accept-Language", v.acceptLanguage);
  set("Cache-Control", "no-cache");
  set("Pragma", "no-cache");
  set("Connection", "keep-alive");
  set("Host", headerHost);
  set("X-Sudoku-Tunnel", mode);
}

Result<std::string> setEarlyDataQuery(std::string_view url, std::span<const uint8_t> payload) {
  // Returns before parsing, so without a payload the URL is neither checked nor has its query
  // reordered.
  if (payload.empty()) return std::string(url);
  auto u = parseTunnelURL(url);
  if (!u) return u.error();
  QueryValues q = parseQuery(u->rawQuery);
  // Assigning a one-element list drops any "ed" values the URL already carried.
  q["ed"] = {base64::RawURLEncoding.EncodeToString(payload)};
  u->rawQuery = encodeQuery(q);
  return u->String();
}

Result<std::vector<uint8_t>> parseEarlyDataQuery(const QueryValues& q) {
  // An unescaped "+" is a blank, so stray ones at the ends are trimmed away here. Text that is not
  // valid base64 comes back as the decoder's error, not as an empty payload.
  const std::string v = Trim(queryGet(q, "ed"));
  if (v.empty()) return std::vector<uint8_t>{};
  return base64::RawURLEncoding.DecodeString(v);
}

Result<std::string> uploadURL(std::string_view pushURL, uint64_t seq) {
  auto u = parseTunnelURL(pushURL);
  if (!u) return u.error();
  QueryValues q = parseQuery(u->rawQuery);
  // Replaces an earlier "seq", so a URL returned by this function can be passed in again with the
  // next number.
  q["seq"] = {std::to_string(seq)};
  u->rawQuery = encodeQuery(q);
  return u->String();
}

// Goes through the body line by line and returns the trimmed remainder of the first line that
// starts with prefix. The prefix includes its "=". An empty result means either no such line or no
// value.
std::string findAuthorizeField(std::string_view body, std::string_view prefix) {
  std::string_view b = common::utils::TrimSpace(body);
  for (;;) {
    const size_t nl = b.find('\n');
    // Trimming the line removes the "\r" of a CRLF ending as well as any indentation before the
    // prefix is compared.
    std::string_view line = common::utils::TrimSpace(b.substr(0, nl));
    if (line.starts_with(prefix)) return Trim(line.substr(prefix.size()));
    if (nl == std::string_view::npos) return "";
    b = b.substr(nl + 1);
  }
}

// Checks run in a fixed order: the token, then the early payload, then the capability. The first
// failure decides the error, so an answer lacking both token and capability reports "missing
// token".
Result<authorizeResponse> parseAuthorizeResponse(std::string_view body) {
  const std::string_view b = common::utils::TrimSpace(body);
  const size_t at = b.find("token=");
  if (at == std::string_view::npos) return NewError("missing token");
  // 6 is the length of "token=". The token runs as long as letters, digits, "-" and "_" follow, so
  // "token=abc more text" yields "abc".
  size_t end = at + 6;
  while (end < b.size() && (std::isalnum(static_cast<unsigned char>(b[end])) || b[end] == '-' || b[end] == '_')) ++end;
  authorizeResponse out;
  out.token = std::string(b.substr(at + 6, end - at - 6));
  if (out.token.empty()) return NewError("empty token");
  const std::string ed = findAuthorizeField(b, "ed=");
  if (!ed.empty()) {
    auto d = base64::RawURLEncoding.DecodeString(ed);
    if (!d) return Errorf("decode early authorize payload failed: %w", d.error());
    out.earlyPayload = std::move(*d);
  }
  // The value must match exactly; a missing "cap=" line reads as empty and fails in the same way.
  if (findAuthorizeField(b, "cap=") != "upload-seq")
    return NewError("server does not support HTTPMask v0.5 upload sequencing");
  return out;
}

namespace {
// An empty tag: its presence in an error is the whole information, and isDialError looks for just
// that.
struct dialErrorDetail {};
}  // namespace

Error httpStatusError(int code, std::string status) {
  // The message is built from status before status is moved into the detail below.
  std::string msg = status.empty() ? "bad status" : "bad status: " + status;
  return WithDetail(std::move(msg), httpStatusDetail{code, std::move(status)});
}

const httpStatusDetail* asHTTPStatusError(const Error& e) { return As<httpStatusDetail>(e); }

Error dialError(Error cause) {
  // Message and kind are copied out first because cause is moved into the new error, which keeps
  // both.
  std::string msg = cause.Message();
  const ErrorKind kind = cause.Kind();
  return WithDetail(std::move(msg), dialErrorDetail{}, {std::move(cause)}, kind);
}

bool isDialError(const Error& e) { return e && As<dialErrorDetail>(e) != nullptr; }

bool isRetryableStatusCode(int code) { return code == 408 || code == 429 || code >= 500; }

bool isRetryableHTTPTransportError(const Error& e) {
  if (!e) return false;
  // Cancellation is tested first: an error that joins a cancel with a connection reset must not be
  // retried, although the reset alone would be.
  if (IsCanceled(e) || Is(e, ErrCanceled) || Is(e, ErrContextDeadline)) return false;
  // For an error with an HTTP status, the code alone decides.
  if (const auto* s = asHTTPStatusError(e)) return isRetryableStatusCode(s->code);
  if (Is(e, ErrEOF) || Is(e, ErrUnexpectedEOF) || Is(e, ErrClosedPipe) || Is(e, ErrNetClosing)) return true;
  if (IsCode(e, std::errc::broken_pipe) || IsCode(e, std::errc::connection_reset) ||
      IsCode(e, std::errc::connection_aborted))
    return true;
  // This condition is recognised by its text, so the message is lower-cased to match whatever its
  // capitals.
  std::string text = e.Message();
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (text.find("server closed idle connection") != std::string::npos) return true;
  return IsTimeout(e);
}

Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride) {
  auto hp = SplitHostPort(serverAddress);
  if (!hp) return Errorf("invalid server address %q: %w", std::string(serverAddress), hp.error());
  std::string host = hp->first, port = hp->second, name = host;
  if (!hostOverride.empty()) {
    if (auto o = SplitHostPort(hostOverride)) {
      if (!o->first.empty()) name = o->first;
      if (!o->second.empty()) port = o->second;
    } else {
      // An override that does not split, such as a bare "cdn.example", is a name only, and the
      // server's port stays.
      name = std::string(hostOverride);
    }
  }
  httpDialTarget t;
  t.scheme = tls ? "https" : "http";
  t.urlHost = JoinHostPort(name, port);
  t.dialAddr = JoinHostPort(host, port);
  t.serverName = trimPortForHost(name);
  return t;
}

std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme) {
  auto hp = SplitHostPort(urlHost);
  if (!hp) return std::string(urlHost);
  if ((scheme == "http" && hp->second == "80") || (scheme == "https" && hp->second == "443")) {
    // Splitting took the brackets off an IPv6 host, so they are put back: "[2001:db8::1]:443"
    // under https becomes "[2001:db8::1]".
    if (hp->first.find(':') != std::string::npos) return "[" + hp->first + "]";
    return hp->first;
  }
  return std::string(urlHost);
}

std::string authorizeURL(std::string_view scheme, std::string_view urlHost, std::string_view pathRoot) {
  return std::string(scheme) + "://" + std::string(urlHost) + joinPathRoot(pathRoot, "/session");
}

sessionURLs buildSessionURLs(std::string_view scheme, std::string_view urlHost, std::string_view pathRoot,
                             std::string_view token) {
  const std::string base = std::string(scheme) + "://" + std::string(urlHost);
  const std::string upload = base + joinPathRoot(pathRoot, "/api/v1/upload");
  const std::string t = "token=" + queryEscape(token);
  // The order must match the fields of sessionURLs: push, pull, fin, close. Push, fin and close
  // share the upload path and differ only in the query.
  return {upload + "?" + t, base + joinPathRoot(pathRoot, "/stream") + "?" + t, upload + "?" + t + "&fin=1",
          upload + "?" + t + "&close=1"};
}

std::string requestHead(std::string_view method, const TunnelURL& url, std::string_view host, const HeaderList& h,
                        bool hasBody, size_t bodyLen) {
  std::string out;
  out.reserve(512);
  out += method;
  out += ' ';
  out += url.RequestURI();
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  for (const auto& [k, v] : h) {
    // Host was already written from the parameter; writing the list's entry as well would send the
    // field twice.
    if (k == "Host") continue;
    out += k + ": " + v + "\r\n";
  }
  // Depends on hasBody and not on the length, so a request with an empty body still announces
  // "Content-Length: 0".
  if (hasBody) out += "Content-Length: " + std::to_string(bodyLen) + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace engine::transport::sudoku::httpmask
