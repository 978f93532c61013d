/*
 * Seals and opens 2022-method streams and datagrams for both roles. Parse2022 turns a method name
 * and its keys into a Config2022, which the connections and PacketKeys2022 then share unchanged. A
 * stream direction starts with a random salt that SessionAEAD turns into a subkey; after that,
 * both ends must seal and open in the same order, because the nonce is a counter. A client stream
 * has to send its request header before a read can succeed, as the response is checked against the
 * request salt. On the server, Accept2022 reads the request and passes its reader state on to a
 * Conn2022.
 */
#include "core/engine/transport/shadowsocks/method/ss2022.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/shadowsocks/blake3/blake3.h"
#include "core/engine/transport/shadowsocks/method/addr.h"

namespace engine::transport::shadowsocks::method {

namespace {

// Two contexts keep the derived keys apart: the same key and salt give one subkey for payload and
// an unrelated one for identity headers. Both peers must use these exact strings.
constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";
constexpr int64_t kMaxTimeDiff = 30;  // seconds between the peers' clocks
constexpr size_t kMaxPadding = 900;
constexpr size_t kTag = shadowaead::kTagSize;
constexpr size_t kMaxChunk = 0xFFFF;
// A stream reader receives as much as is waiting into a buffer that holds the largest chunk
// (length, payload and both tags) and more, so a chunk costs no read of its own while more
// are waiting.
constexpr size_t kRecvBuf = 96 * 1024;
// Fill relies on this: once the waiting bytes are moved to the front, the largest chunk, 2 + 16 +
// 65535 + 16 = 65569 bytes, fits behind them.
static_assert(kRecvBuf >= 2 + 16 + kMaxChunk + 16);
constexpr size_t kWriteBuf = 65536;
// What the writer can put in one chunk of its pooled buffer.
constexpr size_t kWriteChunk = kWriteBuf - 2 - 2 * kTag;
// The first byte of a header names its sender's role. A reader accepts just the other role's
// value, so a message echoed back to its sender is refused.
constexpr uint8_t kClient = 0, kServer = 1;

const Error ErrBadHeaderType = NewError("bad header type");
const Error ErrBadTimestamp = NewError("invalid timestamp");
const Error ErrBadRequestSalt = NewError("bad request salt");
const Error ErrBadSession = NewError("bad client session id");
const Error ErrBadIdentity = NewError("invalid identity header");
const Error ErrShortPacket = NewError("packet too short");

Error RandError() { return NewError("crypto/rand: random source failed"); }

// Big-endian, as are the 64-bit helpers. Bits above the lowest 16 are dropped, so a caller must
// keep v at 65535 or less.
void PutU16(uint8_t* p, size_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
size_t GetU16(const uint8_t* p) { return (size_t(p[0]) << 8) | p[1]; }
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Both limits are included: with the local clock at 1000, timestamps 970 to 1030 pass and 1031
// fails. Callers run this after the header has been opened, so the value is an authenticated one.
Result<void> CheckTime(const Config2022& cfg, const uint8_t* p) {
  int64_t diff = int64_t(GetU64(p)) - cfg.Unix();
  if (diff > kMaxTimeDiff || diff < -kMaxTimeDiff) return ErrBadTimestamp;
  return Ok();
}

// Standard Base64 with padding. Unused bits at the end are not checked: keys written by other
// tools with them set still load.
Result<std::vector<uint8_t>> DecodeKey(std::string_view s) {
  static const Error bad = NewError("decode key");
  // An empty piece between two colons, or after a trailing one, ends here as an error instead of
  // becoming an empty key.
  if (s.empty()) return bad;
  auto out = common::encoding::base64::StdEncoding.Lenient().DecodeString(s);
  if (!out) return bad;
  return out;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One AES block operation with a fixed key (the separate and identity headers).
class AesBlock {
 public:
  AesBlock() = default;
  // Must succeed before Apply is called. The key length selects AES-128 or AES-256, and another
  // length is reported as an error.
  Result<void> Init(std::span<const uint8_t> key, bool enc) {
    const EVP_CIPHER* alg = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 32 ? EVP_aes_256_ecb() : nullptr;
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!alg || !ctx_ || EVP_CipherInit_ex(ctx_.get(), alg, nullptr, key.data(), nullptr, enc) != 1)
      return NewError("crypto/aes: cannot set key");
    // With padding on, OpenSSL would hold back the last block when decrypting. Off, 16 bytes in
    // give 16 bytes out at once.
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    return Ok();
  }
  // ECB carries nothing from one block to the next, so one context serves block after block. It is
  // const here, yet OpenSSL's context is written to, so one AesBlock must not be used by two
  // threads at a time.
  void Apply(const uint8_t in[16], uint8_t out[16]) const {
    int len = 0;
    EVP_CipherUpdate(ctx_.get(), out, &len, in, 16);
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

// The identity header for key i of a stream with this salt.
Result<void> IdentityHeader(const Config2022& cfg, size_t i, std::span<const uint8_t> salt, uint8_t out[16]) {
  uint8_t sub[32], plain[32];
  // Key i enciphers the hash of key i + 1, so i + 1 must be a valid index. With keys A, B, C there
  // are two headers: the first, under A, names B; the second, under B, names C.
  blake3::DeriveKey2(kIdentityContext, cfg.keys[i], salt, std::span(sub, cfg.keySize));
  blake3::Sum(cfg.keys[i + 1], std::span(plain, 32));
  AesBlock b;
  if (auto r = b.Init(std::span(sub, cfg.keySize), true); !r) return r.error();
  // One block is enciphered, so only the first 16 of the 32 hash bytes travel.
  b.Apply(plain, out);
  OPENSSL_cleanse(sub, sizeof sub);
  return Ok();
}

// The salt is the stream's full-length salt, or the 8-byte session id when called for datagrams.
// Either way, one salt gives one subkey, and nonces must not repeat under it.
Result<shadowaead::AEADPtr> SessionAEAD(const Config2022& cfg, std::span<const uint8_t> salt) {
  uint8_t sub[32];
  blake3::DeriveKey2(kSessionContext, cfg.UserKey(), salt, std::span(sub, cfg.keySize));
  auto a = cfg.NewAEAD(std::span(sub, cfg.keySize));
  OPENSSL_cleanse(sub, sizeof sub);
  return a;
}

// The 2022 stream in either role. A client sends its request header (destination, padding,
// first payload) with the first write, or at once; a server has read the request already
// and sends its response header with the first write.
class Conn2022 final : public common::buf::ForwardingConn<engine::Conn, engine::Conn>, public common::buf::EarlyConn {
 public:
  // The server flag decides only which header the first Write sends. A server object also needs
  // SetServerReader before it is read from, or Read would wait for a response header.
  Conn2022(ConnPtr inner, std::shared_ptr<const Config2022> cfg, bool server)
      : ForwardingConn(std::move(inner)), cfg_(std::move(cfg)), server_(server) {}

  // Client: the destination of the request header.
  void SetDestination(socks5::Addr d) { dest_ = std::move(d); }
  // Server: the reader as Accept2022 left it, with the first payload buffered.
  void SetServerReader(std::vector<uint8_t> clientSalt, shadowaead::AEADPtr r, const uint8_t* nonce,
                       std::unique_ptr<uint8_t[]> buf, size_t off, size_t len) {
    // Kept because WriteServerHeader must echo the client's salt.
    salt_ = std::move(clientSalt);
    r_ = std::move(r);
    // Accept2022 has already opened two messages, so its counter is carried over. Starting from
    // zero again would make the next chunk fail to open.
    std::memcpy(rnonce_, nonce, 12);
    rbuf_ = std::move(buf);
    off_ = off;
    len_ = len;
    // No unopened bytes are waiting yet. With a 60-byte header whose payload starts at 40, off_ is
    // 40 and the other three positions are 60.
    rOff_ = rEnd_ = len;
  }

  // Serves what is left of the opened chunk and fetches another one only when that is used up, so
  // a single call returns bytes of one chunk at most.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (!r_) {
      if (auto r = co_await InitClientReader(); !r) co_return r.error();
    }
    // A loop rather than a test, because a chunk may hold no payload; returning zero bytes for it
    // would look like progress.
    while (off_ == len_) {
      auto n = co_await ReadChunk();
      if (!n) co_return n.error();
    }
    size_t n = std::min(b.size(), len_ - off_);
    std::memcpy(b.data(), rbuf_.get() + off_, n);
    off_ += n;
    co_return n;
  }

  // The first write also carries the role's header with as much of b as fits, and the loop sends
  // the remainder as plain chunks. An empty first write still sends the header; a later empty one
  // sends nothing.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    size_t done = 0;
    if (!w_) {
      Result<size_t> n = size_t(0);
      if (server_) {
        n = co_await WriteServerHeader(b);
      } else {
        n = co_await WriteClientHeader(b);
      }
      if (!n) co_return n.error();
      done = *n;
    }
    while (done < b.size()) {
      // The limit is 65536 - 2 - 32 = 65502, which also fits the two-byte length. After the
      // header, 150000 bytes leave as chunks of 65502, 65502 and 18996.
      size_t n = std::min(b.size() - done, kWriteChunk);
      // Length, payload and tags are all written before the chunk leaves: no clearing.
      auto buf = common::pool::GetForOverwrite(int64_t(kWriteBuf));
      PutU16(buf.data(), n);
      // The payload is placed behind the length and the length's tag, so both parts can be sealed
      // where they lie and leave in one write.
      std::memcpy(buf.data() + 2 + kTag, b.data() + done, n);
      auto s = SealChunk(buf.data(), n);
      Result<size_t> w = size_t(0);
      // A failure is held in w rather than returned here, so that the buffer goes back to the pool
      // on this path too.
      if (!s) {
        w = s.error();
      } else {
        w = co_await c_->Write(std::span<const uint8_t>(buf.data(), 2 + 2 * kTag + n));
      }
      (void)common::pool::Put(std::move(buf));
      if (!w) co_return w.error();
      done += n;
    }
    co_return b.size();
  }

  // Sends the request header now (the immediate form).
  awaitable<Result<void>> Handshake() {
    // An empty payload makes WriteClientHeader add random padding. DialConn uses this form, while
    // DialEarlyConn leaves the header to the first Write.
    auto n = co_await WriteClientHeader({});
    if (!n) co_return n.error();
    co_return Ok();
  }

  // The writing AEAD is created together with the header, so its absence means that no header has
  // been built.
  bool NeedHandshake() const override { return !w_; }
  // Every byte is enciphered: a copy must never go around this layer.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  // Seals in place and needs kTag bytes of room behind p + n. The nonce moves on only after
  // success.
  Result<void> Seal(uint8_t* p, size_t n) {
    if (auto r = w_->Seal(wnonce_, p, n); !r) return r.error();
    shadowaead::Increment(wnonce_, 12);
    return Ok();
  }
  // Here n includes the tag, and the result is the plaintext length. A failed open leaves the
  // nonce where it was.
  Result<size_t> Open(uint8_t* p, size_t n) {
    auto r = r_->Open(rnonce_, p, n);
    if (!r) return r.error();
    shadowaead::Increment(rnonce_, 12);
    return *r;
  }
  // Length first, then payload: the peer opens them in that order, so if the length takes nonce k,
  // the payload takes k + 1.
  Result<void> SealChunk(uint8_t* p, size_t n) {
    if (auto r = Seal(p, 2); !r) return r;
    return Seal(p + 2 + kTag, n);
  }

  awaitable<Result<size_t>> WriteClientHeader(std::span<const uint8_t> b) {
    const size_t K = cfg_->keySize;
    // One 16-byte identity header for each key after the first: a single key gives 0 bytes, three
    // keys give 32.
    const size_t eih = 16 * (cfg_->keys.size() - 1);
    size_t pad = 0;
    // Padding is used only when there is no payload to send, and is then 1 to 900 bytes: r = 1000
    // gives 1 + 1000 % 900 = 101.
    if (b.empty()) {
      uint16_t r;
      if (RAND_bytes(reinterpret_cast<uint8_t*>(&r), 2) != 1) co_return RandError();
      pad = 1 + r % kMaxPadding;
    }
    // Salt, identity headers, then the fixed part (type 1, time 8, length 2) with its tag. For a
    // 16-byte key without identity headers that is 16 + 0 + 11 + 16 = 43.
    size_t head = K + eih + 11 + kTag;
    // What remains for payload. With that head of 43, a 15-byte destination and no padding, it is
    // 65536 - 43 - 15 - 2 - 16 = 65460. This bound also keeps varLen within its two-byte field.
    size_t room = kWriteBuf - head - dest_.size() - 2 - pad - kTag;
    size_t first = std::min(b.size(), room);
    size_t varLen = dest_.size() + 2 + pad + first;
    auto buf = common::pool::Get(int64_t(kWriteBuf));
    uint8_t* p = buf.data();
    // Holds the first error. The steps below are skipped once it is set, and control still reaches
    // the line that gives the buffer back.
    Result<void> st = Ok();
    salt_.resize(K);
    if (RAND_bytes(p, int(K)) != 1) st = RandError();
    if (st) {
      // InitClientReader compares the response with this copy, since the buffer itself is reused
      // after the write.
      std::memcpy(salt_.data(), p, K);
      for (size_t i = 0; st && i + 1 < cfg_->keys.size(); ++i) st = IdentityHeader(*cfg_, i, salt_, p + K + 16 * i);
    }
    if (st) {
      auto a = SessionAEAD(*cfg_, salt_);
      if (!a) st = a.error();
      else w_ = std::move(*a);
    }
    uint8_t* fixed = p + K + eih;
    uint8_t* var = fixed + 11 + kTag;
    if (st) {
      fixed[0] = kClient;
      PutU64(fixed + 1, uint64_t(cfg_->Unix()));
      PutU16(fixed + 9, varLen);
      // The variable part is destination, padding length, padding, payload. Accept2022 walks it in
      // the same order.
      std::memcpy(var, dest_.data(), dest_.size());
      PutU16(var + dest_.size(), pad);
      if (pad && RAND_bytes(var + dest_.size() + 2, int(pad)) != 1) st = RandError();
      if (first) std::memcpy(var + dest_.size() + 2 + pad, b.data(), first);
    }
    // The fixed part must be sealed first, because the server has to open it to learn how long the
    // variable part is.
    if (st) st = Seal(fixed, 11);
    if (st) st = Seal(var, varLen);
    Result<size_t> w = size_t(0);
    if (!st) {
      w = st.error();
    } else {
      w = co_await c_->Write(std::span<const uint8_t>(p, head + varLen + kTag));
    }
    (void)common::pool::Put(std::move(buf));
    if (!w) {
      w_.reset();
      co_return w.error();
    }
    // Tells Write how much of b went out with the header.
    co_return first;
  }

  awaitable<Result<size_t>> WriteServerHeader(std::span<const uint8_t> b) {
    const size_t K = cfg_->keySize;
    // The request salt sits inside the fixed part, so K counts twice: for 32-byte keys, 32 + 1 + 8
    // + 32 + 2 + 16 = 91.
    size_t head = K + 1 + 8 + K + 2 + kTag;
    size_t first = std::min(b.size(), kWriteBuf - head - kTag);
    auto buf = common::pool::Get(int64_t(kWriteBuf));
    uint8_t* p = buf.data();
    Result<void> st = Ok();
    if (RAND_bytes(p, int(K)) != 1) st = RandError();
    if (st) {
      auto a = SessionAEAD(*cfg_, std::span<const uint8_t>(p, K));
      if (!a) st = a.error();
      else w_ = std::move(*a);
    }
    uint8_t* fixed = p + K;
    uint8_t* data = fixed + 1 + 8 + K + 2 + kTag;
    if (st) {
      fixed[0] = kServer;
      PutU64(fixed + 1, uint64_t(cfg_->Unix()));
      std::memcpy(fixed + 9, salt_.data(), K);
      // The first payload's length travels in the header, so this payload has no length chunk of
      // its own.
      PutU16(fixed + 9 + K, first);
      if (first) std::memcpy(data, b.data(), first);
      st = Seal(fixed, 1 + 8 + K + 2);
    }
    // Sealed even when first is 0: the client reads a tag after the header in that case too, and
    // both nonce counters must advance alike.
    if (st) st = Seal(data, first);
    Result<size_t> w = size_t(0);
    if (!st) {
      w = st.error();
    } else {
      w = co_await c_->Write(std::span<const uint8_t>(p, head + first + kTag));
    }
    (void)common::pool::Put(std::move(buf));
    if (!w) co_return w.error();
    co_return first;
  }

  void EnsureReadBuffer() {
    // Allocated on the first read, so a connection that is only written to does not hold these 96
    // KiB. The bytes start out uninitialized.
    if (!rbuf_) rbuf_.reset(new uint8_t[kRecvBuf]);
  }

  awaitable<Result<void>> InitClientReader() {
    const size_t K = cfg_->keySize;
    EnsureReadBuffer();
    uint8_t* p = rbuf_.get();
    if (auto r = co_await ReadFull(*c_, std::span(p, K)); !r) co_return r.error();
    auto a = SessionAEAD(*cfg_, std::span<const uint8_t>(p, K));
    if (!a) co_return a.error();
    r_ = std::move(*a);
    size_t fixedLen = 1 + 8 + K + 2;
    // Each part is read to the front of the buffer over the one before, whose contents are no
    // longer needed. ReadFull takes exactly the header's bytes, so nothing of a later chunk is
    // lost.
    if (auto r = co_await ReadFull(*c_, std::span(p, fixedLen + kTag)); !r) co_return r.error();
    if (auto r = Open(p, fixedLen + kTag); !r) co_return r.error();
    if (p[0] != kServer) co_return ErrBadHeaderType;
    if (auto r = CheckTime(*cfg_, p + 1); !r) co_return r.error();
    // Ties the response to this request. Until a header has been written, salt_ is empty and the
    // size test refuses the response.
    if (salt_.size() != K || std::memcmp(p + 9, salt_.data(), K) != 0) co_return ErrBadRequestSalt;
    size_t len = GetU16(p + 9 + K);
    if (auto r = co_await ReadFull(*c_, std::span(p, len + kTag)); !r) co_return r.error();
    if (auto r = Open(p, len + kTag); !r) co_return r.error();
    off_ = 0;
    len_ = len;
    rOff_ = rEnd_ = len;
    co_return Ok();
  }

  // At least n received bytes from rOff_ on (the payload before it is read by now).
  awaitable<Result<void>> Fill(size_t n) {
    if (rEnd_ - rOff_ >= n) co_return Ok();
    uint8_t* p = rbuf_.get();
    // Moves the waiting bytes to the front only when the wanted end lies past the buffer: rOff_ =
    // 90000 and n = 10000 need 100000 of 98304 bytes. Nothing unread is overwritten, as Read asks
    // for a chunk only when off_ equals len_.
    if (rOff_ + n > kRecvBuf) {
      std::memmove(p, p + rOff_, rEnd_ - rOff_);
      rEnd_ -= rOff_;
      rOff_ = 0;
      // The old payload positions mean nothing after the move; equal values keep the state at "no
      // payload left".
      off_ = len_ = 0;
    }
    while (rEnd_ - rOff_ < n) {
      // Asks for all the free space, not just n, so chunks that are already waiting arrive with
      // the same read.
      auto r = co_await c_->Read(std::span(p + rEnd_, kRecvBuf - rEnd_));
      if (!r) {
        // An end between chunks is passed on as ErrEOF. With part of a chunk received, the stream
        // was cut short, and the reader must be able to tell the two apart.
        if (Is(r.error(), ErrEOF) && rEnd_ != rOff_) co_return ErrUnexpectedEOF;
        co_return r.error();
      }
      rEnd_ += *r;
    }
    co_return Ok();
  }

  awaitable<Result<void>> ReadChunk() {
    if (auto r = co_await Fill(2 + kTag); !r) co_return r.error();
    if (auto r = Open(rbuf_.get() + rOff_, 2 + kTag); !r) co_return r.error();
    // The length was opened in place at rOff_, which stays put until the payload is opened as
    // well. The next Fill therefore counts from the start of the whole chunk.
    size_t len = GetU16(rbuf_.get() + rOff_);
    if (auto r = co_await Fill(2 + kTag + len + kTag); !r) co_return r.error();
    // Taken only now, because Fill may have moved the bytes and changed rOff_.
    uint8_t* p = rbuf_.get() + rOff_ + 2 + kTag;
    if (auto r = Open(p, len + kTag); !r) co_return r.error();
    off_ = rOff_ + 2 + kTag;
    len_ = off_ + len;
    // For a chunk of 100 bytes at rOff_ = 0, the payload is 18 to 118 and the next chunk starts at
    // 134.
    rOff_ += 2 + kTag + len + kTag;
    co_return Ok();
  }

  std::shared_ptr<const Config2022> cfg_;
  bool server_;
  socks5::Addr dest_;
  std::vector<uint8_t> salt_;  // the request salt: ours as client, the client's as server
  // Each is null until its direction has a subkey, and Read and Write use that to tell whether the
  // header is still to come.
  shadowaead::AEADPtr w_, r_;
  uint8_t wnonce_[12] = {}, rnonce_[12] = {};
  std::unique_ptr<uint8_t[]> rbuf_;
  // These four are positions in rbuf_ and keep the order off_ <= len_ <= rOff_ <= rEnd_.
  size_t off_ = 0, len_ = 0;    // the opened payload not read yet
  size_t rOff_ = 0, rEnd_ = 0;  // received bytes not opened yet
};

// The datagram client. AES methods: an AES-encrypted separate header (session and packet
// id), identity headers, and a body sealed under the session's subkey with the header's
// last 12 bytes as nonce. ChaCha methods: a random 24-byte nonce and one XChaCha20-Poly1305
// seal of everything under the key itself.
class PacketConn2022 final : public common::buf::WrapperPacketConn<> {
 public:
  static Result<std::shared_ptr<PacketConn2022>> Make(PacketConnPtr pc, NetAddr server,
                                                      std::shared_ptr<const Config2022> cfg) {
    auto c = std::shared_ptr<PacketConn2022>(new PacketConn2022(std::move(pc), std::move(server), cfg));
    // One random id serves for the life of the object. It is drawn here rather than in the
    // constructor so that a failure can be returned.
    if (RAND_bytes(c->session_.data(), 8) != 1) return RandError();
    if (cfg->aes) {
      auto a = SessionAEAD(*cfg, c->session_);
      if (!a) return a.error();
      c->send_ = std::move(*a);
      // The two directions use different header keys: requests go under the first key, replies
      // come under the user key. PacketKeys2022 sets up the mirror image.
      if (auto r = c->hdrEnc_.Init(cfg->keys[0], true); !r) return r.error();
      if (auto r = c->hdrDec_.Init(cfg->UserKey(), false); !r) return r.error();
      for (size_t i = 0; i + 1 < cfg->keys.size(); ++i) {
        Identity id;
        if (auto r = id.enc.Init(cfg->keys[i], true); !r) return r.error();
        uint8_t h[32];
        blake3::Sum(cfg->keys[i + 1], std::span(h, 32));
        // The key hash is the same for every packet, so it is computed once here; Seal only mixes
        // it with the packet's header.
        std::memcpy(id.plain, h, 16);
        c->ids_.push_back(std::move(id));
      }
    } else {
      // This AEAD both seals and opens, since there is no session subkey in the ChaCha methods;
      // recv_ stays empty.
      auto a = shadowaead::NewXChacha20Poly1305(cfg->UserKey());
      if (!a) return a.error();
      c->send_ = std::move(*a);
    }
    return c;
  }

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    auto buf = common::pool::Get(int64_t(kPacketBuf));
    auto pkt = Seal(buf.full().first(kPacketBuf), b, addr);
    // Success reports the payload size, not the larger size on the wire.
    Result<size_t> out = b.size();
    if (!pkt) {
      out = pkt.error();
    } else if (auto w = co_await pc_->WriteTo(*pkt, server_); !w) {
      out = w.error();
    }
    (void)common::pool::Put(std::move(buf));
    co_return out;
  }

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    // The sealed packet is received into the caller's buffer, so b must have room for headers and
    // tag as well as the payload.
    auto d = co_await pc_->ReadFrom(b);
    if (!d) co_return d.error();
    auto r = Open(b.first(d->n));
    if (!r) co_return r.error();
    // The payload lies further back in the same buffer, so source and target can overlap.
    std::memmove(b.data(), r->second.data(), r->second.size());
    co_return Datagram{r->second.size(), std::move(r->first)};
  }

