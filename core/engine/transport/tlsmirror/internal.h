#pragma once
// The pieces of the TLS mirror that tests, the fuzz target and the two ends share: the key
// schedule and record sealing, the record mirror, the hidden connection, the enrolment codec
// and registry, and the carrier traffic generator's steps.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/tlsmirror/tlsmirror.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace engine::transport::tlsmirror {

namespace dl = common::net::deadline;
using Bytes = std::vector<uint8_t>;
using PrimaryKey = std::array<uint8_t, 32>;
using Random32 = std::array<uint8_t, 32>;

inline constexpr size_t kMaxRecordFragment = 16384;
inline constexpr size_t kRecordHeader = 5;
inline constexpr size_t kMirrorQueue = 100;
inline constexpr size_t kWriteBatch = 4;  // records per write of a record writer
inline constexpr size_t kReadQueue = 32;
inline constexpr size_t kMirrorBuffer = 65536;
inline constexpr size_t kRawCopyBuffer = 32768;

inline constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;

inline constexpr std::string_view kC2S = ":c2s";
inline constexpr std::string_view kS2C = ":s2c";
inline constexpr std::string_view kEnrollmentSuffix = ":connection-enrollment-re78HQNM-CmpRnPbr-PNJVRMhu";
inline constexpr std::string_view kServerIdentifierSuffix =
    ":connection-enrollment-server-identifier-av38NNGF-TJvRw7C3-p8KM8yKd";

// ---- key schedule and sealing ------------------------------------------------------------

// HKDF-Expand with SHA-256: prk is used as the pseudorandom key as it is.
void hkdfExpand(std::span<const uint8_t> prk, std::string_view label, std::string_view suffix, std::span<uint8_t> out);

struct RecordKey {
  std::array<uint8_t, 16> key;
  std::array<uint8_t, 12> mask;
};
struct WatermarkKey {
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 24> nonce;
};
Result<RecordKey> deriveEncryptionKey(std::span<const uint8_t> primaryKey, std::string_view suffix,
                                      std::span<const uint8_t> clientRandom, std::span<const uint8_t> serverRandom);
Result<WatermarkKey> deriveSequenceWatermarkingKey(std::span<const uint8_t> primaryKey, std::string_view suffix,
                                                   std::span<const uint8_t> clientRandom,
                                                   std::span<const uint8_t> serverRandom);
Result<std::array<uint8_t, 16>> deriveSecondaryKey(std::span<const uint8_t> primaryKey, std::string_view suffix);

// AES-128-GCM whose 12-byte nonce is the mask with an 8-byte counter XORed into bytes 4..11.
class xorNonceAEAD {
 public:
  static Result<std::unique_ptr<xorNonceAEAD>> New(std::span<const uint8_t> key, std::span<const uint8_t> mask);
  ~xorNonceAEAD();
  static constexpr size_t NonceSize() { return 8; }
  static constexpr size_t Overhead() { return 16; }
  // Seals in into out (room for in.size() + 16; out may be in itself).
  void Seal(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out);
  // Opens in (ciphertext and tag) into out (room for in.size() - 16); false when it does not
  // authenticate.
  bool Open(const uint8_t* nonce, std::span<const uint8_t> in, uint8_t* out);

 private:
  xorNonceAEAD() = default;
  void Nonce(const uint8_t* n, uint8_t* out) const;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  std::array<uint8_t, 12> mask_{};
};

// Little-endian counter from eight 0xFF bytes: the first record uses 0.
void incrementNonceLE(std::array<uint8_t, 8>& n);

class encryptor {
 public:
  explicit encryptor(std::unique_ptr<xorNonceAEAD> a) : aead_(std::move(a)) { nonce_.fill(0xFF); }
  void Seal(std::span<const uint8_t> in, uint8_t* out) {
    incrementNonceLE(nonce_);
    aead_->Seal(nonce_.data(), in, out);
  }

 private:
  std::array<uint8_t, 8> nonce_;
  std::unique_ptr<xorNonceAEAD> aead_;
};

