#pragma once
// VLESS encryption ("mlkem768x25519plus"): a post-quantum hybrid layer that runs straight over
// the carrier, under the VLESS header.
//
// Settings. Client: "mlkem768x25519plus.<mode>.<0rtt|1rtt>.<parts>"; server:
// "mlkem768x25519plus.<mode>.<N[-M]>[s].<parts>". The mode is "native", "xorpub" or "random";
// a part of 20 characters or more is a key (base64url without padding: client 32-byte X25519
// public keys or 1184-byte ML-KEM-768 encapsulation keys, server 32-byte X25519 private keys
// or 64-byte ML-KEM-768 seeds, in the same chain order), a shorter one a padding part
// ("p-min-max", lengths and gaps alternating).
//
// Handshake. The nfs stage encrypts to the server's key chain: one relay element per key (an
// ephemeral X25519 public key or an ML-KEM ciphertext), chained by hashes hidden under AES-CTR
// streams of the previous shared secret; the last shared secret keys the hello. 1-RTT adds a
// fresh ML-KEM-768 + X25519 exchange (the 64-byte pfs key) and may give the client a ticket;
// 0-RTT reuses a ticket's pfs key and sends data at once.
//
//   client → server, 1-RTT: iv(16) relays length-block(18, holds 1232) keys(1232) padding(v)
//   server → client, 1-RTT: server-keys(1136, all-0xFF nonce) ticket(32) padding
//   client → server, 0-RTT: iv relays length-block(holds 32) ticket(32) first-record
//   server → client, 0-RTT: 16 random bytes, first-record
//
// Records look like TLS 1.3 application data: 17 03 03, the body length (2, big-endian), the
// body (plaintext of 1 to 8192 bytes plus a 16-byte tag, the header as additional data). In
// mode "random" every record header is also XORed with an AES-CTR stream.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/runtime/context.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace engine::transport::vless::encryption {

using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using Ticket = std::array<uint8_t, 16>;

inline constexpr std::string_view kScheme = "mlkem768x25519plus";
inline constexpr uint32_t kXorNative = 0, kXorPub = 1, kXorRandom = 2;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kMaxRecordPlaintext = 8192;
inline constexpr size_t kRecordBufferSize = kHeaderSize + kMaxRecordPlaintext + kTagSize;  // 8213
inline constexpr size_t kMinRecordBody = 17, kMaxRecordBody = 17000;

// "invalid header"; DecodeHeader wraps it with the five bytes.
extern const Error ErrInvalidHeader;
// "new handshake needed": the server refused the 0-RTT ticket.
extern const Error ErrNewHandshakeNeeded;

// Whether the processor has AES and carry-less multiply instructions (AES-GCM in hardware).
bool HasAESGCMHardware();
// Tests: the answer HasAESGCMHardware gives from now on (nullopt: the processor's).
void SetAESGCMHardwareForTesting(std::optional<bool> v);

// The record length of a header and whether it is valid (17 to 17000 behind 17 03 03); the
// error shows the bytes: "invalid header: [23 3 3 0 16]". The length is given in both cases.
struct HeaderLength {
  size_t length = 0;
  Error err;
};
HeaderLength DecodeHeader(std::span<const uint8_t, kHeaderSize> h);

// ---- padding ----

struct PaddingTriple {
  int64_t p = 0, min = 0, max = 0;
  friend bool operator==(const PaddingTriple&, const PaddingTriple&) = default;
};
struct Padding {
  std::vector<PaddingTriple> lens, gaps;
};
Result<Padding> ParsePadding(std::string_view text);
struct PaddingPlan {
  size_t total = 0;
  std::vector<size_t> lens;
  std::vector<int64_t> gapsMillis;
};
PaddingPlan CreatPadding(const Padding& p);
// a when a == b; else a uniform value from the smaller up to, not including, the larger.
int64_t RandBetween(int64_t a, int64_t b);

// ---- primitives ----

