/*
 * Builds and recognises the authenticated datagrams that open NAT mappings, and filters them,
 * together with STUN answers, out of a UDP socket shared with QUIC. A read through PunchConn hands
 * the datagram to take, which matches it against two maps: pending STUN transactions and expected
 * punch attempts. A match goes into the channel that Binding or WaitPunch is waiting on, so those
 * two make progress just while something else keeps calling ReadFrom. Expect has to come before
 * WaitPunch, and Forget ends the attempt.
 */
#include "core/engine/transport/hysteria2/realm/punch.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

namespace engine::transport::hysteria2::realm {

namespace {

constexpr std::string_view kPunchLabel = "hysteria2 realm punch";

// Signs label, nonce and salt, 21 + 16 + 16 = 53 bytes, and keeps the first 16 of the 32 HMAC
// bytes. BuildPunch and IsPunch both go through here, so the two peers must agree on this order
// byte for byte.
void Tag(const PunchKey& key, const PunchNonce& nonce, const uint8_t* salt, uint8_t out[16]) {
  uint8_t msg[kPunchLabel.size() + 16 + 16];
  std::memcpy(msg, kPunchLabel.data(), kPunchLabel.size());
  std::memcpy(msg + kPunchLabel.size(), nonce.data(), 16);
  std::memcpy(msg + kPunchLabel.size() + 16, salt, 16);
  uint8_t mac[32];
  unsigned len = sizeof mac;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg, sizeof msg, mac, &len);
  std::memcpy(out, mac, 16);
}

void Random(uint8_t* p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) {
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(i * 131 + 7);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t BuildPunch(const PunchKey& key, const PunchNonce& nonce, std::span<uint8_t> out) {
  if (out.size() < kPunchMaxSize) return 0;
  uint8_t pad;
  Random(&pad, 1);
  // Gives 32 to 63 bytes: a pad of 200 makes 32 + 200 % 32 = 40, thus 8 bytes of padding. The tag
  // does not cover the padding.
  const size_t n = kPunchMinSize + pad % (kPunchMaxSize - kPunchMinSize + 1);
  Random(out.data(), 16);
  Tag(key, nonce, out.data(), out.data() + 16);
  Random(out.data() + kPunchMinSize, n - kPunchMinSize);
  return n;
}

bool IsPunch(std::span<const uint8_t> b, const PunchKey& key, const PunchNonce& nonce) {
  // Must come first: the tag is read from bytes 16 to 31 of b.
  if (b.size() < kPunchMinSize || b.size() > kPunchMaxSize) return false;
  uint8_t want[16];
  Tag(key, nonce, b.data(), want);
  return CRYPTO_memcmp(want, b.data() + 16, 16) == 0;
}

std::string HexText(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> FromHex(std::string_view s) {
  if (s.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> out;
  for (size_t i = 0; i < N; i++) {
    const int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}
// The template's body lives in this source file, so other files can link just these two sizes: 16
// for nonces, 32 for keys.
template std::optional<std::array<uint8_t, 16>> FromHex<16>(std::string_view);
template std::optional<std::array<uint8_t, 32>> FromHex<32>(std::string_view);

bool PunchConn::take(std::span<const uint8_t> p, const NetAddr& from) {
  if (!stun_.empty() && LooksLikeSTUN(p)) {
    auto it = stun_.find(TransactionOf(p));
    // Not a transaction of ours, so the reader gets the datagram.
    if (it == stun_.end()) return false;
    auto r = ParseBindingResponse(p);
    // An answer that does not parse is swallowed too; Binding then resends once its wait runs out.
    if (r) (void)it->second->TrySend(r->mapped);
    return true;
  }
  // Cheap tests first, since the loop below computes an HMAC per attempt until one matches.
  if (attempts_.empty() || p.size() < kPunchMinSize || p.size() > kPunchMaxSize) return false;
  for (auto& [nonce, a] : attempts_) {
    if (IsPunch(p, a.key, nonce)) {
      (void)a.from->TrySend(from);
      return true;
    }
  }
  return false;
}

awaitable<Result<Datagram>> PunchConn::ReadFrom(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    auto d = co_await inner_->ReadFrom(b);
    if (!d) co_return d;
    if (!take(b.first(std::min(d->n, b.size())), d->addr)) co_return d;
  }
}

Result<void> PunchConn::Close() {
  // Set before the channels close, so that a Binding woken by its closed channel leaves its loop
  // instead of resending.
  closed_ = true;
  for (auto& [id, q] : stun_) q->Close();
  for (auto& [n, a] : attempts_) a.from->Close();
  return inner_->Close();
}

awaitable<Result<AddrPort>> PunchConn::Binding(Context ctx, AddrPort server) {
  auto self = shared_from_this();
  const TxID id = NewTxID();
  auto q = std::make_shared<Channel<AddrPort>>(1);
  stun_[id] = q;
  // Resends reuse this id, so a late answer to an earlier request still counts.
  const auto req = BindingRequest(id);
  Duration wait = std::chrono::milliseconds(250);
  Result<AddrPort> out = NewError("stun: no answer");
  while (!ctx.Done() && !closed_) {
    if (auto w = co_await inner_->WriteTo(req, NetAddr("udp", server)); !w) {
      out = w.error();
      break;
    }
    auto [c, cancel] = WithTimeout(ctx, wait);
    auto got = co_await q->Receive(c);
    cancel();
    if (got) {
      out = *got;
      break;
    }
    // The waits run 250 ms, 500 ms, 1 s, then stay at 2 s.
    if (wait < std::chrono::seconds(2)) wait *= 2;
  }
  if (!out && ctx.Done()) out = Wrap(ctx.Err(), "stun binding with %s", server.String());
  stun_.erase(id);
  co_return out;
}

// A second call with the same nonce replaces the key but keeps the queue and what it holds.
void PunchConn::Expect(const PunchKey& key, const PunchNonce& nonce) { attempts_[nonce].key = key; }

void PunchConn::Forget(const PunchNonce& nonce) {
  auto it = attempts_.find(nonce);
  if (it == attempts_.end()) return;
  it->second.from->Close();
  attempts_.erase(it);
}

awaitable<Result<NetAddr>> PunchConn::WaitPunch(Context ctx, const PunchNonce& nonce) {
  auto self = shared_from_this();
  auto it = attempts_.find(nonce);
  if (it == attempts_.end()) co_return NewError("realm: no such punch attempt");
  // Copied out of the map because Forget may erase the attempt while this coroutine is suspended.
  auto q = it->second.from;
  auto got = co_await q->Receive(ctx);
  if (!got) co_return NewError("realm: no punch arrived");
  co_return *got;
}

awaitable<void> PunchConn::Punch(Context ctx, PunchKey key, PunchNonce nonce, std::vector<AddrPort> to, int rounds,
                                 Duration interval) {
  auto self = shared_from_this();
  std::array<uint8_t, kPunchMaxSize> buf;
  for (int i = 0; i < rounds && !ctx.Done() && !closed_; i++) {
    for (const auto& a : to) {
      // Built anew for each address, so no two datagrams share salt and padding by design.
      const size_t n = BuildPunch(key, nonce, buf);
      (void)co_await inner_->WriteTo(std::span<const uint8_t>(buf.data(), n), NetAddr("udp", a));
    }
    if (i + 1 < rounds && !co_await Sleep(ctx, interval)) break;
  }
}

}  // namespace engine::transport::hysteria2::realm
