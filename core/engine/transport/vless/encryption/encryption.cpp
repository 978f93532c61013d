/*
 * Supplies what the VLESS encryption handshake and record layer are built from: header decoding,
 * random padding plans, BLAKE3-keyed AEAD and AES-CTR wrappers, and the client and server
 * instances. A settings string goes through NewClient or NewServer, which split it at dots, sort
 * the parts into keys and padding, and pass them to Init. Init checks everything before it stores
 * keys, hashes and lengths, and on a server that issues tickets it also starts the task that
 * expires sessions. Sessions, Tickets and Lasts are shared state under RWLock. The cipher objects
 * carry running state, so both ends must use them in the same order.
 */
#include "core/engine/transport/vless/encryption/encryption.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstring>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/crypto/mlkem/mlkem.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/utils/fastrand.h"
#include "core/engine/transport/shadowsocks/blake3/blake3.h"

namespace engine::transport::vless::encryption {

namespace blake3 = shadowsocks::blake3;
namespace mlkem = common::crypto::mlkem;
namespace hpke = common::crypto::hpke;

const Error ErrInvalidHeader = NewError("invalid header");
const Error ErrNewHandshakeNeeded = NewError("new handshake needed");

namespace {

// -1 means no override; 0 and 1 are forced answers, which is why HasAESGCMHardware tests for o >=
// 0 first.
std::atomic<int> aesOverride{-1};

// The parts are views into s, so s must outlive them. Empty parts are kept: "a..b" gives "a", ""
// and "b", and an empty s gives one empty part, so the result is never empty.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::string JoinOn(const std::vector<std::string_view>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The integer parser's own error text for a field that is no decimal number.
Result<int64_t> Atoi(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over here.
  if (!s.empty() && (*b == '+')) ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // p != e refuses trailing characters such as "12x". On overflow from_chars still consumes all
  // the digits, so a number that is merely too large passes this test and gets the range error
  // below.
  if (s.empty() || b == e || ec == std::errc::invalid_argument || p != e)
    return Errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(s));
  if (ec == std::errc::result_out_of_range) return Errorf("strconv.Atoi: parsing %q: value out of range", std::string(s));
  return v;
}

}  // namespace

bool HasAESGCMHardware() {
  const int o = aesOverride.load(std::memory_order_relaxed);
  if (o >= 0) return o == 1;
#if defined(__x86_64__) || defined(__i386__)
  // Both are needed: AES for the cipher and carry-less multiplication for GCM's tag. The static
  // keeps the probe to one run.
  static const bool hw = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return hw;
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

void SetAESGCMHardwareForTesting(std::optional<bool> v) { aesOverride.store(v ? int(*v) : -1); }

HeaderLength DecodeHeader(std::span<const uint8_t, kHeaderSize> h) {
  HeaderLength out;
  // A wrong prefix leaves length at 0, which the range check below refuses, so one test covers
  // both faults. With the right prefix, bytes 01 10 give 1 << 8 | 16 = 272.
  if (h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) out.length = size_t(h[3]) << 8 | h[4];
  if (out.length < kMinRecordBody || out.length > kMaxRecordBody) {
    // The error wraps ErrInvalidHeader so that CommonConn::Read can recognise it with Is and treat
    // it as a refused ticket. XorConn uses the length without looking at err, so length has to be
    // set in either case.
    out.err = Errorf("%w: [%d %d %d %d %d]", ErrInvalidHeader, int(h[0]), int(h[1]), int(h[2]), int(h[3]), int(h[4]));
  }
  return out;
}

// ---- padding ----

int64_t RandBetween(int64_t a, int64_t b) {
  // Equal bounds would leave hi - lo at 0, an empty range to draw from.
  if (a == b) return a;
  const int64_t lo = std::min(a, b), hi = std::max(a, b);
  return lo + int64_t(common::utils::FastRandN(uint64_t(hi - lo)));
}

// Parts alternate, with even positions as lengths and odd ones as gaps:
// "100-111-1111.75-0-111.50-0-3333" gives two lengths and one gap. Empty text gives an empty
// Padding, which CreatPadding takes as a request for its defaults.
Result<Padding> ParsePadding(std::string_view text) {
  Padding out;
  if (text.empty()) return out;
  int64_t total = 0;
  const auto parts = SplitOn(text, '.');
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto fields = SplitOn(parts[i], '-');
    // Splitting at '-' also keeps out negative numbers: "100--5-10" has an empty second field.
    // Fields after the third are ignored.
    if (fields.size() < 3 || fields[0].empty() || fields[1].empty() || fields[2].empty())
      return Errorf("invalid padding lenth/gap parameter: %s", std::string(parts[i]));
    PaddingTriple t;
    auto p = Atoi(fields[0]);
    if (!p) return p.error();
    auto mn = Atoi(fields[1]);
    if (!mn) return mn.error();
    auto mx = Atoi(fields[2]);
    if (!mx) return mx.error();
    t = {*p, *mn, *mx};
    // The first length needs a p of at least 100, so CreatPadding never draws it as zero, and both
    // bounds at 35 or more, so the padding has at least 35 bytes whatever is drawn.
    if (i == 0 && (t.p < 100 || t.min < 35 || t.max < 35))
      return NewError("first padding length must not be smaller than 35");
    if (i % 2 == 0) {
      out.lens.push_back(t);
      // The larger bound is summed whichever field holds it, because RandBetween accepts the two
      // in either order. The check below therefore covers the worst draw.
      total += std::max(t.min, t.max);
    } else {
      out.gaps.push_back(t);
    }
  }
  if (total > 65553) return NewError("total padding length must not be larger than 65553");
  return out;
}

