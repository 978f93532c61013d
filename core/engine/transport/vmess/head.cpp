/*
 * Writes, reads and parses HTTP/1.1 heads, keeping no state between calls. WriteRequestHead turns
 * an OutgoingRequest into text. In the other direction ReadHeadLines collects lines from a
 * buffered reader, and ParseResponseHead or ParseRequestHead interprets the first line and hands
 * the rest to a shared field parser. Parsed names are stored in canonical form, while lookups
 * ignore case.
 */
#include "core/engine/transport/vmess/head.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace engine::transport::vmess {

namespace {
bool HeadIsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also matches the string's terminator, so a zero byte needs its own test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}
char HeadLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
bool HeadEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (HeadLower(a[i]) != HeadLower(b[i])) return false;
  return true;
}
// Header values never carry a line break onto the wire.
std::string HeadSanitizeValue(std::string_view v) {
  // "a\r\nX: b" becomes "a  X: b": each break turns into a space, so a value can't begin a header
  // line of its own.
  std::string out(v);
  for (auto& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}
// The result is a view into the caller's bytes and must be copied before they go away.
std::string_view HeadTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
Result<HeaderMap> HeadParseFields(const std::vector<std::string>& lines) {
  HeaderMap h;
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view l = lines[i];
    // Splitting at the first colon keeps later ones in the value: "Host: a:80" gives "a:80".
    auto colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return Errorf("malformed MIME header line: %s", l);
    // Repeated names, whatever their case, collect under one key in the order received.
    h[CanonicalHeaderKey(l.substr(0, colon))].emplace_back(HeadTrim(l.substr(colon + 1)));
  }
  return h;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) { return HeadEqualFold(a, b); }

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name)
    if (!HeadIsTokenByte(c)) return std::string(name);
  std::string out(name);
  // A letter is raised at the start and after each hyphen and lowered elsewhere: "x-REAL-ip"
  // becomes "X-Real-Ip".
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
    upper = c == '-';
  }
  return out;
}

// The map orders names by exact bytes, so ignoring case takes a scan. An empty result may also
// mean an empty value; HeaderHas tells the two apart.
std::string HeaderGet(const HeaderMap& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (HeadEqualFold(k, name) && !v.empty()) return v.front();
  return {};
}

