/*
 * Plays the server for one known user, with the clock passed in by the caller. Accept runs
 * ReadRequest, which authenticates and decrypts the header and has ParseHeader take it apart, then
 * builds a ServerConn from the result. The alter id count alone decides which header is expected:
 * 0 means AEAD, anything else legacy. The response header waits for the first Write, which is also
 * where the forged bytes go in. No request is remembered, so the same bytes can be served twice.
 */
#pragma once
// The server half of VMess for tests: authenticates a request header (AEAD or legacy), then
// serves the body as a stream, with switches that forge the answer. Header-only, used by
// this package's tests and the adapter's.

#include <cstring>
#include <memory>
#include <vector>

#include "core/engine/common/utils/uuid.h"
#include "core/engine/transport/vmessproto/client.h"

namespace engine::transport::vmessproto::testserver {

// What ParseHeader took from the header, with the response key and IV it derived; ServerConn
// builds its reader from keys and its writer from respKey and respIV.
struct Request {
  RequestKeys keys;
  bool aead = false;
  // Stored as received; ParseHeader does not compare it with anything.
  uint8_t version = 0;
  NetAddr dest;  // absent for the mux command
  std::array<uint8_t, 16> respKey{}, respIV{};
};

// With both switches off the answer is a regular one.
struct Forgery {
  // Flips the lowest bit, so a response byte of 0x2A goes out as 0x2B.
  bool wrongResponseByte = false;
  // Flips the top bit of the last byte of the first sealed chunk, once per connection.
  bool flipFirstChunkTag = false;
};

// Big-endian: {0x01, 0xBB} with n = 2 gives 443.
inline uint64_t TestBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Checks the header bytes (version through checksum) and takes them apart.
inline Result<Request> ParseHeader(const std::vector<uint8_t>& h, bool aead) {
  if (h.size() < 38 + 4) return NewError("test server: short header");
  Request r;
  r.aead = aead;
  r.version = h[0];
  std::memcpy(r.keys.iv.data(), &h[1], 16);
  std::memcpy(r.keys.key.data(), &h[17], 16);
  r.keys.responseAuth = h[33];
  r.keys.option = h[34];
  r.keys.security = Security(h[35] & 0x0F);
  // The high nibble is the padding length, the low one the security: 0x35 is 3 bytes of padding
  // and security 5.
  size_t pad = h[35] >> 4;
  r.keys.command = Command(h[37]);
  size_t off = 38;
  if (r.keys.command != Command::kMux) {
    uint16_t port = uint16_t(TestBE(&h[off], 2));
    uint8_t atyp = h[off + 2];
    off += 3;
    std::string net = r.keys.command == Command::kUDP ? "udp" : "tcp";
    if (atyp == 1) {
      r.dest = NetAddr(net, AddrPort(IP::FromBytes(std::span(&h[off], 4)), port));
      off += 4;
    } else if (atyp == 3) {
      r.dest = NetAddr(net, AddrPort(IP::FromBytes(std::span(&h[off], 16)), port));
      off += 16;
    } else if (atyp == 2) {
      size_t len = h[off];
      r.dest = NetAddr::Host(net, std::string(reinterpret_cast<const char*>(&h[off + 1]), len), port);
      off += 1 + len;
    } else {
      return NewError("test server: bad address type");
    }
  }
  off += pad;
  // Comes before the checksum is read, as it proves that exactly four bytes follow off. A mux
  // header with 3 bytes of padding has off = 41 and a size of 45.
  if (off + 4 != h.size()) return NewError("test server: header length mismatch");
  if (uint32_t(TestBE(&h[off], 4)) != Fnv1a32(std::span(h.data(), off))) return NewError("test server: bad checksum");
  r.respKey = ResponseKey(r.keys.key, aead);
  r.respIV = ResponseKey(r.keys.iv, aead);
  return r;
}

// The time now is in seconds, and c must outlive the coroutine, which holds it by reference.
inline awaitable<Result<Request>> ReadRequest(Conn& c, common::utils::UUID user, int alterId, int64_t now) {
  auto cmdKey = CmdKey(user);
  uint8_t auth[16];
  if (auto r = co_await ReadFull(c, std::span(auth, 16)); !r) co_return r.error();
  if (alterId == 0) {
    // Decrypted in a copy, because the id as received is needed below for the header keys and as
    // additional data.
    std::array<uint8_t, 16> id{};
    std::memcpy(id.data(), auth, 16);
    auto k = KDF16(cmdKey, {Bytes("AES Auth ID Encryption")});
    if (auto r = AES128Block(k, id, false); !r) co_return r.error();
    if (uint32_t(TestBE(&id[12], 4)) != Crc32(std::span(id.data(), 12))) co_return NewError("test server: bad auth id");
    int64_t ts = int64_t(TestBE(id.data(), 8));
    if (ts < now - 120 || ts > now + 120) co_return NewError("test server: auth id out of time");
    // A 2-byte length with its 16-byte tag, then the 8-byte nonce.
    uint8_t rest[18 + 8];
    if (auto r = co_await ReadFull(c, std::span(rest, sizeof(rest))); !r) co_return r.error();
    std::span<const uint8_t> aid(auth, 16), nonce(rest + 18, 8);
    auto la = Aead::New(Aead::Kind::kAES128GCM, KDF16(cmdKey, {Bytes("VMess Header AEAD Key_Length"), aid, nonce}));
    auto ln = KDF(cmdKey, {Bytes("VMess Header AEAD Nonce_Length"), aid, nonce});
    if (!la->Open(ln.data(), rest, 18, aid)) co_return NewError("test server: header length forged");
    // Open worked in place, so rest now starts with the plain length. Two bytes limit it to 65535,
    // and h to 65551 with the tag.
    size_t len = size_t(TestBE(rest, 2));
    std::vector<uint8_t> h(len + 16);
    if (auto r = co_await ReadFull(c, h); !r) co_return r.error();
    auto ha = Aead::New(Aead::Kind::kAES128GCM, KDF16(cmdKey, {Bytes("VMess Header AEAD Key"), aid, nonce}));
    auto hn = KDF(cmdKey, {Bytes("VMess Header AEAD Nonce"), aid, nonce});
    if (!ha->Open(hn.data(), h.data(), h.size(), aid)) co_return NewError("test server: header forged");
    // Drops the tag, since ParseHeader expects the checksum to be the last four bytes.
    h.resize(len);
    co_return ParseHeader(h, true);
  }
  // Legacy: find the alter id and time the authentication was made with.
  auto ids = AlterIDs(user, alterId);
  // The hash may also have been made under the user's own id.
  ids.insert(ids.begin(), user);
  // Negative means no match yet, which also ends the search after the second that matched. The
  // time itself is kept because the IV is made from it.
  int64_t found = -1;
  for (int64_t ts = now - 120; ts <= now + 120 && found < 0; ++ts) {
    uint8_t tb[8];
    for (int i = 0; i < 8; ++i) tb[i] = uint8_t(uint64_t(ts) >> (56 - 8 * i));
    for (const auto& id : ids) {
      auto mac = HmacMD5(id.bytes, std::span<const uint8_t>(tb, 8));
      if (std::memcmp(mac.data(), auth, 16) == 0) found = ts;
    }
  }
  if (found < 0) co_return NewError("test server: unknown user");
  uint8_t tb4[32];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 8; ++i) tb4[8 * j + i] = uint8_t(uint64_t(found) >> (56 - 8 * i));
  auto iv = MD5(std::span<const uint8_t>(tb4, 32));
  auto cfb = CfbStream::New(cmdKey, iv, false);
  std::vector<uint8_t> h;
  // Appends n decrypted bytes to h. The position is kept as an index because resize may move the
  // storage, and calls must follow the wire order since the cipher stream runs on.
  auto more = [&](size_t n) -> awaitable<Result<void>> {
    size_t at = h.size();
    h.resize(at + n);
    if (auto r = co_await ReadFull(c, std::span(h.data() + at, n)); !r) co_return r.error();
    cfb->XorInPlace(h.data() + at, n);
    co_return Ok();
  };
  if (auto r = co_await more(38); !r) co_return r.error();
  if (Command(h[37]) != Command::kMux) {
    if (auto r = co_await more(3); !r) co_return r.error();
    uint8_t atyp = h[40];
    // Other types read no address bytes; ParseHeader then refuses them.
    size_t alen = atyp == 1 ? 4 : atyp == 3 ? 16 : 0;
    if (atyp == 2) {
      if (auto r = co_await more(1); !r) co_return r.error();
      alen = h[41];
    }
    if (auto r = co_await more(alen); !r) co_return r.error();
  }
  if (auto r = co_await more(size_t(h[35] >> 4) + 4); !r) co_return r.error();
  co_return ParseHeader(h, false);
}

