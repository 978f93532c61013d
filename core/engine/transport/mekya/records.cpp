/*
 * Frames datagrams as records for HTTP bodies, reads them back, and checks the settings and the
 * url. WritePacketBundle appends one record; ParseBundles walks a body held whole, while
 * ReadPacketBundle pulls one record at a time through a reader callback, for which ExactReader
 * turns a source's arbitrary pieces into exact counts. Check relies on MaxDatagram so that a
 * positive request limit can hold at least one full record.
 */
#include "core/engine/transport/mekya/records.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace engine::transport::mekya {

Result<void> Config::Check() const {
  if (auto k = KCP.Check(); !k) return k.error();
  if (PacketWritingBuffer < 0) return Errorf("mekya: packet-writing-buffer %d is negative", PacketWritingBuffer);
  if (MaxRequestSize > 0 && uint64_t(MaxRequestSize) < MaxDatagram() + 2)
    return Errorf("mekya: max-request-size %d cannot hold a datagram of %d bytes and its length", MaxRequestSize,
                  MaxDatagram());
  return Ok();
}

// The nonce is not taken out of the segment size, so it comes on top of the MTU. Unless the 576
// floor applies, the sum is MTU plus nonce: with an MTU of 1350, 1350 bytes without a seed and
// 1362 with one. The floor can push the result above the MTU.
size_t Config::MaxDatagram() const {
  const mkcp::Config k = KCP.Filled();
  const int64_t overhead = int64_t(mkcp::NewPacketHeader(k.Header)->Size()) + (k.Seed.empty() ? 6 : 16);
  const int64_t nonce = k.Seed.empty() ? 0 : 12;
  const int64_t mss = std::max<int64_t>(int64_t(k.MTU) - overhead - int64_t(mkcp::kDataHeaderSize), 576);
  return size_t(overhead + nonce + int64_t(mkcp::kDataHeaderSize) + mss);
}

Result<void> WritePacketBundle(std::vector<uint8_t>& out, std::span<const uint8_t> datagram) {
  if (datagram.size() > 65535) return ErrShortBuffer;
  out.push_back(uint8_t(datagram.size() >> 8));
  out.push_back(uint8_t(datagram.size()));
  out.insert(out.end(), datagram.begin(), datagram.end());
  return Ok();
}

awaitable<Result<std::vector<uint8_t>>> ReadPacketBundle(const ReadExactly& read) {
  uint8_t len[2];
  if (auto r = co_await read(len); !r) co_return r.error();
  std::vector<uint8_t> d(size_t(len[0]) << 8 | len[1]);
  // A zero-length record is complete already; a reader at the end of its source may answer even an
  // empty read with ErrEOF, which would lose the record.
  if (!d.empty()) {
    if (auto r = co_await read(d); !r) co_return r.error();
  }
  co_return d;
}

awaitable<Result<void>> ExactReader::Read(std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    if (off_ < buf_.size()) {
      const size_t n = std::min(b.size() - got, buf_.size() - off_);
      std::memcpy(b.data() + got, buf_.data() + off_, n);
      off_ += n;
      got += n;
      continue;
    }
    buf_.resize(16 * 1024);
    off_ = 0;
    auto n = co_await src_(buf_);
    if (!n) {
      // The buffer was just grown to full size; left so, the next call would hand out its stale
      // bytes as data.
      buf_.clear();
      co_return got == 0 ? n.error() : ErrUnexpectedEOF;
    }
    buf_.resize(*n);
  }
  co_return Ok();
}

Result<void> ParseBundles(std::span<const uint8_t> body, const std::function<void(std::span<const uint8_t>)>& fn) {
  while (!body.empty()) {
    if (body.size() < 2) return ErrUnexpectedEOF;
    const size_t n = size_t(body[0]) << 8 | body[1];
    body = body.subspan(2);
    // Matches the streamed reading, where the data read ends before its first byte: {0, 4} at the
    // end gives EOF, {0, 5, 'a', 'b'} unexpected EOF.
    if (n > 0 && body.empty()) return ErrEOF;
    if (body.size() < n) return ErrUnexpectedEOF;
    fn(body.first(n));
    body = body.subspan(n);
  }
  return Ok();
}

namespace {

bool SchemeChars(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// %q of a scheme: quoted, with quotes and backslashes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<std::string> NormalizeURL(std::string_view url) {
  if (url.empty()) return NewError("mekya: empty url");
  std::string scheme;
  std::string_view rest = url;
  const size_t colon = url.find(':');
  const size_t stop = url.find_first_of("/?#");
  // A colon ends a scheme only before the first '/', '?' or '#'; in "//host:8443/p" it belongs to
  // the port, and the scheme defaults to https.
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop) && colon > 0) {
    if (!SchemeChars(url.substr(0, colon))) return Errorf("parse %q: first path segment in URL cannot contain colon", std::string(url));
    scheme = std::string(url.substr(0, colon));
    for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    rest = url.substr(colon + 1);
  } else if (colon == 0) {
    return Errorf("parse %q: missing protocol scheme", std::string(url));
  }
  if (scheme.empty()) scheme = "https";
  if (scheme != "https") return Errorf("mekya: unsupported url scheme %s", Quote(scheme));
  if (rest.substr(0, 2) != "//") return NewError("mekya: empty url host");
  std::string_view after = rest.substr(2);
  const size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  const size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host[0] == ':') return NewError("mekya: empty url host");
  return "https:" + std::string(rest);
}

}  // namespace engine::transport::mekya
