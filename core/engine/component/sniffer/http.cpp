// HTTP/1 request lines and headers, and the first header block of an HTTP/2 connection
// (decoded with nghttp2's HPACK inflater).

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/component/sniffer/sniffer.h"

namespace engine::component::sniffer {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "CONNECT", "PATCH", "TRACE"};

// The largest frame payload HTTP/2 allows unless the receiver announces a higher limit.
constexpr size_t kMaxFrameSize = 16384;
constexpr uint8_t kFrameHeaders = 1, kFrameSettings = 4, kFrameContinuation = 9;
constexpr uint8_t kFlagAck = 0x1, kFlagEndHeaders = 0x4, kFlagPadded = 0x8, kFlagPriority = 0x20;

std::string_view Text(std::span<const uint8_t> d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// The size check comes first because std::equal with three iterators would otherwise read past the
// end of b.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The header block of one stream, fed piecemeal; keeps the last ":authority" and "host".
class HeaderDecoder {
 public:
  // If creation fails the pointer stays null, and the next Feed marks the block as failed.
  HeaderDecoder() {
    if (nghttp2_hd_inflate_new(&inflater_) != 0) inflater_ = nullptr;
  }
  ~HeaderDecoder() {
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
  }
  // The class owns a raw inflater; a copy would delete it a second time.
  HeaderDecoder(const HeaderDecoder&) = delete;
  HeaderDecoder& operator=(const HeaderDecoder&) = delete;

  // False once the block cannot be decoded.
  bool Feed(std::span<const uint8_t> in) {
    if (!inflater_) failed_ = true;
    while (!failed_ && !in.empty()) {
      nghttp2_nv nv;
      int flags = 0;
      // Takes at most one field per call and returns the bytes it used, hence the loop. The final
      // 0 says that more input may follow.
      ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in.data(), in.size(), 0);
      if (n < 0) {
        failed_ = true;
        break;
      }
      in = in.subspan(static_cast<size_t>(n));
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        // Copied at once, since the name and value point into memory that belongs to the inflater.
        if (name == ":authority") authority.assign(value);
        if (name == "host") host.assign(value);
      } else if (n == 0) {
        break;  // the rest is part of a field that is not complete yet
      }
    }
    return !failed_;
  }
  bool Failed() const { return failed_; }

  std::string authority;
  std::string host;

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
  bool failed_ = false;
};

}  // namespace

Result<std::string> HTTPSniffer::SniffData(std::span<const uint8_t> data) const {
  if (data.size() < kPreface.size()) {
    // Data that is still a prefix of the preface may turn out to be either version. "P" could
    // begin PRI or POST, so one more byte is requested; "PO" no longer fits and goes to HTTP/1.
    if (Text(data) == kPreface.substr(0, data.size())) return errNeedAtLeastData(data.size() + 1);
    return internal::sniffHTTP1(data);
  }
  if (Text(data).starts_with(kPreface)) return internal::sniffHTTP2(data);
  return internal::sniffHTTP1(data);
}