  // Every byte is enciphered: a copy must never go around this layer.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  struct Identity {
    AesBlock enc;
    uint8_t plain[16];
  };
  PacketConn2022(PacketConnPtr pc, NetAddr server, std::shared_ptr<const Config2022> cfg)
      : WrapperPacketConn(std::move(pc)), server_(std::move(server)), cfg_(std::move(cfg)) {}

  Result<std::span<uint8_t>> Seal(std::span<uint8_t> out, std::span<const uint8_t> b, const NetAddr& addr) {
    uint8_t hdr[16];
    std::memcpy(hdr, session_.data(), 8);
    // The id is used up even if a later step fails. In the AES methods it is part of the nonce, so
    // sending one twice would repeat a nonce under the same subkey.
    PutU64(hdr + 8, packetId_++);
    // Where the sealed body starts: the separate header plus the identity headers, so 16 * (1 + 1)
    // = 32 with two keys, or the 24-byte nonce.
    size_t off = cfg_->aes ? 16 * (1 + ids_.size()) : 24;
    uint8_t* body = out.data() + off;
    size_t n = 0;
    if (!cfg_->aes) {
      // Without a separate header, the session and packet ids travel as the first 16 bytes of the
      // sealed body.
      std::memcpy(body, hdr, 16);
      n = 16;
    }
    body[n] = kClient;
    PutU64(body + n + 1, uint64_t(cfg_->Unix()));
    PutU16(body + n + 9, 0);
    n += 11;
    auto a = socks5::PutAddr(body + n, addr);
    if (!a) return a.error();
    n += *a;
    if (off + n + b.size() + kTag > out.size()) return ErrShortBuffer;
    if (!b.empty()) std::memcpy(body + n, b.data(), b.size());
    n += b.size();
    if (cfg_->aes) {
      // The nonce is bytes 4 to 15 of the plain header: the last four of the session id and the
      // whole packet id. The peer must decipher the header before it can open the body.
      if (auto r = send_->Seal(hdr + 4, body, n); !r) return r.error();
      for (size_t i = 0; i < ids_.size(); ++i) {
        uint8_t x[16];
        // Mixing in the plain header makes the identity block differ from packet to packet
        // although the hash is constant.
        for (int j = 0; j < 16; ++j) x[j] = ids_[i].plain[j] ^ hdr[j];
        ids_[i].enc.Apply(x, out.data() + 16 * (1 + i));
      }
      hdrEnc_.Apply(hdr, out.data());
    } else {
      if (RAND_bytes(out.data(), 24) != 1) return RandError();
      if (auto r = send_->Seal(out.data(), body, n); !r) return r.error();
    }
    return out.first(off + n + kTag);
  }

  Result<std::pair<NetAddr, std::span<uint8_t>>> Open(std::span<uint8_t> pkt) {
    uint8_t* body;
    size_t n;
    if (cfg_->aes) {
      // The 19 is the smallest body before the address: type 1, time 8, client session 8, padding
      // length 2. The shortest packet let through is 16 + 16 + 19 = 51 bytes.
      if (pkt.size() < 16 + kTag + 19) return ErrShortPacket;
      uint8_t hdr[16];
      hdrDec_.Apply(pkt.data(), hdr);
      // The subkey depends on the server's session id, so it is derived again only when that id
      // changes.
      if (!recv_ || std::memcmp(hdr, lastServer_.data(), 8) != 0) {
        auto a = SessionAEAD(*cfg_, std::span<const uint8_t>(hdr, 8));
        if (!a) return a.error();
        recv_ = std::move(*a);
        std::memcpy(lastServer_.data(), hdr, 8);
      }
      auto m = recv_->Open(hdr + 4, pkt.data() + 16, pkt.size() - 16);
      if (!m) return m.error();
      // Replies carry no identity headers, so the body follows the separate header directly,
      // whatever the number of keys.
      body = pkt.data() + 16;
      n = *m;
    } else {
      if (pkt.size() < 24 + 16 + kTag + 19) return ErrShortPacket;
      auto m = send_->Open(pkt.data(), pkt.data() + 24, pkt.size() - 24);
      if (!m) return m.error();
      // Steps over the 16 bytes of session and packet id that lead the opened text; n shrinks by
      // the same amount.
      body = pkt.data() + 24 + 16;
      n = *m - 16;
    }
    if (n < 1 + 8 + 8 + 2) return ErrShortPacket;
    if (body[0] != kServer) return ErrBadHeaderType;
    if (auto r = CheckTime(*cfg_, body + 1); !r) return r.error();
    // A reply must name the session this client drew, so one meant for another session under the
    // same key is refused.
    if (std::memcmp(body + 9, session_.data(), 8) != 0) return ErrBadSession;
    size_t pad = GetU16(body + 17);
    // With 5 bytes of padding the address starts at 24. The test that follows comes before n - at
    // is computed, which would otherwise wrap around.
    size_t at = 19 + pad;
    if (at > n) return ErrShortPacket;
    auto a = ReadSocksAddr(std::span<const uint8_t>(body + at, n - at));
    if (!a) return a.error();
    at += a->len;
    return std::pair{std::move(a->addr), std::span<uint8_t>(body + at, n - at)};
  }

  NetAddr server_;
  std::shared_ptr<const Config2022> cfg_;
  std::array<uint8_t, 8> session_{}, lastServer_{};
  uint64_t packetId_ = 0;
  shadowaead::AEADPtr send_, recv_;
  AesBlock hdrEnc_, hdrDec_;
  std::vector<Identity> ids_;
};

