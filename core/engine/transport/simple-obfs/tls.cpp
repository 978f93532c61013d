/*
 * Carries a byte stream in messages shaped like TLS. The first chunk each way is embedded in a
 * hello message, and later chunks are framed as records with a 5-byte header. TLSBase holds the
 * shared framing, and its two subclasses supply the hello and know how many bytes to drop from the
 * peer's. Those skip counts match the layouts built by makeClientHelloMsg and makeServerHello, so
 * a change to a hello needs the same change in the opposite reader.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/pool/pool.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/simple-obfs/obfs.h"

namespace engine::transport::simpleobfs {

namespace {

constexpr uint8_t kCipherSuites[] = {
    0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b, 0xc0, 0x2f,
    0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67, 0xc0, 0x0a,
    0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d,
    0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff,
};
// 28 two-byte entries. The size is part of the fixed 217 bytes of the client hello and shifts the
// ticket length that the server expects at offset 140.
static_assert(sizeof kCipherSuites == 56);
constexpr uint8_t kClientTail[] = {
    // point formats 1, 0, 2
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,
    // groups x25519, secp256r1, secp521r1, secp384r1
    0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,
    // signature algorithms
    0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05, 0x03,
    0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03,
    // encrypt-then-MAC, extended master secret
    0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00,
};
// The server drops exactly this many bytes after the server name, using a literal 66.
static_assert(sizeof kClientTail == 66);
// ServerHello from the compression byte on: extensions length 0 (as peers send it), the
// renegotiation-info, extended-master-secret and point-format extensions, ChangeCipherSpec,
// and the head of the handshake record that carries the first chunk.
constexpr uint8_t kServerTail[] = {
    0x00, 0x00, 0x00, 0xff, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x0b, 0x00, 0x02,
    0x01, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03,
};
// The hello in front of the first chunk's length is 11 + 32 + 1 + 32 + 2 + 27 = 105 bytes, the
// skip the client uses.
static_assert(sizeof kServerTail == 27);

// High byte first, keeping the low 16 bits only: 16384 becomes 0x40 0x00.
void Put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void PutRandom(std::vector<uint8_t>& b, size_t n) {
  size_t at = b.size();
  b.resize(at + n);
  RAND_bytes(b.data() + at, int(n));
}
uint32_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The record framing shared by both sides: write side cuts into 16 KiB records, the first
// one inside the hello; read side skips the bytes in front of a length, then delivers the
// record's payload straight into the caller's buffer.
class TLSBase : public engine::Conn {
 public:
  explicit TLSBase(ConnPtr c) : conn_(std::move(c)) {}

  // An empty write never enters the loop, so nothing is sent and the hello stays pending. No chunk
  // exceeds 16384 bytes, which keeps its length within two bytes.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    for (size_t done = 0; done < b.size();) {
      size_t n = std::min(b.size() - done, kChunkSize);
      auto w = co_await WriteChunk(b.subspan(done, n));
      if (!w) co_return w.error();
      done += n;
    }
    co_return b.size();
  }

  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return conn_->SetWriteDeadline(t); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  std::shared_ptr<engine::Conn> Upstream() const override { return conn_; }

 protected:
  // Builds the opening message around the first chunk; WriteChunk calls it once per connection.
  virtual std::vector<uint8_t> Hello(std::span<const uint8_t> chunk) = 0;

  awaitable<Result<size_t>> WriteChunk(std::span<const uint8_t> chunk) {
    if (firstWrite_) {
      auto hello = Hello(chunk);
      firstWrite_ = false;
      auto w = co_await conn_->Write(hello);
      if (!w) co_return w.error();
      // Reports the chunk's size rather than the hello's, because Write advances through the
      // caller's data by its own count.
      co_return chunk.size();
    }
    auto buf = common::pool::Get(int64_t(5 + chunk.size()));
    uint8_t* p = buf.data();
    p[0] = 0x17, p[1] = 0x03, p[2] = 0x03;
    p[3] = uint8_t(chunk.size() >> 8), p[4] = uint8_t(chunk.size());
    std::memcpy(p + 5, chunk.data(), chunk.size());
    // Header and payload go out in one write. The pooled buffer must stay alive until it completes
    // and is returned before the result is checked, so a failure releases it too.
    auto w = co_await conn_->Write(std::span<const uint8_t>(p, 5 + chunk.size()));
    (void)common::pool::Put(std::move(buf));
    if (!w) co_return w.error();
    co_return chunk.size();
  }

  // Called while remain_ is above zero. Fills the smaller of b and the rest of the record, so it
  // never reads into the next header.
  awaitable<Result<size_t>> ReadRemain(std::span<uint8_t> b) {
    size_t n = std::min(b.size(), remain_);
    if (auto r = co_await ReadFull(*conn_, b.first(n)); !r) co_return r.error();
    remain_ -= n;
    co_return n;
  }

  // Drops skip bytes, reads a 2-byte length L and then the first part of L bytes into b.
  // A record of length 0 gives 0.
  awaitable<Result<size_t>> ReadRecord(std::span<uint8_t> b, size_t skip) {
    // The dropped bytes pass through in pieces of at most 256, so skip may be any size.
    uint8_t scratch[256];
    while (skip > 0) {
      size_t k = std::min(skip, sizeof scratch);
      if (auto r = co_await ReadFull(*conn_, std::span(scratch, k)); !r) co_return r.error();
      skip -= k;
    }
    uint8_t l[2];
    if (auto r = co_await ReadFull(*conn_, l); !r) co_return r.error();
    size_t len = (size_t(l[0]) << 8) | l[1];
    if (len == 0) co_return size_t(0);
    // The record is larger than b, so one read delivers whatever has arrived. For a 16384-byte
    // record and 1000 bytes read, remain_ becomes 15384 and ReadRemain continues from there.
    if (b.size() < len) {
      auto n = co_await conn_->Read(b);
      if (!n) co_return n.error();
      remain_ = len - *n;
      co_return *n;
    }
    // A record that fits is read whole, and remain_ stays 0.
    if (auto r = co_await ReadFull(*conn_, b.first(len)); !r) co_return r.error();
    co_return len;
  }

  ConnPtr conn_;
  // Payload bytes of the current record not yet delivered; the next header may be read only when
  // this is 0.
  size_t remain_ = 0;
  bool firstWrite_ = true;
};

class TLSObfs final : public TLSBase {
 public:
  TLSObfs(ConnPtr c, std::string server) : TLSBase(std::move(c)), server_(std::move(server)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      if (remain_ > 0) co_return co_await ReadRemain(b);
      // An ordinary record has 3 bytes, type and version, in front of its length.
      size_t skip = 3;
      if (firstResponse_) {
        firstResponse_ = false;
        skip = 105;  // everything of the server hello in front of the first chunk's length
      }
      auto n = co_await ReadRecord(b, skip);
      // A zero result means an empty record, so the loop moves on to the next one instead of
      // handing the caller a zero-byte read. An empty b returns at once.
      if (!n || *n > 0 || b.empty()) co_return n;
    }
  }

 private:
  std::vector<uint8_t> Hello(std::span<const uint8_t> chunk) override { return makeClientHelloMsg(chunk, server_); }
  std::string server_;
  bool firstResponse_ = true;
};

class TLSObfsServer final : public TLSBase {
 public:
  explicit TLSObfsServer(ConnPtr c) : TLSBase(std::move(c)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      if (remain_ > 0) co_return co_await ReadRemain(b);
      if (firstRequest_) {
        firstRequest_ = false;
        // The length read is the session ticket's: the client's first chunk.
        auto n = co_await ReadRecord(b, 140);
        if (!n || *n > 0 || b.empty()) co_return n;
        continue;
      }
      // Reached only when remain_ is 0, that is, once the first chunk has been fully delivered,
      // because these bytes lie directly behind it on the wire.
      if (!sessionTicketDone_) {
        sessionTicketDone_ = true;
        // The rest of the ClientHello: the server-name extension (whatever its length) and
        // the 66 bytes of the fixed extensions after it.
        uint8_t scratch[256];
        // These 9 bytes are the extension type, two lengths, the name type and, in the last two,
        // the length of the name itself.
        if (auto r = co_await ReadFull(*conn_, std::span(scratch, 9)); !r) co_return r.error();
        for (size_t left = (size_t(scratch[7]) << 8) | scratch[8]; left > 0;) {
          size_t k = std::min(left, sizeof scratch);
          if (auto r = co_await ReadFull(*conn_, std::span(scratch, k)); !r) co_return r.error();
          left -= k;
        }
        if (auto r = co_await ReadFull(*conn_, std::span(scratch, 66)); !r) co_return r.error();
      }
      auto n = co_await ReadRecord(b, 3);
      if (!n || *n > 0 || b.empty()) co_return n;
    }
  }

 private:
  std::vector<uint8_t> Hello(std::span<const uint8_t> chunk) override { return makeServerHello(chunk); }
  bool firstRequest_ = true, sessionTicketDone_ = false;
};

}  // namespace

// Each length counts the bytes behind it: 217 + D + S in total, less 5 for the record header gives
// 212, less 4 for the handshake header gives 208, and the extensions take 79 + D + S.
std::vector<uint8_t> makeClientHelloMsg(std::span<const uint8_t> data, std::string_view server) {
  const size_t D = data.size(), S = server.size();
  std::vector<uint8_t> b;
  b.reserve(217 + D + S);
  b.insert(b.end(), {0x16, 0x03, 0x01});
  Put16(b, 212 + D + S);
  b.insert(b.end(), {0x01, 0x00});
  Put16(b, 208 + D + S);
  b.insert(b.end(), {0x03, 0x03});
  Put32(b, UnixSeconds(ntp::Now()));
  PutRandom(b, 28);
  b.push_back(32);
  PutRandom(b, 32);
  Put16(b, sizeof kCipherSuites);
  b.insert(b.end(), std::begin(kCipherSuites), std::end(kCipherSuites));
  b.insert(b.end(), {0x01, 0x00});
  Put16(b, 79 + D + S);
  b.insert(b.end(), {0x00, 0x23});
  // The data stands where a session ticket would, with its length at offset 140 and its first byte
  // at 142.
  Put16(b, D);
  b.insert(b.end(), data.begin(), data.end());
  b.insert(b.end(), {0x00, 0x00});
  Put16(b, S + 5);
  Put16(b, S + 3);
  b.push_back(0x00);
  Put16(b, S);
  b.insert(b.end(), server.begin(), server.end());
  b.insert(b.end(), std::begin(kClientTail), std::end(kClientTail));
  return b;
}

// The two handshake lengths in the opening bytes are constant because the data lies outside them,
// in a later record.
std::vector<uint8_t> makeServerHello(std::span<const uint8_t> data) {
  std::vector<uint8_t> b;
  b.reserve(107 + data.size());
  b.insert(b.end(), {0x16, 0x03, 0x01, 0x00, 0x5b, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03});
  Put32(b, UnixSeconds(std::chrono::system_clock::now()));
  PutRandom(b, 28);
  b.push_back(32);
  PutRandom(b, 32);
  b.insert(b.end(), {0xcc, 0xa8});
  b.insert(b.end(), std::begin(kServerTail), std::end(kServerTail));
  // This length lands at offset 105, right behind the bytes the client skips.
  Put16(b, data.size());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

ConnPtr NewTLSObfs(ConnPtr c, std::string server) { return std::make_shared<TLSObfs>(std::move(c), std::move(server)); }
ConnPtr NewTLSObfsServer(ConnPtr c) { return std::make_shared<TLSObfsServer>(std::move(c)); }

}  // namespace engine::transport::simpleobfs