bool HeaderHas(const HeaderMap& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (HeadEqualFold(k, name) && !v.empty()) return true;
  return false;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // "%" is not kept, so the path must come in unescaped: "/a b" gives "/a%20b", but "/a%20b"
    // would give "/a%2520b".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    if (keep && c != 0) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string WriteRequestHead(const OutgoingRequest& r) {
  std::string out;
  out.reserve(256);
  out += r.method.empty() ? "GET" : r.method;
  out += ' ';
  out += r.request_uri;
  out += " HTTP/1.1\r\nHost: ";
  out += HeadSanitizeValue(r.host);
  out += "\r\n";
  std::string ua(kDefaultUserAgent);
  // The lookup is exact, so the key must be in canonical form. An entry with no values, or an
  // empty first one, suppresses the line.
  if (auto it = r.header.find("User-Agent"); it != r.header.end()) ua = it->second.empty() ? "" : it->second.front();
  if (!ua.empty()) {
    out += "User-Agent: ";
    out += HeadSanitizeValue(ua);
    out += "\r\n";
  }
  if (r.content_length >= 0) out += fmt::format("Content-Length: {}\r\n", r.content_length);
  // std::map keeps the names sorted, as the carriers' heads have them.
  for (const auto& [k, vs] : r.header) {
    // The first three have their lines decided above, and repeating them would send duplicates.
    // The match is by exact spelling, so keys must be canonical.
    if (k == "Host" || k == "User-Agent" || k == "Content-Length" || k == "Transfer-Encoding" || k == "Trailer")
      continue;
    for (const auto& v : vs) {
      out += k;
      out += ": ";
      // Trimming after sanitizing also removes breaks at the ends, now spaces. The temporary
      // string lives until the statement ends, so the trimmed view stays valid.
      out += HeadTrim(HeadSanitizeValue(v));
      out += "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

awaitable<Result<std::vector<std::string>>> ReadHeadLines(common::net::BufReader& r, size_t max) {
  std::vector<std::string> lines;
  std::string line;
  size_t total = 0;
  for (;;) {
    // Waits for the stream only when nothing is buffered, so a head that has already arrived is
    // taken without another read.
    if (r.Buffered() == 0) {
      auto p = co_await r.Peek(1);
      if (!p || p->empty()) {
        Error e = p ? Error(ErrUnexpectedEOF) : p.error();
        if (Is(e, ErrEOF)) e = ErrUnexpectedEOF;
        co_return e;
      }
    }
    auto avail = r.BufferedBytes();
    const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(avail.data(), '\n', avail.size()));
    // With "Host: a\r\nX" buffered, take is 9: the newline is consumed but not stored, and "X"
    // stays for the next round.
    size_t take = nl ? size_t(nl - avail.data()) + 1 : avail.size();
    // Checked before appending, so the stored text can't pass max; line ends and skipped empty
    // lines count too.
    if (total + take > max) co_return Errorf("http: head larger than %d bytes", max);
    total += take;
    line.append(reinterpret_cast<const char*>(avail.data()), nl ? take - 1 : take);
    (void)co_await r.Discard(take);
    // A line cut between reads keeps growing in line. The '\r' is removed only once '\n' has
    // arrived, so a pair split across reads works, as does a bare '\n'.
    if (!nl) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (lines.empty()) continue;  // a stray empty line before the head is skipped
      // Bytes after the empty line stay in the reader for whoever reads the body.
      co_return lines;
    }
    lines.push_back(std::move(line));
    // A moved-from string has unspecified contents, so it is cleared before reuse.
    line.clear();
  }
}

Result<ResponseHead> ParseResponseHead(const std::vector<std::string>& lines) {
  if (lines.empty()) return NewError("malformed HTTP response");
  ResponseHead h;
  std::string_view l = lines[0];
  auto sp = l.find(' ');
  if (sp == std::string_view::npos) return Errorf("malformed HTTP response %q", l);
  h.proto = std::string(l.substr(0, sp));
  h.status_text = std::string(HeadTrim(l.substr(sp + 1)));
  // substr shortens itself when fewer than three characters exist, and the size test below then
  // rejects the line. The view points into h.status_text, which must not change while code is in
  // use.
  std::string_view code = std::string_view(h.status_text).substr(0, 3);
  if (!h.proto.starts_with("HTTP/") || code.size() != 3 || !std::all_of(code.begin(), code.end(), ::isdigit))
    return Errorf("malformed HTTP status code %q", code);
  h.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  auto fields = HeadParseFields(lines);
  if (!fields) return fields.error();
  h.header = std::move(*fields);
  return h;
}

Result<RequestHead> ParseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty()) return NewError("malformed HTTP request");
  RequestHead h;
  std::string_view l = lines[0];
  auto a = l.find(' ');
  // A missing first space makes b npos as well, so one test covers both.
  auto b = a == std::string_view::npos ? a : l.find(' ', a + 1);
  if (b == std::string_view::npos) return Errorf("malformed HTTP request %q", l);
  h.method = std::string(l.substr(0, a));
  // For "GET /a HTTP/1.1" a is 3 and b is 6, giving two bytes from position 4. A target containing
  // a space leaves its tail in proto, which then fails the prefix test.
  h.target = std::string(l.substr(a + 1, b - a - 1));
  h.proto = std::string(l.substr(b + 1));
  if (!h.proto.starts_with("HTTP/")) return Errorf("malformed HTTP version %q", h.proto);
  auto fields = HeadParseFields(lines);
  if (!fields) return fields.error();
  h.header = std::move(*fields);
  return h;
}

}  // namespace engine::transport::vmess