class Method2022 final : public Method {
 public:
  explicit Method2022(std::shared_ptr<const Config2022> cfg) : cfg_(std::move(cfg)) {}
  const std::string& Name() const override { return cfg_->name; }
  awaitable<Result<ConnPtr>> DialConn(ConnPtr c, socks5::Addr destination) const override {
    auto s = std::make_shared<Conn2022>(std::move(c), cfg_, false);
    s->SetDestination(std::move(destination));
    // The request header is on its way before the caller gets the connection, and a failed send
    // means no connection is returned.
    if (auto r = co_await s->Handshake(); !r) co_return r.error();
    co_return ConnPtr(s);
  }
  // Sends nothing, so the first payload can share the request header. A caller that reads before
  // writing would fail the salt check.
  ConnPtr DialEarlyConn(ConnPtr c, socks5::Addr destination) const override {
    auto s = std::make_shared<Conn2022>(std::move(c), cfg_, false);
    s->SetDestination(std::move(destination));
    return s;
  }
  Result<PacketConnPtr> DialPacketConn(PacketConnPtr pc, NetAddr server) const override {
    auto c = PacketConn2022::Make(std::move(pc), std::move(server), cfg_);
    if (!c) return c.error();
    return PacketConnPtr(*c);
  }

 private:
  std::shared_ptr<const Config2022> cfg_;
};

}  // namespace