class decryptor {
 public:
  explicit decryptor(std::unique_ptr<xorNonceAEAD> a) : aead_(std::move(a)) { nonce_.fill(0xFF); }
  // The counter moves only when a record authenticates.
  bool Open(std::span<const uint8_t> in, uint8_t* out) {
    if (!next_) {
      incrementNonceLE(nonce_);
      next_ = nonce_;
    }
    if (!aead_->Open(next_->data(), in, out)) return false;
    next_.reset();
    return true;
  }

 private:
  std::array<uint8_t, 8> nonce_;
  std::optional<std::array<uint8_t, 8>> next_;
  std::unique_ptr<xorNonceAEAD> aead_;
};

// XChaCha20 key stream from block 0, consumed as it is applied.
class sequenceWatermark {
 public:
  sequenceWatermark(const WatermarkKey& k) : key_(k) {}
  void XOR(uint8_t* p, size_t n);

 private:
  WatermarkKey key_;
  uint64_t block_ = 0;
  std::array<uint8_t, 64> stream_{};
  size_t off_ = 64;
};
// XORs the last 16 bytes of a type 23/21 fragment of at least 16 bytes.
void applyWatermark(sequenceWatermark& w, uint8_t type, std::span<uint8_t> fragment);

// A uniform draw in [0, n) from the cryptographic source.
Result<uint64_t> randomBelow(uint64_t n);
Result<Duration> TimeSpecDuration(const TimeSpec& t);

// ---- records -------------------------------------------------------------------------------

// One TLS record. The storage keeps 5 bytes in front of the fragment for its header, so a
// record is written with one call and no copy.
struct record {
  uint8_t recordType = 0;
  std::array<uint8_t, 2> version{};
  common::pool::Bytes storage;
  bool inserted = false;

  static record Make(uint8_t type, std::array<uint8_t, 2> version, size_t fragmentLen);
  std::span<uint8_t> Fragment() const {
    return storage.size() < kRecordHeader ? std::span<uint8_t>() : storage.span().subspan(kRecordHeader);
  }
  // Writes the header in front of the fragment; the whole record.
  std::span<const uint8_t> Wire();
  record Copy() const;
};

// Bytes first, then the stream; 65536 bytes of buffer.
class recordSource {
 public:
  recordSource(ConnPtr c, std::span<const uint8_t> prefix);
  awaitable<Result<size_t>> Read(std::span<uint8_t> p);
  // Reads all of p; *got holds how much arrived.
  awaitable<Result<void>> ReadFull(std::span<uint8_t> p, size_t* got);

 private:
  ConnPtr c_;
  common::pool::Bytes buf_;
  size_t r_ = 0, w_ = 0;
  Error err_;
};
using recordSourcePtr = std::shared_ptr<recordSource>;

// The first record in buf: need > 0 asks for that many bytes in all; else err, or the record
// ending at end.
struct peekResult {
  size_t need = 0;
  Error err;
  size_t end = 0;
};
peekResult peekFirstHandshakeRecord(std::span<const uint8_t> buf);

struct readResult {
  std::optional<record> rec;
  Bytes raw;  // what was read, on failure
  Error err;
};
awaitable<readResult> readRecord(recordSource& src);

// The ClientHello random, or none.
std::optional<Random32> parseClientHello(std::span<const uint8_t> fragment);
struct serverHello {
  Random32 random;
  uint16_t suite;
};
std::optional<serverHello> parseServerHello(std::span<const uint8_t> fragment);

// ---- the record mirror ------------------------------------------------------------------------

// A hook over one record: whether it was consumed, or an error.
using messageHook = std::function<awaitable<Result<bool>>(record*)>;

struct writeTask {
  std::optional<record> rec;
  Bytes raw;
  recordSourcePtr fallback;
};