PaddingPlan CreatPadding(const Padding& spec) {
  static const std::vector<PaddingTriple> kLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingTriple> kGaps = {{75, 0, 111}};
  // ParsePadding puts its first part in lens, so empty lens means that no padding was configured,
  // and the default gaps then apply too.
  const bool defaults = spec.lens.empty();
  const auto& lens = defaults ? kLens : spec.lens;
  const auto& gaps = defaults ? kGaps : spec.gaps;
  auto draw = [](const PaddingTriple& t) -> int64_t {
    const int64_t r = RandBetween(0, 100);
    // r runs from 0 to 99, so p = 100 always draws from the range, while p = 50 draws for r = 0 to
    // 50, 51 times in 100, and gives 0 otherwise. The upper bound is excluded: {100, 111, 1111}
    // gives 111 to 1110.
    return t.p < r ? 0 : RandBetween(t.min, t.max);
  };
  PaddingPlan plan;
  for (const auto& t : lens) {
    const int64_t v = draw(t);
    plan.lens.push_back(size_t(v));
    plan.total += size_t(v);
  }
  for (const auto& t : gaps) plan.gapsMillis.push_back(draw(t));
  return plan;
}

// ---- primitives ----

AEAD::AEAD(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES) {
  uint8_t k[32];
  // The context is raw bytes, not text, and may contain zeros, hence the explicit size. A new
  // context gives a new key from the same key material, which is how CommonConn changes keys when
  // its counter wraps.
  blake3::DeriveKey(std::string_view(reinterpret_cast<const char*>(context.data()), context.size()), key, k);
  const EVP_CIPHER* c = useAES ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  seal_ = EVP_CIPHER_CTX_new();
  open_ = EVP_CIPHER_CTX_new();
  // Cipher and key are set once here; Seal and Open later pass only a nonce, which keeps this key
  // schedule.
  EVP_EncryptInit_ex(seal_, c, nullptr, k, nullptr);
  EVP_DecryptInit_ex(open_, c, nullptr, k, nullptr);
  OPENSSL_cleanse(k, sizeof(k));
}

AEAD::~AEAD() {
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
}

// Adds one with carry from the last byte: a counter ending 00 FF becomes 01 00. From all FF it
// wraps to all zero.
void AEAD::Step() {
  for (int i = int(kNonceSize) - 1; i >= 0; --i) {
    if (++nonce[size_t(i)] != 0) return;
  }
}

// Must be asked before Seal or Open, since those step the counter first. True means that the next
// record uses the wrapped, all-zero nonce, after which CommonConn replaces the AEAD on either
// side.
bool AEAD::NonceAllFF() const {
  for (uint8_t b : nonce)
    if (b != 0xFF) return false;
  return true;
}

void AEAD::Seal(uint8_t* dst, const uint8_t* src, size_t n, std::span<const uint8_t> ad, const uint8_t* explicitNonce) {
  // An explicit nonce leaves the counter untouched, so such a message does not shift the numbering
  // of the records after it.
  if (!explicitNonce) {
    Step();
    explicitNonce = nonce.data();
  }
  int outl = 0;
  EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, explicitNonce);
  // A null output pointer marks these bytes as additional data: covered by the tag but not
  // encrypted.
  if (!ad.empty()) EVP_EncryptUpdate(seal_, nullptr, &outl, ad.data(), int(ad.size()));
  if (n > 0) EVP_EncryptUpdate(seal_, dst, &outl, src, int(n));
  // Both ciphers work as streams, so the final call adds no ciphertext and the tag can go directly
  // at dst + n.
  EVP_EncryptFinal_ex(seal_, dst + n, &outl);
  EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), dst + n);
}