// The request body as a stream, the response header sent with the first write.
class ServerConn final : public Conn {
 public:
  // Takes a finished reader and writer because making them can fail, which New reports as an
  // error.
  ServerConn(ConnPtr c, Request req, Forgery f, ChunkReader r, ChunkWriter w)
      : c_(std::move(c)), req_(std::move(req)), forge_(f), r_(std::move(r)), w_(std::move(w)), buf_(65536) {}

  static Result<std::shared_ptr<ServerConn>> New(ConnPtr c, Request req, Forgery f = {}) {
    auto r = ChunkReader::New(req.keys, req.keys.key, req.keys.iv);
    if (!r) return r.error();
    auto w = ChunkWriter::New(req.keys, req.respKey, req.respIV);
    if (!w) return w.error();
    return std::make_shared<ServerConn>(std::move(c), std::move(req), f, std::move(*r), std::move(*w));
  }

  const Request& request() const { return req_; }

  // Hands out one chunk over as many calls as b needs: a chunk of 100 bytes read with a 64-byte b
  // gives 64, then 36. The next chunk is read only when nothing is left, since it goes into the
  // same buffer.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pending_.empty()) {
      auto chunk = co_await r_.ReadChunk(*c_, buf_);
      if (!chunk) co_return chunk.error();
      pending_ = *chunk;
    }
    size_t n = std::min(b.size(), pending_.size());
    std::memcpy(b.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    co_return n;
  }
  // One chunk (one datagram under the UDP command).
  awaitable<Result<std::span<uint8_t>>> ReadChunk() { return r_.ReadChunk(*c_, buf_); }

  // Collects the response header, if still due, and the sealed chunks in out and sends them in one
  // write. The result counts the caller's bytes only.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    std::vector<uint8_t> out;
    if (!responded_) {
      responded_ = true;
      uint8_t h[4] = {uint8_t(req_.keys.responseAuth ^ (forge_.wrongResponseByte ? 1 : 0)), 0, 0, 0};
      if (req_.aead) {
        // The sealed length takes 2 + 16 bytes and the sealed header 4 + 16, 38 in all.
        out.resize(18 + 4 + 16);
        out[0] = 0;
        out[1] = 4;
        auto la = Aead::New(Aead::Kind::kAES128GCM, KDF16(req_.respKey, {Bytes("AEAD Resp Header Len Key")}));
        auto ln = KDF(req_.respIV, {Bytes("AEAD Resp Header Len IV")});
        (void)la->Seal(ln.data(), out.data(), 2);
        std::memcpy(out.data() + 18, h, 4);
        auto pa = Aead::New(Aead::Kind::kAES128GCM, KDF16(req_.respKey, {Bytes("AEAD Resp Header Key")}));
        auto pn = KDF(req_.respIV, {Bytes("AEAD Resp Header IV")});
        (void)pa->Seal(pn.data(), out.data() + 18, 4);
      } else {
        auto cfb = CfbStream::New(req_.respKey, req_.respIV, true);
        cfb->XorInPlace(h, 4);
        out.assign(h, h + 4);
        // The body continues this cipher stream, so the handover has to come before the first
        // Seal.
        w_.ContinueCfb(std::move(*cfb));
      }
    }
    size_t done = 0;
    // An empty write still has to send one chunk, with n = 0; this flag lets the loop run once for
    // it.
    bool end = b.empty();
    while (done < b.size() || end) {
      // A datagram must stay in one chunk, while stream data is cut: 20000 bytes go out as 8192,
      // 8192 and 3616.
      size_t n = req_.keys.command == Command::kUDP ? b.size() : std::min<size_t>(b.size() - done, 8192);
      size_t at = out.size();
      // Leaves room around the data for what Seal adds; the size it returns then trims out to the
      // bytes really used.
      out.resize(at + w_.Front() + n + w_.Back());
      if (n) std::memcpy(out.data() + at + w_.Front(), b.data() + done, n);
      auto sealed = w_.Seal(out.data() + at, n);
      if (!sealed) co_return sealed.error();
      out.resize(at + *sealed);
      if (forge_.flipFirstChunkTag && !flipped_) {
        flipped_ = true;
        out.back() ^= 0x80;
      }
      done += n;
      end = false;
    }
    auto w = co_await c_->Write(out);
    if (!w) co_return w.error();
    co_return b.size();
  }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
  Request req_;
  Forgery forge_;
  ChunkReader r_;
  ChunkWriter w_;
  std::vector<uint8_t> buf_;
  // What Read has not yet handed out of the last chunk. ReadChunk also fills buf_ but does not
  // look here, so it should not be called while a part is left.
  std::span<uint8_t> pending_;
  bool responded_ = false, flipped_ = false;
};

// The header is read through a reference first; the connection is handed to ServerConn only once
// the request is accepted.
inline awaitable<Result<std::shared_ptr<ServerConn>>> Accept(ConnPtr c, common::utils::UUID user, int alterId,
                                                            int64_t now, Forgery f = {}) {
  auto req = co_await ReadRequest(*c, user, alterId, now);
  if (!req) co_return req.error();
  co_return ServerConn::New(std::move(c), std::move(*req), f);
}

}  // namespace engine::transport::vmessproto::testserver
