/*
 * Wraps a connection so that the first bytes each way look like an HTTP upgrade to WebSocket,
 * while everything later passes through unchanged. The client end puts a request head in front of
 * its first write and strips the response head on its first read. The server end mirrors this: it
 * parses the request with ParseHead and answers with a 101 response. Each end keeps one flag per
 * direction, so reading and writing switch to plain bytes independently. Payload that arrived
 * early but did not fit the caller's buffer waits in buf_ and is delivered before anything newer.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/simple-obfs/util.h"

namespace engine::transport::simpleobfs {

namespace {

// Bounds the response head plus whatever payload arrives in the same read, since both land in one
// buffer.
constexpr size_t kResponseBuf = 32 * 1024;
constexpr size_t kMaxRequestHead = 8 * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The two version numbers of the Server header, drawn once per process.
const std::pair<int, int>& ServerVersion() {
  // The test expects 0 to 10 for the first number and 0 to 11 for the second. Being static, the
  // pair stays the same across connections, as one server's version would.
  static const std::pair<int, int> v{RandIntn(11), RandIntn(12)};
  return v;
}

// A space, control byte, DEL or non-ASCII byte fails, as does a URL delimiter. CR and LF fall
// under the 0x20 limit, so a host cannot end the Host line early and add header lines of its own.
bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  for (unsigned char ch : h) {
    if (ch <= 0x20 || ch >= 0x7f || ch == '/' || ch == '?' || ch == '#' || ch == '@' || ch == '\\') return false;
  }
  return true;
}

class HTTPObfs final : public engine::Conn {
 public:
  HTTPObfs(ConnPtr c, std::string host, std::string port)
      : conn_(std::move(c)), host_(std::move(host)), port_(std::move(port)) {}

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (!firstRequest_) co_return co_await conn_->Write(b);
    // Checked before firstRequest_ is cleared: with a bad host every write fails here and nothing
    // reaches the connection.
    if (!ValidHost(host_)) co_return Errorf("parse \"http://%s/\": invalid character in host name", host_);
    firstRequest_ = false;
    std::string head = "GET / HTTP/1.1\r\nHost: " + host_;
    // For bing.com, port 8388 gives "Host: bing.com:8388" and port 80 gives "Host: bing.com".
    if (port_ != "80") head += ":" + port_;
    head += "\r\nUser-Agent: curl/7." + std::to_string(RandIntn(54)) + "." + std::to_string(RandIntn(2)) + "\r\n";
    // Counts only the payload of this first write; later writes follow as raw stream bytes outside
    // the declared body. An empty first write still sends the head, without this header.
    if (!b.empty()) head += "Content-Length: " + std::to_string(b.size()) + "\r\n";
    // 16 random bytes encode to 24 characters, the last two being "==" padding.
    uint8_t key[16];
    if (RAND_bytes(key, sizeof key) != 1) co_return NewError("crypto/rand: random source failed");
    head += "Connection: Upgrade\r\nSec-Websocket-Key: " + common::encoding::base64::URLEncoding.EncodeToString(key) +
            "\r\nUpgrade: websocket\r\n\r\n";
    // One write for a request that fits the buffer, as a buffered request writer sends it.
    size_t total = head.size() + b.size();
    if (total <= common::pool::kMaxClassSize) {
      auto buf = common::pool::Get(int64_t(total));
      std::memcpy(buf.data(), head.data(), head.size());
      if (!b.empty()) std::memcpy(buf.data() + head.size(), b.data(), b.size());
      auto w = co_await conn_->Write(std::span<const uint8_t>(buf.data(), total));
      (void)common::pool::Put(std::move(buf));
      if (!w) co_return w.error();
      // The count covers the caller's bytes only; adding the head would report more than was
      // passed in.
      co_return b.size();
    }
    auto h = co_await conn_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    if (!h) co_return h.error();
    auto w = co_await conn_->Write(b);
    if (!w) co_return w.error();
    co_return b.size();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Leftover payload precedes anything still on the connection, so it has to be drained first. A
    // non-null buf_ is the sign that some is left.
    if (buf_.data()) {
      size_t n = std::min(b.size(), len_ - off_);
      std::memcpy(b.data(), buf_.data() + off_, n);
      off_ += n;
      // The buffer goes back once its last byte is delivered. The test at the top of Read relies
      // on buf_ being null after this move.
      if (off_ == len_) (void)common::pool::Put(std::move(buf_));
      co_return n;
    }
    if (!firstResponse_) co_return co_await conn_->Read(b);
    // The response head may come in several reads; it must end within the buffer.
    auto buf = common::pool::Get(int64_t(kResponseBuf));
    size_t have = 0, end = std::string_view::npos;
    while (end == std::string_view::npos) {
      // The buffer is full and holds no blank line, so the stream is given up as ended.
      if (have == kResponseBuf) {
        (void)common::pool::Put(std::move(buf));
        co_return ErrEOF;
      }
      auto n = co_await conn_->Read(std::span(buf.data() + have, kResponseBuf - have));
      if (!n) {
        (void)common::pool::Put(std::move(buf));
        co_return n.error();
      }
      // The terminator can straddle two reads, so the search steps back three bytes. If 40 bytes
      // are held and end in "\r\n\r", the search resumes at 37 and finds the end when "\n"
      // arrives.
      size_t from = have > 3 ? have - 3 : 0;
      have += *n;
      std::string_view s(reinterpret_cast<const char*>(buf.data()), have);
      end = s.find(kHeadEnd, from);
    }
    firstResponse_ = false;
    size_t start = end + kHeadEnd.size();
    if (start == have) {
      (void)common::pool::Put(std::move(buf));
      // A read gives at least one byte: the payload follows in later reads.
      co_return co_await conn_->Read(b);
    }
    // With a 60-byte head, 67 bytes held and room for 3, this copies bytes 60 to 62; off_ becomes
    // 63 and len_ 67, leaving 4 for later reads.
    size_t n = std::min(b.size(), have - start);
    std::memcpy(b.data(), buf.data() + start, n);
    if (start + n < have) {
      buf_ = std::move(buf);
      off_ = start + n;
      len_ = have;
    } else {
      (void)common::pool::Put(std::move(buf));
    }
    co_return n;
  }

  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return conn_->SetWriteDeadline(t); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  std::shared_ptr<engine::Conn> Upstream() const override { return conn_; }
  // The reader may be bypassed only when the head is gone and no payload is parked here; otherwise
  // those bytes would be lost.
  bool ReaderReplaceable() const override { return !firstResponse_ && !buf_.data(); }
  bool WriterReplaceable() const override { return !firstRequest_; }

 private:
  ConnPtr conn_;
  std::string host_, port_;
  // Holds undelivered payload in the range off_ to len_; null when there is none.
  common::pool::Bytes buf_;
  size_t off_ = 0, len_ = 0;
  bool firstRequest_ = true, firstResponse_ = true;
};

// The parts of a request head the server looks at.
struct RequestHead {
  std::string method;
  std::string connection;  // the value of the first Connection header
  uint64_t contentLength = 0;
};

// Expects a head that contains at least one CRLF, which the caller guarantees by reading up to the
// blank line; eol is therefore a real position.
Result<RequestHead> ParseHead(std::string_view head) {
  static const Error malformed = NewError("malformed HTTP request");
  RequestHead r;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // First and last space delimit the target: "GET / HTTP/1.1" gives 3 and 5. A line with a single
  // space makes both equal and is refused.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1."))
    return Errorf("malformed HTTP request %q", std::string(line.substr(0, 64)));
  r.method = std::string(line.substr(0, sp1));
  bool sawConnection = false, sawLength = false;
  for (size_t at = eol + 2; at < head.size();) {
    size_t e = head.find("\r\n", at);
    if (e == std::string_view::npos) e = head.size();
    std::string_view h = head.substr(at, e - at);
    // May step past the end of head when the last line has no CRLF; the loop condition then stops
    // the scan.
    at = e + 2;
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed;
    std::string name(h.substr(0, colon));
    // Header names are compared without regard to case; the values keep theirs, so the caller's
    // test for "Upgrade" is exact.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "connection" && !sawConnection) {
      sawConnection = true;
      r.connection = std::string(value);
    } else if (name == "content-length") {
      uint64_t v = 0;
      // Nineteen digits are at most 9,999,999,999,999,999,999, which fits in 64 bits, so the sum
      // below cannot overflow.
      if (value.empty() || value.size() > 19) return NewError("bad Content-Length");
      for (char ch : value) {
        if (ch < '0' || ch > '9') return NewError("bad Content-Length");
        v = v * 10 + uint64_t(ch - '0');
      }
      // A repeated header is accepted when it states the same number and refused when the two
      // differ.
      if (sawLength && v != r.contentLength) return NewError("bad Content-Length");
      sawLength = true;
      r.contentLength = v;
    }
  }
  return r;
}

// The server end. bio_ may hold bytes beyond the ones asked for, so all reading has to go through
// it, while writes go straight to conn_.
class HTTPObfsServer final : public engine::Conn {
 public:
  // bio_ is built from conn_, not from the moved-out c, which works because conn_ is declared
  // first.
  explicit HTTPObfsServer(ConnPtr c) : conn_(std::move(c)), bio_(conn_, common::net::BufReader::kDefaultSize) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (buf_.data()) {
      size_t n = std::min(b.size(), len_ - off_);
      std::memcpy(b.data(), buf_.data() + off_, n);
      off_ += n;
      if (off_ == len_) (void)common::pool::Put(std::move(buf_));
      co_return n;
    }
    if (!firstRequest_) co_return co_await bio_.Read(b);
    std::string head;
    // Reading byte by byte stops exactly behind the blank line, so body and stream bytes stay in
    // bio_ for the reads below.
    while (!head.ends_with(kHeadEnd)) {
      if (head.size() >= kMaxRequestHead) co_return NewError("HTTP request head too large");
      auto ch = co_await bio_.ReadByte();
      if (!ch) co_return ch.error();
      head.push_back(char(*ch));
    }
    auto req = ParseHead(head);
    if (!req) co_return req.error();
    // A well-formed request of the wrong kind ends as EOF, whereas a malformed one returns its
    // parse error.
    if (req->method != "GET" || req->connection != "Upgrade") co_return ErrEOF;
    firstRequest_ = false;
    // A Content-Length of 1000000000000 becomes 65536 here, which bounds the allocation; the bytes
    // beyond it come out of bio_ on later reads.
    size_t body = size_t(std::min<uint64_t>(req->contentLength, kMaxRequestBody));
    if (body == 0) co_return co_await bio_.Read(b);
    auto buf = common::pool::Get(int64_t(body));
    // Waits for the whole body before delivering any of it, even if the caller's buffer is small.
    if (auto r = co_await ReadFullFrom(std::span(buf.data(), body)); !r) {
      (void)common::pool::Put(std::move(buf));
      co_return r.error();
    }
    size_t n = std::min(b.size(), body);
    std::memcpy(b.data(), buf.data(), n);
    if (n < body) {
      buf_ = std::move(buf);
      off_ = n;
      len_ = body;
    } else {
      (void)common::pool::Put(std::move(buf));
    }
    co_return n;
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (firstResponse_) {
      const auto& [minor, patch] = ServerVersion();
      uint8_t accept[16];
      if (RAND_bytes(accept, sizeof accept) != 1) co_return NewError("crypto/rand: random source failed");
      std::string resp = "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1." + std::to_string(minor) + "." +
                         std::to_string(patch) + "\r\nDate: " + HTTPDate() +
                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                         common::encoding::base64::URLEncoding.EncodeToString(accept) + "\r\n\r\n";
      // The head travels in a write of its own and the payload follows in the next one. The flag
      // is cleared only after success, so a failed head is tried again on the next write.
      auto w = co_await conn_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
      if (!w) co_return w.error();
      firstResponse_ = false;
    }
    co_return co_await conn_->Write(b);
  }

  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return conn_->SetWriteDeadline(t); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  std::shared_ptr<engine::Conn> Upstream() const override { return conn_; }

 private:
  static std::string HTTPDate() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char out[64];
    size_t n = std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S %Z", &tm);
    return std::string(out, n);
  }
  awaitable<Result<void>> ReadFullFrom(std::span<uint8_t> b) {
    while (!b.empty()) {
      auto n = co_await bio_.Read(b);
      // The stream ended inside the declared body, which must not look like a clean end to the
      // caller.
      if (!n) co_return Is(n.error(), ErrEOF) ? ErrUnexpectedEOF : n.error();
      b = b.subspan(*n);
    }
    co_return Ok();
  }

  ConnPtr conn_;
  common::net::BufReader bio_;
  common::pool::Bytes buf_;
  size_t off_ = 0, len_ = 0;
  bool firstRequest_ = true, firstResponse_ = true;
};

}  // namespace

ConnPtr NewHTTPObfs(ConnPtr c, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(c), std::move(host), std::move(port));
}
ConnPtr NewHTTPObfsServer(ConnPtr c) { return std::make_shared<HTTPObfsServer>(std::move(c)); }

}  // namespace engine::transport::simpleobfs