int64_t Config2022::Unix() const {
  // An empty now means the system clock; tests and the fuzzer pass their own.
  auto t = now ? now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<shadowaead::AEADPtr> Config2022::NewAEAD(std::span<const uint8_t> key) const {
  // The ccm flag counts only together with aes, and chacha8 only without it.
  if (aes) return ccm ? shadowaead::NewAESCCM(key) : shadowaead::NewAESGCM(key);
  return chacha8 ? shadowaead::NewChacha8Poly1305(key) : shadowaead::NewChacha20Poly1305(key);
}

Result<std::shared_ptr<const Config2022>> Parse2022(std::string_view name, std::string_view password, TimeFunc now) {
  auto cfg = std::make_shared<Config2022>();
  cfg->name = std::string(name);
  cfg->now = std::move(now);
  if (name == "2022-blake3-aes-128-gcm") {
    cfg->keySize = 16, cfg->aes = true;
  } else if (name == "2022-blake3-aes-256-gcm") {
    cfg->keySize = 32, cfg->aes = true;
  } else if (name == "2022-blake3-aes-128-ccm") {
    cfg->keySize = 16, cfg->aes = true, cfg->ccm = true;
  } else if (name == "2022-blake3-aes-256-ccm") {
    cfg->keySize = 32, cfg->aes = true, cfg->ccm = true;
  } else if (name == "2022-blake3-chacha20-poly1305") {
    cfg->keySize = 32;
  } else if (name == "2022-blake3-chacha8-poly1305") {
    cfg->keySize = 32, cfg->chacha8 = true;
  } else {
    return NewError("unknown method: " + std::string(name));
  }
  if (password.empty()) return NewError("missing password");
  size_t start = 0;
  for (;;) {
    size_t end = password.find(':', start);
    // For "A:B" the first pass takes one character from 0 and moves start to 2. The second finds
    // no colon, and a length of npos takes the rest.
    auto key = DecodeKey(password.substr(start, end == std::string_view::npos ? end : end - start));
    if (!key) return key.error();
    // Checked for each key, not just the last, because identity subkeys are derived at this size
    // too.
    if (key->size() != cfg->keySize)
      return Errorf("bad key length, required %d, got %d", cfg->keySize, key->size());
    cfg->keys.push_back(std::move(*key));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The ChaCha datagram layout has no separate header and so no place for identity headers.
  if (cfg->keys.size() > 1 && !cfg->aes) return NewError("multiple keys are only supported with the AES methods");
  return std::shared_ptr<const Config2022>(std::move(cfg));
}

Result<MethodPtr> New2022Method(std::string_view name, std::string_view password, TimeFunc now) {
  auto cfg = Parse2022(name, password, std::move(now));
  if (!cfg) return cfg.error();
  return MethodPtr(std::make_shared<Method2022>(std::move(*cfg)));
}

// Reads a client's request up to its first payload. On an error nothing has been written to c, and
// it is not closed here. Salts of earlier streams are not remembered here either; the salt is
// returned for the caller to check.
awaitable<Result<Accepted2022>> Accept2022(std::shared_ptr<const Config2022> cfg, ConnPtr c) {
  const size_t K = cfg->keySize;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kRecvBuf]);
  uint8_t* p = buf.get();
  std::vector<uint8_t> salt(K);
  if (auto r = co_await ReadFull(*c, salt); !r) co_return r.error();
  for (size_t i = 0; i + 1 < cfg->keys.size(); ++i) {
    uint8_t got[16], want[16];
    if (auto r = co_await ReadFull(*c, std::span(got, 16)); !r) co_return r.error();
    if (auto r = IdentityHeader(*cfg, i, salt, want); !r) co_return r.error();
    // The server computes the header it expects from its own keys and compares, so it accepts the
    // one key chain it was configured with.
    if (std::memcmp(got, want, 16) != 0) co_return ErrBadIdentity;
  }
  auto aead = SessionAEAD(*cfg, salt);
  if (!aead) co_return aead.error();
  uint8_t nonce[12] = {};
  // Opens at the front of buf and counts the nonce up after a success. The counter is later handed
  // to the connection.
  auto open = [&](size_t n) -> Result<size_t> {
    auto m = (*aead)->Open(nonce, p, n);
    if (m) shadowaead::Increment(nonce, 12);
    return m;
  };
  if (auto r = co_await ReadFull(*c, std::span(p, 11 + kTag)); !r) co_return r.error();
  if (auto r = open(11 + kTag); !r) co_return r.error();
  if (p[0] != kClient) co_return ErrBadHeaderType;
  if (auto r = CheckTime(*cfg, p + 1); !r) co_return r.error();
  // Must be taken before the next read, which overwrites the fixed part. Even 65535 plus the tag
  // fits the buffer.
  size_t varLen = GetU16(p + 9);
  if (auto r = co_await ReadFull(*c, std::span(p, varLen + kTag)); !r) co_return r.error();
  if (auto r = open(varLen + kTag); !r) co_return r.error();
  auto a = ReadSocksAddr(std::span<const uint8_t>(p, varLen));
  if (!a) co_return a.error();
  size_t at = a->len;
  // The padding length may be read only once its two bytes are known to be inside the opened text;
  // the padding itself is checked after that. A 15-byte address and 100 bytes of padding put the
  // payload at 15 + 2 + 100 = 117.
  if (at + 2 > varLen) co_return ErrShortPacket;
  size_t pad = GetU16(p + at);
  at += 2 + pad;
  if (at > varLen) co_return ErrShortPacket;
  Accepted2022 out;
  // The address bytes are copied before buf is moved into the connection.
  out.destination.assign(p, p + a->len);
  // A copy, because the same salt is moved into the connection below.
  out.salt = salt;
  auto s = std::make_shared<Conn2022>(c, cfg, true);
  s->SetServerReader(std::move(salt), std::move(*aead), nonce, std::move(buf), at, varLen);
  out.conn = s;
  co_return out;
}