// An AEAD (AES-256-GCM or ChaCha20-Poly1305) under a BLAKE3-derived key, with a 96-bit
// big-endian nonce counter that steps before each use without an explicit nonce (the first
// use is 00..01). Its cipher contexts are made once; sealing and opening allocate nothing.
class AEAD {
 public:
  AEAD(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // dst gets n + 16 bytes (src and dst may be the same memory).
  void Seal(uint8_t* dst, const uint8_t* src, size_t n, std::span<const uint8_t> ad,
            const uint8_t* nonce = nullptr);
  // src holds n bytes (ciphertext and tag); dst gets n - 16.
  Result<void> Open(uint8_t* dst, const uint8_t* src, size_t n, std::span<const uint8_t> ad,
                    const uint8_t* nonce = nullptr);
  bool NonceAllFF() const;
  std::array<uint8_t, kNonceSize> nonce{};
  // Tests: the counter's next value.
  void SetNonceForTesting(std::span<const uint8_t, kNonceSize> n) { std::copy(n.begin(), n.end(), nonce.begin()); }

 private:
  void Step();
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
};
using AEADPtr = std::unique_ptr<AEAD>;
AEADPtr NewAEAD(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES);

// AES-256-CTR under BLAKE3 derive-key("VLESS", key), counter block starting at iv.
class CTR {
 public:
  CTR(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv);
  ~CTR();
  CTR(const CTR&) = delete;
  CTR& operator=(const CTR&) = delete;
  void XOR(std::span<uint8_t> b);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};
using CTRPtr = std::unique_ptr<CTR>;
CTRPtr NewCTR(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv);

// BLAKE3 with 32 bytes of output.
Key32 Hash32(std::span<const uint8_t> b);

class CommonConn;

// ---- client ----

class ClientInstance : public std::enable_shared_from_this<ClientInstance> {
 public:
  Result<void> Init(std::vector<Bytes> nfsPKeysBytes, uint32_t xorMode, uint32_t seconds, std::string_view padding);
  // Runs over a fresh carrier; returns the encrypted connection. Pauses between hello pieces
  // end with ctx.
  awaitable<Result<std::shared_ptr<CommonConn>>> Handshake(Context ctx, ConnPtr conn);

  struct NfsKey {
    bool x25519 = false;
    Bytes bytes;  // 32-byte X25519 public key or 1184-byte encapsulation key
  };
  std::vector<NfsKey> NfsPKeys;
  std::vector<Bytes> NfsPKeysBytes;
  std::vector<Key32> Hash32s;
  size_t RelaysLength = 0;
  uint32_t XorMode = 0;
  uint32_t Seconds = 0;
  Padding PaddingSpec;

  // The remembered ticket, under RWLock.
  mutable std::shared_mutex RWLock;
  SteadyTime Expire{};
  std::array<uint8_t, 64> PfsKey{};
  Ticket TicketBytes{};
};
using ClientInstancePtr = std::shared_ptr<ClientInstance>;

// nullptr for "" and "none".
Result<ClientInstancePtr> NewClient(std::string_view encryption);

// ---- server ----

struct ServerSession {
  std::array<uint8_t, 64> PfsKey{};
  std::mutex lock;
  std::set<Key32> NfsKeys;  // the first 32 bytes of every accepted 0-RTT nfs key
  // True when k was new (the hello is no replay).
  bool Add(const Key32& k) {
    std::lock_guard g(lock);
    return NfsKeys.insert(k).second;
  }
};

struct TicketHash {
  size_t operator()(const Ticket& t) const;
};

class ServerInstance : public std::enable_shared_from_this<ServerInstance> {
 public:
  ~ServerInstance();
  Result<void> Init(std::vector<Bytes> nfsSKeysBytes, uint32_t xorMode, int64_t secondsFrom, int64_t secondsTo,
                    std::string_view padding);
  // collector, when given, gets every byte read until the length block opens, and is emptied then.
  awaitable<Result<std::shared_ptr<CommonConn>>> Handshake(Context ctx, ConnPtr conn, Bytes* collector = nullptr);
  // Ends the clean-up task; remembered sessions stay until the instance goes.
  Result<void> Close();

  struct NfsKey {
    bool x25519 = false;
    Bytes priv;  // X25519 private key or ML-KEM-768 decapsulation key
  };
  std::vector<NfsKey> NfsSKeys;
  std::vector<Bytes> NfsPKeysBytes;
  std::vector<Key32> Hash32s;
  size_t RelaysLength = 0;
  uint32_t XorMode = 0;
  int64_t SecondsFrom = 0, SecondsTo = 0;
  Padding PaddingSpec;