Result<void> AEAD::Open(uint8_t* dst, const uint8_t* src, size_t n, std::span<const uint8_t> ad,
                        const uint8_t* explicitNonce) {
  if (!explicitNonce) {
    // The counter moves even if the input turns out too short or fails to authenticate, so a
    // failed record still uses up its nonce.
    Step();
    explicitNonce = nonce.data();
  }
  if (n < kTagSize) return NewError("cipher: message authentication failed");
  const size_t m = n - kTagSize;
  uint8_t tag[kTagSize];
  std::memcpy(tag, src + m, kTagSize);  // src may be dst: keep the tag before it is overwritten
  int outl = 0;
  EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, explicitNonce);
  if (!ad.empty()) EVP_DecryptUpdate(open_, nullptr, &outl, ad.data(), int(ad.size()));
  if (m > 0) EVP_DecryptUpdate(open_, dst, &outl, src, int(m));
  EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag);
  // The tag is checked only here, after the plaintext has been written to dst. On an error the
  // caller must not use what dst holds.
  if (EVP_DecryptFinal_ex(open_, dst + m, &outl) != 1) return NewError("cipher: message authentication failed");
  return Ok();
}

AEADPtr NewAEAD(std::span<const uint8_t> context, std::span<const uint8_t> key, bool useAES) {
  return std::make_unique<AEAD>(context, key, useAES);
}

CTR::CTR(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv) {
  uint8_t k[32];
  blake3::DeriveKey("VLESS", key, k);
  ctx_ = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, k, iv.data());
  OPENSSL_cleanse(k, sizeof(k));
}

CTR::~CTR() { EVP_CIPHER_CTX_free(ctx_); }

// The keystream position carries over between calls, so XorConn may pass a header in pieces, 2
// bytes and then 3, with the same result as all 5 at once. Bytes that are not hidden must not pass
// through here, or the two ends fall out of step. Encrypting and decrypting are the same
// operation.
void CTR::XOR(std::span<uint8_t> b) {
  if (b.empty()) return;
  int outl = 0;
  EVP_EncryptUpdate(ctx_, b.data(), &outl, b.data(), int(b.size()));
}

CTRPtr NewCTR(std::span<const uint8_t> key, std::span<const uint8_t, 16> iv) { return std::make_unique<CTR>(key, iv); }

Key32 Hash32(std::span<const uint8_t> b) {
  Key32 out;
  blake3::Sum(b, out);
  return out;
}

// ---- instances ----

Result<void> ClientInstance::Init(std::vector<Bytes> keys, uint32_t xorMode, uint32_t seconds,
                                  std::string_view padding) {
  // NfsPKeys doubles as the mark of a finished Init. It is filled only after all checks pass, so a
  // failed call leaves the instance unset.
  if (!NfsPKeys.empty()) return NewError("already initialized");
  if (keys.empty()) return NewError("empty nfsPKeysBytes");
  std::vector<NfsKey> parsed;
  size_t relays = 0;
  for (auto& k : keys) {
    if (k.size() == 32) {
      parsed.push_back({true, k});
      // Room for a 32-byte ephemeral public key and a 32-byte hash; the ML-KEM branch counts a
      // 1088-byte ciphertext and a hash.
      relays += 64;
    } else {
      // The encapsulation key is checked as encapsulating to it does.
      const std::array<uint8_t, 32> m{};
      // Only the error matters; the ciphertext and secret are dropped. This call is also what
      // refuses a key of the wrong size when Init is called directly.
      if (auto e = mlkem::EncapsInternal768(k, m); !e) return e.error();
      parsed.push_back({false, k});
      relays += 1120;
    }
  }
  auto pad = ParsePadding(padding);
  if (!pad) return pad.error();
  for (const auto& k : keys) Hash32s.push_back(Hash32(k));
  NfsPKeys = std::move(parsed);
  NfsPKeysBytes = std::move(keys);
  // The last relay has no hash behind it. One X25519 key and one ML-KEM key give 64 + 1120 - 32 =
  // 1152.
  RelaysLength = relays - 32;
  XorMode = xorMode;
  Seconds = seconds;
  PaddingSpec = std::move(*pad);
  return Ok();
}