struct PacketKeys2022::Impl {
  // This pointer is what the code reads through; owner merely keeps the configuration alive. With
  // the reference constructor owner is empty, and the caller's Config2022 must outlive the object.
  const Config2022* cfg;
  std::shared_ptr<const Config2022> owner;
  AesBlock hdrDec, hdrEnc;
  bool blocks = false;
  // Kept apart from the AEAD pointers: a slot may hold an AEAD whose key no longer matches the
  // stored id.
  bool haveClient = false, haveServer = false;
  std::array<uint8_t, 8> clientSession{}, serverSession{};
  shadowaead::AEADPtr clientAEAD, serverAEAD, xchacha;

  // Runs the key setup on first use, and again on the next call if it failed, since the flag is
  // set last.
  Result<void> Blocks() {
    if (blocks) return Ok();
    if (auto r = hdrDec.Init(cfg->keys[0], false); !r) return r;
    if (auto r = hdrEnc.Init(cfg->UserKey(), true); !r) return r;
    blocks = true;
    return Ok();
  }
  Result<shadowaead::AEAD*> XChaCha() {
    if (!xchacha) {
      auto a = shadowaead::NewXChacha20Poly1305(cfg->UserKey());
      if (!a) return a.error();
      xchacha = std::move(*a);
    }
    return xchacha.get();
  }
  // The session AEAD of id, kept in slot while the id stays the same; another id keys the
  // slot's AEAD again (a server's keys serve every client session in turn).
  Result<shadowaead::AEAD*> Session(bool& have, std::array<uint8_t, 8>& id, shadowaead::AEADPtr& slot,
                                    std::span<const uint8_t> want) {
    // The pointer returned is borrowed and keeps its key only until the slot is asked for another
    // id.
    if (have && std::memcmp(id.data(), want.data(), 8) == 0) return slot.get();
    // Cleared before keying, so that a failure halfway cannot leave the old id paired with a
    // changed key.
    have = false;
    if (!slot) {
      auto a = SessionAEAD(*cfg, want);
      if (!a) return a.error();
      slot = std::move(*a);
    } else {
      uint8_t sub[32];
      blake3::DeriveKey2(kSessionContext, cfg->UserKey(), want, std::span(sub, cfg->keySize));
      auto r = slot->Rekey(std::span<const uint8_t>(sub, cfg->keySize));
      OPENSSL_cleanse(sub, sizeof sub);
      if (!r) return r.error();
    }
    std::memcpy(id.data(), want.data(), 8);
    have = true;
    return slot.get();
  }
};