// A bounded FIFO whose waits also end on any of up to three events.
template <class T>
class eventQueue {
 public:
  explicit eventQueue(size_t cap) : cap_(cap), ring_(cap) {}
  // -1 once queued; else the index (0..2) of the stop event that fired first (3: the task
  // was cancelled).
  awaitable<int> Push(T v, dl::Event* s0, dl::Event* s1 = nullptr, dl::Event* s2 = nullptr) {
    for (;;) {
      if (s0 && s0->Fired()) co_return 0;
      if (s1 && s1->Fired()) co_return 1;
      if (s2 && s2->Fired()) co_return 2;
      if (count_ < cap_) break;
      int i = co_await dl::WaitAny(&changed_, s0, s1, s2);
      if (i < 0) co_return 3;
    }
    ring_[(head_ + count_++) % cap_] = std::move(v);
    changed_.Notify();
    co_return -1;
  }
  // The next item if one is queued; never waits.
  std::optional<T> TryPop() {
    if (count_ == 0) return std::nullopt;
    std::optional<T> v(takeFront());
    changed_.Notify();
    return v;
  }
  // The next item, or none when a stop event fired first (or the task was cancelled).
  awaitable<std::optional<T>> Pop(dl::Event* s0, dl::Event* s1 = nullptr, dl::Event* s2 = nullptr, int* why = nullptr) {
    for (;;) {
      if (count_ > 0) {
        T v = takeFront();
        changed_.Notify();
        co_return std::optional<T>(std::move(v));
      }
      int i = -1;
      if (s0 && s0->Fired()) i = 0;
      else if (s1 && s1->Fired()) i = 1;
      else if (s2 && s2->Fired()) i = 2;
      if (i < 0) {
        int w = co_await dl::WaitAny(&changed_, s0, s1, s2);
        if (w < 0) i = 3;
        else if (w == 0) continue;
        else i = w - 1;
      }
      if (why) *why = i;
      co_return std::nullopt;
    }
  }
  size_t Size() const { return count_; }

 private:
  // A fixed ring: queueing allocates nothing.
  T takeFront() {
    T v = std::move(ring_[head_]);
    ring_[head_] = T();
    head_ = (head_ + 1) % cap_;
    count_--;
    return v;
  }
  size_t cap_;
  std::vector<T> ring_;
  size_t head_ = 0, count_ = 0;
  dl::Event changed_;
};

class mirrorConn : public std::enable_shared_from_this<mirrorConn> {
 public:
  static std::shared_ptr<mirrorConn> New(Context ctx, ConnPtr clientConn, ConnPtr serverConn, messageHook onC2S,
                                         messageHook onS2C, messageHook onC2STx, messageHook onS2CTx,
                                         const Config& cfg);
  ~mirrorConn();
  void start();
  void Close() { end(); }
  void end();
  bool Ended() const { return ended_.Fired(); }

  Result<std::pair<Random32, Random32>> handshakeRandom() const;
  awaitable<size_t> explicitNonceOverhead();
  // Forwarded records; the mirror's end stops the wait.
  awaitable<Result<void>> InsertC2S(record r) { return insert(c2sInsert, std::move(r)); }
  awaitable<Result<void>> InsertS2C(record r) { return insert(s2cInsert, std::move(r)); }

  Context ctx;
  CancelFunc cancel;
  dl::Event ended_;
  ConnPtr clientConn, serverConn;
  messageHook onC2SMessage, onS2CMessage, onC2SMessageTx, onS2CMessageTx;
  eventQueue<writeTask> c2sInsert{kMirrorQueue}, s2cInsert{kMirrorQueue};
  dl::Event c2sReady, s2cReady, explicitReady;
  std::function<void()> onClose;
  Random32 clientRandom{}, serverRandom{};
  bool clientRandomReady = false, serverRandomReady = false, tls12Explicit = false;
  std::set<uint16_t> explicitSuites;
  std::array<uint8_t, 8> c2sExplicitNonce{}, s2cExplicitNonce{};