  mutable std::shared_mutex RWLock;
  bool Closed = false;
  std::unordered_map<int64_t, Ticket> Lasts;
  std::vector<Ticket> Tickets;
  std::unordered_map<Ticket, std::shared_ptr<ServerSession>, TicketHash> Sessions;

  // One clean-up pass at Unix minute m (the task runs it every 60 seconds).
  void CleanupAt(int64_t minute);
  // Tests: forget every session, as the clean-up of a long-gone minute would.
  void ForgetSessionsForTesting();
  // Tests: the lifetime drawn for the next tickets.
  uint16_t DrawLifetime() const;

 private:
  CancelFunc cancel_;
};
using ServerInstancePtr = std::shared_ptr<ServerInstance>;

// nullptr for "" and "none".
Result<ServerInstancePtr> NewServer(std::string_view decryption);

// ---- record layer ----

// Hides every record header it carries under AES-CTR (mode "random"). It transforms each
// header, so it is never replaceable.
class XorConn final : public common::buf::ExtendedConn {
 public:
  explicit XorConn(ConnPtr c) : c_(std::move(c)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  // Hides a pooled copy: b stays as given.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Hides b in place and writes it.
  awaitable<Result<void>> WriteInPlace(std::span<uint8_t> b);
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  ConnPtr Upstream() const override { return c_; }

  CTRPtr CTRStream;
  CTRPtr PeerCTR;
  size_t OutSkip = 0;
  size_t InSkip = 0;

 private:
  void HideOut(std::span<uint8_t> b);
  ConnPtr c_;
  uint8_t outHeader_[kHeaderSize]{};
  size_t outHeaderLen_ = 0;
  uint8_t inHeader_[kHeaderSize]{};
  size_t inHeaderLen_ = 0;
};

// The encrypted connection a handshake gives. A read delivers every whole record already
// received that fits the caller's buffer, opened straight into it, and keeps a record that
// does not fit as plaintext (`input`). It reads ahead of the record it is in unless reads are
// record-bounded, which Vision asks for while the peer may still go direct, so that the bytes
// behind the last framed record stay on the socket; what it has received and not opened yet
// Vision takes as pending records. A write seals up to 8 records (64 KiB of plaintext) into a
// buffer the connection keeps and hands them to the carrier in one write.
class CommonConn final : public common::buf::ExtendedConn {
 public:
  explicit CommonConn(ConnPtr c, bool useAES) : UseAES(useAES), c_(std::move(c)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  ConnPtr Upstream() const override { return c_; }

  // The connection beneath: the carrier, or the XorConn over it.
  const ConnPtr& NetConn() const { return c_; }
  void SetNetConn(ConnPtr c) { c_ = std::move(c); }
  // Decrypted bytes not handed out yet; Vision drains them at its direct switch.
  size_t PendingPlaintext() const { return inputLen_; }
  size_t TakePendingPlaintext(std::span<uint8_t> b);
  // Received bytes not opened yet (none while reads are record-bounded).
  size_t PendingRecords() const { return rend_ - rstart_; }
  size_t TakePendingRecords(std::span<uint8_t> b);
  void SetRecordBoundedReads(bool on) { bounded_ = on; }

  bool UseAES;
  ClientInstancePtr Client;  // a client 0-RTT connection until its first header
  Bytes UnitedKey;
  Bytes PreWrite;
  AEADPtr Aead;
  AEADPtr PeerAead;
  size_t PeerPadding = 0;  // the server's padding still to be read (client 1-RTT)

 private:
  // Makes rbuf_ hold at least n unopened bytes: exactly that many when bounded, else as many
  // as one read of the carrier gives.
  awaitable<Result<void>> Fill(size_t n);
  ConnPtr c_;
  bool bounded_ = false;
  Bytes rbuf_;  // received bytes, unopened ones at [rstart_, rend_)
  size_t rstart_ = 0, rend_ = 0;
  Bytes plain_;  // the plaintext of a record that did not fit the caller's buffer
  size_t inputOff_ = 0, inputLen_ = 0;
  Error readErr_;  // met behind records already delivered; given by the next read
  Bytes wbuf_;      // sealed records of the write in progress
  bool writing_ = false;  // a write is suspended in wbuf_
};

}  // namespace engine::transport::vless::encryption