PacketKeys2022::PacketKeys2022(const Config2022& cfg) : impl_(std::make_unique<Impl>()) { impl_->cfg = &cfg; }
PacketKeys2022::PacketKeys2022(std::shared_ptr<const Config2022> cfg) : impl_(std::make_unique<Impl>()) {
  // The raw pointer has to be taken before cfg is moved from.
  impl_->cfg = cfg.get();
  impl_->owner = std::move(cfg);
}
PacketKeys2022::~PacketKeys2022() = default;

// Opens pkt in place, and the returned payload is a view into it, so the packet must outlive the
// result. The packet id is only reported; refusing repeats is left to the caller.
Result<ServerPacket2022> PacketKeys2022::Open(std::span<uint8_t> pkt) {
  const Config2022& cfg = *impl_->cfg;
  ServerPacket2022 out;
  uint8_t* body;
  size_t n;
  if (cfg.aes) {
    // The separate header and one identity header per further key: 16 bytes for one key, 32 for
    // two.
    size_t off = 16 * cfg.keys.size();
    if (pkt.size() < off + kTag) return ErrShortPacket;
    if (auto r = impl_->Blocks(); !r) return r.error();
    uint8_t hdr[16];
    impl_->hdrDec.Apply(pkt.data(), hdr);
    std::memcpy(out.clientSession.data(), hdr, 8);
    out.packetId = GetU64(hdr + 8);
    auto a = impl_->Session(impl_->haveClient, impl_->clientSession, impl_->clientAEAD,
                            std::span<const uint8_t>(hdr, 8));
    if (!a) return a.error();
    auto m = (*a)->Open(hdr + 4, pkt.data() + off, pkt.size() - off);
    if (!m) return m.error();
    body = pkt.data() + off;
    n = *m;
  } else {
    if (pkt.size() < 24 + 16 + kTag) return ErrShortPacket;
    auto a = impl_->XChaCha();
    if (!a) return a.error();
    auto m = (*a)->Open(pkt.data(), pkt.data() + 24, pkt.size() - 24);
    if (!m) return m.error();
    std::memcpy(out.clientSession.data(), pkt.data() + 24, 8);
    out.packetId = GetU64(pkt.data() + 24 + 8);
    body = pkt.data() + 24 + 16;
    // Cannot go below zero, because the length test above left room for the 16 id bytes besides
    // nonce and tag.
    n = *m - 16;
  }
  if (n < 11) return ErrShortPacket;
  if (body[0] != kClient) return ErrBadHeaderType;
  if (auto r = CheckTime(cfg, body + 1); !r) return r.error();
  // Up to 65535 bytes of padding may be claimed, so the position is compared with n before
  // anything is read there.
  size_t at = 11 + GetU16(body + 9);
  if (at > n) return ErrShortPacket;
  auto a = ReadSocksAddr(std::span<const uint8_t>(body + at, n - at));
  if (!a) return a.error();
  at += a->len;
  out.destination = std::move(a->addr);
  out.payload = std::span<uint8_t>(body + at, n - at);
  return out;
}