 private:
  mirrorConn() = default;
  awaitable<Result<void>> insert(eventQueue<writeTask>& q, record r);
  awaitable<void> worker(std::shared_ptr<mirrorConn> keep, bool c2s);
  awaitable<void> recordWriter(std::shared_ptr<mirrorConn> keep, bool c2s);
  void fillExplicitNonce(record& r, bool c2s);
  awaitable<Result<void>> writeRawFlush(const ConnPtr& w, std::span<const uint8_t> b);
  awaitable<Result<void>> copyFlush(const ConnPtr& w, recordSource& r);
  awaitable<void> fallbackDirectCopy(const ConnPtr& w, recordSourcePtr r, std::span<const uint8_t> held);
  awaitable<void> fallbackQueuedCopy(bool c2s, recordSourcePtr r, const record* rec, Bytes raw);
  struct captured {
    record first;
    recordSourcePtr rest;
    Bytes held;
  };
  awaitable<Result<captured>> captureFirstHandshakeRecord(const ConnPtr& src, const ConnPtr& dst);
  Registration parentReg_;
  bool closed_ = false;
};
using mirrorConnPtr = std::shared_ptr<mirrorConn>;

// ---- the hidden connection ----------------------------------------------------------------

class enrollmentProcessor;

class HiddenConn final : public Conn, public std::enable_shared_from_this<HiddenConn> {
 public:
  static Result<std::shared_ptr<HiddenConn>> newHiddenConn(Context parent, mirrorConnPtr mirror,
                                                           const PrimaryKey& primaryKey, bool isServer,
                                                           const Config& cfg);
  ~HiddenConn() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  Result<void> SetDeadline(SteadyTime t) override {
    readDeadline.Set(t);
    writeDeadline.Set(t);
    return Ok();
  }
  Result<void> SetReadDeadline(SteadyTime t) override {
    readDeadline.Set(t);
    return Ok();
  }
  Result<void> SetWriteDeadline(SteadyTime t) override {
    writeDeadline.Set(t);
    return Ok();
  }

  awaitable<Result<bool>> handleInboundRecord(record* r);
  awaitable<Result<bool>> handleOutboundRecordTx(record* r);
  void setEnrollmentRemove(std::function<void()> f);
  void removeEnrollment();
  // Server identifier check and the control request (client end).
  awaitable<Result<void>> verifyConnectionEnrollment(Context ctx, const ClientConfig& cfg);

  Context ctx;
  CancelFunc cancel;
  dl::Event done;  // fired when ctx ends
  mirrorConnPtr mirror;
  PrimaryKey primaryKey{};
  bool isServer = false;
  Config config;
  std::unique_ptr<encryptor> enc;
  std::unique_ptr<decryptor> dec;
  std::array<uint8_t, 2> protocolVersion{};
  bool firstWrite = true;
  Duration firstWriteDelay{};
  std::unique_ptr<sequenceWatermark> watermarkTx, watermarkRx;
  eventQueue<common::pool::Bytes> readCh{kReadQueue};
  common::pool::Bytes readBuffer;
  size_t readOff = 0;
  std::function<void()> recallTrafficGenerator;
  std::function<void()> enrollmentRemove;
  bool enrollmentRemoved = false;
  dl::PipeDeadline readDeadline, writeDeadline;
  // Test hook: the records Write hands over, in order.
  std::function<void(const record&)> onInsert;

 private:
  HiddenConn() = default;
  Result<void> ensureCrypto(std::array<uint8_t, 2> version);
  awaitable<Result<void>> waitWriteReady();
  awaitable<Result<void>> insert(record r);
  Error waitError(int which, bool write) const;
  AsyncMutex readMu_, writeMu_;
  Registration parentReg_;
  bool closed_ = false;
};
using HiddenConnPtr = std::shared_ptr<HiddenConn>;

// The client's mirror between its TLS client (clientLeg, a pipe end) and the network, with the
// hidden connection hooked in and the mirror started.
Result<HiddenConnPtr> newClientMirror(ConnPtr clientLeg, ConnPtr network, const PrimaryKey& pk, const Config& cfg);

// ---- enrolment -----------------------------------------------------------------------------

