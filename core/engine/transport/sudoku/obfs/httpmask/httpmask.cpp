/*
 * Builds a random browser-like HTTP/1.1 request header for the client side, and recognises and
 * reads away such a header on the server side. The sender assembles the text from fixed lists and
 * sends it in one write. The receiver first tests four bytes with LooksLikeHTTPRequestStart, then
 * ConsumeHeader reads line by line up to the blank line and hands the bytes back for a fallback.
 * The remaining functions bring path roots, mode names and hosts into one form; the join and strip
 * functions normalise the root themselves, so callers may pass it raw.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"

#include <cctype>
#include <random>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/transport/sudoku/obfs/httpmask/text.h"

namespace engine::transport::sudoku::httpmask {

using text::Trim;

namespace {

constexpr std::string_view kPaths[] = {"/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report", "/feed/update",
                                       "/v2/events",     "/v1/telemetry", "/session", "/stream",     "/ws"};
// These lists must keep static storage: RandomBrowserHeaderValues returns views straight into
// them, not copies.
constexpr std::string_view kUserAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
    "Safari/537.36"};
constexpr std::string_view kAccepts[] = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
constexpr std::string_view kLanguages[] = {"en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7",
                                           "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
constexpr std::string_view kEncodings[] = {"gzip, deflate, br", "gzip, deflate", "br, gzip, deflate"};
constexpr std::string_view kContentTypes[] = {"application/octet-stream", "application/x-protobuf", "application/json"};

// The header only disguises traffic: a per-thread generator seeded once is enough.
std::mt19937_64& Gen() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}
template <size_t N>
std::string_view Pick(const std::string_view (&list)[N]) {
  // The distribution includes both ends, hence N - 1; Draw below is inclusive in the same way.
  return list[std::uniform_int_distribution<size_t>(0, N - 1)(Gen())];
}
int Draw(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Gen()); }


// A line for a log: cut to 64 bytes, control bytes and non-ASCII escaped.
std::string Printable(std::string_view s) {
  // Counts input bytes, not output. An escaped byte becomes four characters, so the result can
  // reach 64 * 4 + 3 = 259.
  static constexpr size_t kMax = 64;
  std::string out;
  for (size_t i = 0; i < s.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The backslash is escaped as well, so a literal \x01 typed by the peer can't be mistaken in
    // the log for the control byte 1.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (s.size() > kMax) out += "...";
  return out;
}

}  // namespace

std::string RandomRequestHeader(std::string_view host, std::string_view root) {
  const std::string path = joinPathRoot(root, Pick(kPaths));
  const std::string_view content_type = Pick(kContentTypes);
  const std::string bare_host = trimPortForHost(host);
  std::string h;
  h.reserve(1024);
  auto common = [&] {
    h += "Host: ";
    h += host;
    h += "\r\nUser-Agent: ";
    h += Pick(kUserAgents);
    h += "\r\nAccept: ";
    h += Pick(kAccepts);
    h += "\r\nAccept-Language: ";
    h += Pick(kLanguages);
    h += "\r\nAccept-Encoding: ";
    h += Pick(kEncodings);
    h += "\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
  };
  // Draw gives one of ten values and eight of them pass, so about 80% of the headers are POST and
  // the rest are WebSocket upgrades.
  if (Draw(0, 9) >= 2) {
    h += "POST " + path + " HTTP/1.1\r\n";
    common();
    h += "Content-Type: ";
    h += content_type;
    // The length is drawn at random and says nothing about how many bytes follow; ConsumeHeader
    // doesn't interpret it and stops at the blank line.
    h += "\r\nContent-Length: " + std::to_string(Draw(4096, 10485760));
    if (Draw(0, 1) == 0) h += "\r\nX-Requested-With: XMLHttpRequest";
    if (Draw(0, 2) == 0) h += "\r\nReferer: https://" + bare_host + "/";
    h += "\r\n\r\n";
  } else {
    uint8_t key[16];
    for (uint8_t& b : key) b = uint8_t(Draw(0, 255));
    h += "GET " + path + " HTTP/1.1\r\n";
    common();
    h += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    // Sixteen random bytes encode to 24 base64 characters, padding included.
    h += common::encoding::base64::StdEncoding.EncodeToString(std::span<const uint8_t>(key, 16));
    h += "\r\nOrigin: https://" + bare_host;
    h += "\r\n\r\n";
  }
  return h;
}

// The strings are taken by value because a coroutine can outlive its caller's arguments; h
// likewise lives in the coroutine frame until Write is done.
awaitable<Result<void>> WriteRandomRequestHeaderWithPathRoot(Conn* w, std::string host, std::string root) {
  const std::string h = RandomRequestHeader(host, root);
  auto r = co_await w->Write(std::span(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
  if (!r) co_return r.error();
  co_return Ok();
}

BrowserHeaderValues RandomBrowserHeaderValues() { return {Pick(kUserAgents), Pick(kAccepts), Pick(kLanguages), Pick(kEncodings)}; }

// Needs exactly four bytes, so the caller must have that many at hand. This is only a first sieve:
// "OPTIX" passes here by its first four bytes, and ConsumeHeader then refuses it because it
// compares whole method names with the space after them. The two method lists must be changed
// together.
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> first) {
  if (first.size() != 4) return false;
  const std::string_view s(reinterpret_cast<const char*>(first.data()), 4);
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"})
    if (s == m) return true;
  return false;
}

awaitable<ConsumedHeader> ConsumeHeader(common::net::BufReader* r) {
  ConsumedHeader out;
  bool first = true;
  std::vector<uint8_t> line;
  for (;;) {
    line.clear();
    // One line up to and including LF; a line longer than the reader's buffer is an error.
    for (;;) {
      auto b = co_await r->ReadByte();
      if (!b) {
        out.err = b.error();
        co_return out;
      }
      line.push_back(*b);
      // Tested before the length limit, so a line that fills the reader's size exactly and ends in
      // LF is still accepted.
      if (*b == '\n') break;
      if (line.size() >= r->Size()) {
        out.err = common::net::ErrBufferFull;
        co_return out;
      }
      // A prober's header may not grow without end; what came is kept for the fallback.
      if (out.bytes.size() + line.size() >= kMaxHeaderBytes) {
        out.bytes.insert(out.bytes.end(), line.begin(), line.end());
        out.err = NewError("http header too large");
        co_return out;
      }
    }
    // Stored before the method check, so that a refused first line is still handed back to the
    // caller.
    out.bytes.insert(out.bytes.end(), line.begin(), line.end());
    const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
    if (first) {
      first = false;
      bool ok = false;
      for (std::string_view m : {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "})
        if (text.starts_with(m)) ok = true;
      if (!ok) {
        out.err = Errorf("invalid method or garbage: %s", Printable(Trim(text)));
        co_return out;
      }
      continue;
    }
    // A bare LF ends the header as well as CRLF. Bytes after the blank line stay in the reader for
    // whoever reads next.
    if (text == "\r\n" || text == "\n") co_return out;
  }
}

// The root is a single path segment, returned with a leading slash and no trailing one: " /edge/ "
// becomes "/edge". Anything with another character inside, such as "a/b" or "a.b", yields the
// empty string, which the functions below treat as no root at all.
std::string normalizePathRoot(std::string_view root) {
  std::string s = Trim(root);
  size_t a = 0, b = s.size();
  while (a < b && s[a] == '/') ++a;
  while (b > a && s[b - 1] == '/') --b;
  s = s.substr(a, b - a);
  if (s.empty()) return "";
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return "";
  return "/" + s;
}

std::string joinPathRoot(std::string_view root, std::string_view path) {
  const std::string r = normalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  if (path.front() != '/') return r + "/" + std::string(path);
  return r + std::string(path);
}

std::pair<std::string, bool> stripPathRoot(std::string_view root, std::string_view path) {
  const std::string r = normalizePathRoot(root);
  if (r.empty()) return {std::string(path), true};
  // The slash is part of the comparison, so root "edge" matches "/edge/stream" but neither
  // "/edgex/stream" nor "/edge" alone. Cutting only r.size() characters leaves the result its
  // leading slash: "/stream".
  if (path.starts_with(r + "/")) return {std::string(path.substr(r.size())), true};
  return {"", false};
}

// Unknown and empty names fall back to "legacy" rather than fail, so a misspelt mode gives no
// error.
std::string normalizeTunnelMode(std::string_view mode) {
  std::string m = Trim(mode);
  for (char& c : m) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (m == "stream" || m == "poll" || m == "auto" || m == "ws") return m;
  return "legacy";
}

// Input that doesn't split into host and port is returned unchanged, as is input with an empty
// host part: ":443" stays ":443".
std::string trimPortForHost(std::string_view host) {
  if (host.empty()) return "";
  auto hp = SplitHostPort(host);
  if (hp && !hp->first.empty()) return hp->first;
  return std::string(host);
}

std::optional<std::string> EarlyHandshakeUserHash(const Conn* c) {
  // A null pointer is fine here: dynamic_cast then gives null and the result is empty.
  if (const auto* e = dynamic_cast<const EarlyHandshakeConn*>(c)) return e->EarlyHandshakeUserHash();
  return std::nullopt;
}

}  // namespace engine::transport::sudoku::httpmask