Result<std::span<uint8_t>> PacketKeys2022::Seal(std::span<uint8_t> out, const std::array<uint8_t, 8>& serverSession,
                                                uint64_t packetId, const std::array<uint8_t, 8>& clientSession,
                                                const NetAddr& source, std::span<const uint8_t> payload) {
  const Config2022& cfg = *impl_->cfg;
  uint8_t hdr[16];
  // For the AES methods these 16 bytes also supply the nonce, so the caller must not use a packet
  // id twice with one server session.
  std::memcpy(hdr, serverSession.data(), 8);
  PutU64(hdr + 8, packetId);
  size_t off = cfg.aes ? 16 : 24;
  uint8_t* body = out.data() + off;
  size_t n = 0;
  if (!cfg.aes) {
    std::memcpy(body, hdr, 16);
    n = 16;
  }
  body[n] = kServer;
  PutU64(body + n + 1, uint64_t(cfg.Unix()));
  std::memcpy(body + n + 9, clientSession.data(), 8);
  PutU16(body + n + 17, 0);
  n += 19;
  auto a = socks5::PutAddr(body + n, source);
  if (!a) return a.error();
  n += *a;
  if (off + n + payload.size() + kTag > out.size()) return ErrShortBuffer;
  // A payload already lying at SealedPayloadOffset2022 in out is not copied at all.
  if (!payload.empty() && payload.data() != body + n) std::memmove(body + n, payload.data(), payload.size());
  n += payload.size();
  if (cfg.aes) {
    if (auto r = impl_->Blocks(); !r) return r.error();
    auto s = impl_->Session(impl_->haveServer, impl_->serverSession, impl_->serverAEAD, serverSession);
    if (!s) return s.error();
    if (auto r = (*s)->Seal(hdr + 4, body, n); !r) return r.error();
    // The header is enciphered under the user key, which is what the client's hdrDec_ expects.
    impl_->hdrEnc.Apply(hdr, out.data());
  } else {
    if (RAND_bytes(out.data(), 24) != 1) return RandError();
    auto s = impl_->XChaCha();
    if (!s) return s.error();
    if (auto r = (*s)->Seal(out.data(), body, n); !r) return r.error();
  }
  return out.first(off + n + kTag);
}