Result<ClientInstancePtr> NewClient(std::string_view text) {
  // Success with a null pointer means that encryption is off, so callers must test the pointer as
  // well as the result.
  if (text.empty() || text == "none") return ClientInstancePtr();
  const auto bad = [&] { return Errorf("invaild vless encryption value: %s", std::string(text)); };
  const auto parts = SplitOn(text, '.');
  if (parts.size() < 4 || parts[0] != kScheme) return bad();
  uint32_t mode = 0;
  if (parts[1] == "native") {
    mode = kXorNative;
  } else if (parts[1] == "xorpub") {
    mode = kXorPub;
  } else if (parts[1] == "random") {
    mode = kXorRandom;
  } else {
    return bad();
  }
  uint32_t seconds = 0;
  if (parts[2] == "0rtt") {
    seconds = 1;
  } else if (parts[2] != "1rtt") {
    return bad();
  }
  std::vector<Bytes> keys;
  std::vector<std::string_view> paddings;
  for (size_t i = 3; i < parts.size(); ++i) {
    // Length alone tells the two kinds apart, so keys and padding parts may be mixed; each kind
    // keeps its own order. A 32-byte key takes 43 characters in unpadded base64. If no key is
    // found, Init reports it.
    if (parts[i].size() < 20) {
      paddings.push_back(parts[i]);
      continue;
    }
    auto k = common::encoding::base64::RawURLEncoding.DecodeString(parts[i]);
    if (!k || (k->size() != 32 && k->size() != mlkem::kEncapsulationKeySize768)) return bad();
    keys.push_back(std::move(*k));
  }
  auto c = std::make_shared<ClientInstance>();
  if (auto r = c->Init(std::move(keys), mode, seconds, JoinOn(paddings, '.')); !r)
    return Errorf("failed to use encryption: %w", r.error());
  return c;
}

size_t TicketHash::operator()(const Ticket& t) const {
  uint64_t a, b;
  std::memcpy(&a, t.data(), 8);
  std::memcpy(&b, t.data() + 8, 8);
  // Multiplying one half keeps tickets with two equal halves from all hashing alike, as a plain a
  // ^ b would give 0 for each of them.
  return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
}

ServerInstance::~ServerInstance() {
  // cancel_ is empty when Init started no clean-up task.
  if (cancel_) cancel_();
}

Result<void> ServerInstance::Init(std::vector<Bytes> keys, uint32_t xorMode, int64_t secondsFrom, int64_t secondsTo,
                                  std::string_view padding) {
  if (!NfsSKeys.empty()) return NewError("already initialized");
  if (keys.empty()) return NewError("empty nfsSKeysBytes");
  std::vector<NfsKey> parsed;
  std::vector<Bytes> publics;
  size_t relays = 0;
  for (auto& k : keys) {
    if (k.size() == 32) {
      auto pub = hpke::X25519Public(std::span<const uint8_t, 32>(k.data(), 32));
      parsed.push_back({true, k});
      // The public keys are derived because Hash32s must match the client's, which hashes the
      // public keys it was configured with.
      publics.emplace_back(pub.begin(), pub.end());
      relays += 64;
    } else {
      if (k.size() != mlkem::kSeedSize) return NewError("invalid ML-KEM-768 seed");
      auto pair = mlkem::KeyFromSeed768(std::span<const uint8_t, mlkem::kSeedSize>(k.data(), mlkem::kSeedSize));
      parsed.push_back({false, std::move(pair.dk)});
      publics.push_back(std::move(pair.ek));
      relays += 1120;
    }
  }
  auto pad = ParsePadding(padding);
  if (!pad) return pad.error();
  for (const auto& p : publics) Hash32s.push_back(Hash32(p));
  NfsSKeys = std::move(parsed);
  NfsPKeysBytes = std::move(publics);
  RelaysLength = relays - 32;
  XorMode = xorMode;
  SecondsFrom = secondsFrom;
  SecondsTo = secondsTo;
  PaddingSpec = std::move(*pad);
  if (SecondsFrom > 0 || SecondsTo > 0) {
    Tickets.reserve(1024);
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    // A strong pointer would let the task keep the instance alive for good. weak_from_this needs
    // an instance already owned by a shared_ptr, as in NewServer; otherwise lock() fails and the
    // task ends at its first wake-up.
    std::weak_ptr<ServerInstance> weak = weak_from_this();
    // Once a minute, the sessions whose last ticket falls due this minute go.
    Spawn(ctx, [](Context ctx, std::weak_ptr<ServerInstance> weak) -> awaitable<void> {
      // ctx and weak come in as parameters because the coroutine frame copies those, while the
      // lambda object itself is gone once the Spawn call returns.
      for (;;) {
        if (auto s = co_await Sleep(ctx, std::chrono::seconds(60)); !s) co_return;
        // Locked only after the sleep, so the instance is held for the length of one pass and not
        // for the minute between passes.
        auto self = weak.lock();
        if (!self) co_return;
        {
          std::shared_lock g(self->RWLock);
          if (self->Closed) co_return;
        }
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        self->CleanupAt(std::chrono::duration_cast<std::chrono::minutes>(now).count());
      }
    }(ctx, weak));
  }
  return Ok();
}