struct enrollmentConfirmationReq {
  Bytes ServerIdentifier, CarrierClientHelloRandom, CarrierServerHelloRandom, Field4, Field5;
};
Bytes marshalEnrollmentConfirmationReq(const enrollmentConfirmationReq& r);
Result<enrollmentConfirmationReq> unmarshalEnrollmentConfirmationReq(std::span<const uint8_t> b);
Result<bool> unmarshalEnrollmentConfirmationResp(std::span<const uint8_t> b);
// The bytes a value of that field and wire type takes (the tag already read).
Result<size_t> skipProtoValue(std::span<const uint8_t> b, uint64_t field, uint64_t wireType);

class enrollmentProcessor {
 public:
  explicit enrollmentProcessor(const PrimaryKey& k) : primaryKey(k) {}
  Result<std::function<void()>> add(const HiddenConnPtr& c, std::span<const uint8_t> clientRandom,
                                    std::span<const uint8_t> serverRandom);
  Result<bool> verify(const enrollmentConfirmationReq& r) const;
  size_t Active() const;

  const PrimaryKey primaryKey;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<HiddenConn>> active_;
};
std::shared_ptr<enrollmentProcessor> enrollmentProcessorFor(const PrimaryKey& k);

// The control handler's answer to one request body.
struct controlAnswer {
  int status = 200;
  std::string body;
  bool octets = false;
};
controlAnswer handleControlBody(enrollmentProcessor& p, const Result<std::string>& body);

// The context markers of a dial.
bool loopbackMarked(const Context& ctx, std::string_view serverIdentifier);
Context withLoopbackMarker(const Context& ctx, std::string serverIdentifier, bool value);
bool enrollmentBypassed(const Context& ctx);
Context withEnrollmentBypass(const Context& ctx, bool value);

// ---- the carrier traffic generator ---------------------------------------------------------

struct trafficRequest {
  std::string method, url, scheme, authority, path;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, in order
  std::string body;
};
struct trafficResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Reads the body to its end (ErrEOF), then closes.
  std::function<awaitable<Result<size_t>>(std::span<uint8_t>)> read;
  std::function<void()> close;
};
class trafficHTTPTransport {
 public:
  virtual ~trafficHTTPTransport() = default;
  virtual awaitable<Result<trafficResponse>> RoundTrip(Context ctx, trafficRequest req) = 0;
};
using trafficHTTPTransportPtr = std::shared_ptr<trafficHTTPTransport>;

Result<trafficHTTPTransportPtr> newTrafficHTTPTransport(Context ctx, ConnPtr stream, std::string_view alpn);
// Canonical header name: upper case at the start and after each hyphen, the rest lower.
std::string canonicalHeaderKey(std::string_view name);
trafficRequest buildTrafficRequest(const TrafficStep& step);

using trafficClock = std::function<SteadyTime()>;
using trafficWait = std::function<awaitable<Result<void>>(Context, Duration)>;
awaitable<Result<void>> waitTrafficStep(Context ctx, Duration d);
awaitable<Result<void>> runTrafficStepWithClock(Context ctx, trafficHTTPTransportPtr t, std::string alpn,
                                                trafficClock clock, trafficWait wait, TrafficStep step);
struct nextStep {
  int64_t index = 0;
  bool jump = false;
};
Result<nextStep> chooseNextTrafficStep(int64_t i, const TrafficStep& step);
awaitable<void> runTrafficGenerator(Context ctx, ConnPtr carrier, std::optional<TrafficGenerator> gen,
                                    std::string alpn, std::function<void()> ready, std::shared_ptr<dl::Event> recall);

// ---- server side ---------------------------------------------------------------------------

Result<mirrorConnPtr> serveConn(Context ctx, ConnPtr clientConn, ConnPtr serverConn,
                                std::function<void(HiddenConnPtr)> ready, const Config& cfg,
                                HiddenConnPtr* hiddenOut = nullptr);

}  // namespace engine::transport::tlsmirror