namespace internal {

bool isHTTPMethod(std::string_view token) {
  return std::any_of(std::begin(kMethods), std::end(kMethods), [&](std::string_view m) { return EqualFold(m, token); });
}

// "GE" is still possible and waits for more, while "GX" matches no method and is rejected early.
bool isHTTPMethodPrefix(std::string_view prefix) {
  return std::any_of(std::begin(kMethods), std::end(kMethods), [&](std::string_view m) {
    return prefix.size() <= m.size() && EqualFold(m.substr(0, prefix.size()), prefix);
  });
}

Result<std::string> sniffHTTP1(std::span<const uint8_t> data) {
  const std::string_view text = Text(data);
  const size_t sp = text.find(' ');
  if (sp == std::string_view::npos) {
    if (isHTTPMethodPrefix(text)) return errNeedAtLeastData(data.size() + 1);
    return ErrNotHTTP;
  }
  if (!isHTTPMethod(text.substr(0, sp))) return ErrNotHTTP;
  const size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return errNeedAtLeastData(data.size() + 1);
  const std::string_view line = text.substr(0, eol);
  // The shortest useful line, "GET / HTTP/1.1", is exactly 14 characters long.
  if (line.size() < 14) return ErrNoClue;
  const size_t sp2 = line.find(' ', sp + 1);
  // Also rejects an empty target, so target[0] below exists.
  if (sp2 == std::string_view::npos || sp2 == sp + 1) return ErrNoClue;
  std::string_view target = line.substr(sp + 1, sp2 - sp - 1);
  if (target[0] != '*' && target[0] != '/') {
    if (size_t at = target.find("://"); at != std::string_view::npos) target.remove_prefix(at + 3);
    if (size_t at = target.find_first_of("/?#"); at != std::string_view::npos) target = target.substr(0, at);
    if (size_t at = target.find('@'); at != std::string_view::npos) target.remove_prefix(at + 1);
    // If the target gives no usable name, for instance an IP address, the Host header is tried
    // instead.
    if (auto host = parseHost(target)) return host;
  }
  return parseHeaderHostH1(data);
}

Result<std::string> parseHeaderHostH1(std::span<const uint8_t> data) {
  const std::string_view text = Text(data);
  for (size_t pos = 0;;) {
    const size_t eol = text.find("\r\n", pos);
    if (eol == std::string_view::npos) return errNeedAtLeastData(data.size() + 1);
    const std::string_view line = text.substr(pos, eol - pos);
    // The blank line ends the headers, so no Host can follow.
    if (line.empty()) return ErrNoClue;
    if (size_t colon = line.find(':'); colon != std::string_view::npos && EqualFold(line.substr(0, colon), "host")) {
      // The first Host header decides; an unusable value ends the search.
      return parseHost(common::utils::TrimSpace(line.substr(colon + 1)));
    }
    pos = eol + 2;
  }
}

// "Web.Example.:8080" gives web.example. Without a port the split fails and the whole text is
// taken. Brackets are removed before parsing, so "[::1]" is recognised as an address.
Result<std::string> parseHost(std::string_view text) {
  if (text.empty()) return ErrNoClue;
  std::string host;
  if (auto hp = SplitHostPort(text)) {
    host = std::move(hp->first);
  } else {
    host.assign(text);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host.empty()) return ErrNoClue;
  if (IP::Parse(host)) return ErrHostIsIP;
  return host;
}

// Keeps nothing between calls: each call walks the frames again from the preface with a new
// decoder. Requests for more data give total lengths from the start of the connection.
Result<std::string> sniffHTTP2(std::span<const uint8_t> data) {
  HeaderDecoder decoder;
  uint32_t followed = 0;  // the stream whose header block is being read; 0 for none
  for (size_t o = kPreface.size();;) {
    // Cannot wrap, because o only moves past a frame once all of it is in data.
    const size_t r = data.size() - o;
    if (r < 9) return errNeedAtLeastData(o + 9);
    const size_t len = size_t(data[o]) << 16 | size_t(data[o + 1]) << 8 | data[o + 2];
    const uint8_t type = data[o + 3];
    const uint8_t flags = data[o + 4];
    // The mask drops the reserved top bit of the stream number.
    const uint32_t sid = (uint32_t(data[o + 5]) << 24 | uint32_t(data[o + 6]) << 16 | uint32_t(data[o + 7]) << 8 |
                          data[o + 8]) & 0x7fffffff;
    if (o == kPreface.size() && (type != kFrameSettings || (flags & kFlagAck))) return ErrNoClue;
    if (len > kMaxFrameSize) return ErrNoClue;
    if (type == kFrameSettings) {
      if (sid != 0) return ErrNoClue;
      if ((flags & kFlagAck) ? len != 0 : len % 6 != 0) return ErrNoClue;
    }
    // An open header block must not be interrupted: only CONTINUATION frames of the same stream
    // may follow.
    if (followed != 0) {
      if (type != kFrameContinuation || sid != followed) return ErrNoClue;
    } else {
      if (type == kFrameContinuation) return ErrNoClue;
      if (type == kFrameHeaders && sid == 0) return ErrNoClue;
      if (type != kFrameHeaders) {
        if (r - 9 < len) return errNeedAtLeastData(o + 9 + len);
        o += 9 + len;
        continue;
      }
      followed = sid;
    }

    // The header fragment runs from w to e within the payload. With len 50, 10 bytes of padding
    // and the priority flag, e is 40 and w is 6, which leaves 34 bytes.
    size_t w = 0, e = len;
    if (type == kFrameHeaders) {
      if (flags & kFlagPadded) {
        if (len == 0) return ErrNoClue;
        if (r < 10) return errNeedAtLeastData(o + 10);
        const size_t pad = data[o + 9];
        if (pad >= len) return ErrNoClue;
        e = len - pad;
        w = 1;
      }
      if (flags & kFlagPriority) {
        if (e - w < 5) return ErrNoClue;
        w += 5;
      }
    }
    // Part of a frame is decoded too, so a name near the front is found before the whole frame
    // arrives.
    const size_t a = std::min(e, r - 9);
    if (w < a) decoder.Feed(data.subspan(o + 9 + w, a - w));
    if (!decoder.authority.empty()) return parseHost(decoder.authority);
    if (!decoder.host.empty()) return parseHost(decoder.host);
    if (decoder.Failed()) return ErrNoClue;
    // The last fragment is fully read and held no name.
    if ((flags & kFlagEndHeaders) && (w == e || a == e)) return ErrNoClue;
    if (r - 9 >= len) {
      o += 9 + len;
      continue;
    }
    // While only the padding length or priority bytes are here, ask for the first fragment byte.
    // After that, each further byte may complete a field.
    if (a < e) return a <= w ? errNeedAtLeastData(o + 9 + w + 1) : errNeedAtLeastData(data.size() + 1);
    // The fragment is complete and only padding is outstanding, so the next useful point is the
    // end of this frame.
    return errNeedAtLeastData(o + 9 + len);
  }
}

}  // namespace internal

}  // namespace engine::component::sniffer