void ServerInstance::CleanupAt(int64_t minute) {
  std::unique_lock g(RWLock);
  auto it = Lasts.find(minute);
  // Copied out because the erase below destroys the map entry.
  std::optional<Ticket> last;
  if (it != Lasts.end()) last = it->second;
  Lasts.erase(minute);
  // An entry for the previous minute can remain when the sleeps drift past a whole minute. It gets
  // no sweep of its own; its tickets go with a later sweep whose last ticket stands behind them.
  Lasts.erase(minute - 1);
  if (!last) return;
  size_t i = 0;
  // Drops the front of Tickets up to and including last: with A, B, C, D and last = B, the
  // sessions of A and B go. Tickets must therefore be in order of expiry and still contain last;
  // if it is missing, the loop runs to the end and drops every session.
  for (; i < Tickets.size(); ++i) {
    Sessions.erase(Tickets[i]);
    if (Tickets[i] == *last) {
      ++i;
      break;
    }
  }
  Tickets.erase(Tickets.begin(), Tickets.begin() + long(i));
}

void ServerInstance::ForgetSessionsForTesting() {
  std::unique_lock g(RWLock);
  Sessions.clear();
  Tickets.clear();
  Lasts.clear();
}

Result<void> ServerInstance::Close() {
  {
    std::unique_lock g(RWLock);
    // Set under the lock because the clean-up task reads it under a shared lock; the lock is
    // released before cancel_ runs.
    Closed = true;
  }
  if (cancel_) cancel_();
  return Ok();
}

uint16_t ServerInstance::DrawLifetime() const {
  // With a range, "600-900" gives 600 to 899 seconds. A single value is shortened at random to 50
  // to 99 percent: 600 gives 300 to 594.
  int64_t s = SecondsTo != 0 ? RandBetween(SecondsFrom, SecondsTo) : SecondsFrom * RandBetween(50, 100) / 100;
  // The ticket carries 16 bits: a longer lifetime is announced as the longest it can say.
  if (s > 65535) s = 65535;
  if (s < 0) s = 0;
  return uint16_t(s);
}

Result<ServerInstancePtr> NewServer(std::string_view text) {
  if (text.empty() || text == "none") return ServerInstancePtr();
  const auto bad = [&] { return Errorf("invaild vless decryption value: %s", std::string(text)); };
  const auto parts = SplitOn(text, '.');
  if (parts.size() < 4 || parts[0] != kScheme) return bad();
  uint32_t mode = 0;
  if (parts[1] == "native") {
    mode = kXorNative;
  } else if (parts[1] == "xorpub") {
    mode = kXorPub;
  } else if (parts[1] == "random") {
    mode = kXorRandom;
  } else {
    return bad();
  }
  std::string_view life = parts[2];
  // Only one 's' at the very end is accepted: "600s" and "300-600s" parse, while "300s-600s" fails
  // at its first number.
  if (life.ends_with('s')) life.remove_suffix(1);
  int64_t from = 0, to = 0;
  const size_t dash = life.find('-');
  // Without a dash, find gives npos and substr takes the whole text; to then stays 0, which
  // DrawLifetime reads as a single value. Two zeros mean that Init starts no clean-up task.
  auto n = Atoi(life.substr(0, dash));
  if (!n || *n < 0) return bad();
  from = *n;
  if (dash != std::string_view::npos) {
    auto m = Atoi(life.substr(dash + 1));
    if (!m || *m < 0) return bad();
    to = *m;
  }
  std::vector<Bytes> keys;
  std::vector<std::string_view> paddings;
  for (size_t i = 3; i < parts.size(); ++i) {
    if (parts[i].size() < 20) {
      paddings.push_back(parts[i]);
      continue;
    }
    auto k = common::encoding::base64::RawURLEncoding.DecodeString(parts[i]);
    // The client's limits differ: here an ML-KEM part is the seed, from which Init derives both
    // halves of the key pair.
    if (!k || (k->size() != 32 && k->size() != mlkem::kSeedSize)) return bad();
    keys.push_back(std::move(*k));
  }
  auto s = std::make_shared<ServerInstance>();
  if (auto r = s->Init(std::move(keys), mode, from, to, JoinOn(paddings, '.')); !r)
    return Errorf("failed to use decryption: %w", r.error());
  return s;
}

}  // namespace engine::transport::vless::encryption