Result<ServerPacket2022> OpenClientPacket2022(const Config2022& cfg, std::span<uint8_t> pkt) {
  // Sets up fresh keys for this one packet, whereas a kept PacketKeys2022 reuses them. The result
  // stays valid afterwards, as it points into pkt and not into the keys.
  return PacketKeys2022(cfg).Open(pkt);
}

Result<std::span<uint8_t>> SealServerPacket2022(const Config2022& cfg, std::span<uint8_t> out,
                                                const std::array<uint8_t, 8>& serverSession, uint64_t packetId,
                                                const std::array<uint8_t, 8>& clientSession, const NetAddr& source,
                                                std::span<const uint8_t> payload) {
  return PacketKeys2022(cfg).Seal(out, serverSession, packetId, clientSession, source, payload);
}

size_t SealedPayloadOffset2022(const Config2022& cfg, const NetAddr& source) {
  uint8_t addr[kMaxAddrLen];
  auto a = socks5::PutAddr(addr, source);
  // Must match the layout in PacketKeys2022::Seal, or payloads placed ahead of time would be
  // moved. An IPv4 source takes 7 bytes: 16 + 19 + 7 = 42 for AES, 40 + 19 + 7 = 66 for ChaCha.
  return (cfg.aes ? 16 : 24 + 16) + 19 + (a ? *a : 0);
}

// The same sum with the longest address, for reserving room before the source is known.
size_t ServerPacketFront2022(const Config2022& cfg) { return (cfg.aes ? 16 : 24 + 16) + 19 + kMaxAddrLen; }

}  // namespace engine::transport::shadowsocks::method
