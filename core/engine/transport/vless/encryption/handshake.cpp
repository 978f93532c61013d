/*
 * Runs both ends of a key exchange that turns a raw connection into a CommonConn with its keys
 * set. The client sends a random IV, a relay section holding one key-exchange element per
 * configured long-term key, and then either a sealed ticket or fresh ML-KEM-768 and X25519 public
 * keys. The server peels the relay section, branches on the sealed length that follows, and in the
 * full exchange answers with its own shares, a ticket and padding. Both ends must build the same
 * united key, the ephemeral secrets followed by the last relay secret, so each seal, open and XOR
 * here has a counterpart in the other method. Ticket state outlives a handshake and is guarded by
 * RWLock in both instances.
 */
#include <openssl/rand.h>

#include <cstring>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/crypto/mlkem/mlkem.h"
#include "core/engine/transport/vless/encryption/encryption.h"

namespace engine::transport::vless::encryption {

namespace mlkem = common::crypto::mlkem;
namespace hpke = common::crypto::hpke;

namespace {

constexpr size_t kIVSize = 16;
constexpr size_t kLengthBlock = 2 + kTagSize;                     // 18
constexpr size_t kClientKeys = mlkem::kEncapsulationKeySize768 + 32;  // 1216
constexpr size_t kClientKeyBlock = kClientKeys + kTagSize;        // 1232
constexpr size_t kServerKeys = mlkem::kCiphertextSize768 + 32;    // 1120
constexpr size_t kServerKeyBlock = kServerKeys + kTagSize;        // 1136
constexpr size_t kTicketBlock = 16 + kTagSize;                    // 32
// Explicit nonce for the server's key block. That block is sealed under the same nfs key as the
// client's messages, so it needs a nonce set apart from theirs.
constexpr uint8_t kAllFF[kNonceSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

size_t ElementSize(bool x25519) { return x25519 ? 32 : mlkem::kCiphertextSize768; }

// The span borrows b's storage, so b needs at least 16 bytes and must not be resized while the IV
// is in use.
std::span<const uint8_t, 16> IVOf(const Bytes& b) { return std::span<const uint8_t, 16>(b.data(), 16); }

// v − 18 sealed, then v − 34 zero bytes sealed: v bytes at p.
void SealPadding(AEAD& a, uint8_t* p, size_t v) {
  // v must be at least 34, because the subtractions are unsigned. With v = 100 the length field
  // says 82, which covers 66 zero bytes plus their 16-byte tag, and 18 + 82 gives 100 again.
  const uint8_t len[2] = {uint8_t((v - kLengthBlock) >> 8), uint8_t(v - kLengthBlock)};
  a.Seal(p, len, 2, {});
  std::memset(p + kLengthBlock, 0, v - kLengthBlock - kTagSize);
  a.Seal(p + kLengthBlock, p + kLengthBlock, v - kLengthBlock - kTagSize, {});
}

// The hello in pieces: the fixed part with the first padding length, then each further
// length, pausing after piece i for gap i.
awaitable<Result<void>> WritePieces(Context ctx, Conn& c, std::span<const uint8_t> hello, size_t fixed,
                                    const PaddingPlan& plan) {
  size_t off = 0;
  for (size_t i = 0; i < plan.lens.size(); ++i) {
    // The fixed part travels with piece 0, so the peer's key material is never held back by a gap.
    const size_t n = plan.lens[i] + (i == 0 ? fixed : 0);
    // A zero length writes nothing, but its gap below is still waited out.
    if (n > 0) {
      if (auto w = co_await c.Write(hello.subspan(off, n)); !w) co_return w.error();
      off += n;
    }
    if (i < plan.gapsMillis.size() && plan.gapsMillis[i] > 0) {
      if (auto s = co_await Sleep(ctx, std::chrono::milliseconds(plan.gapsMillis[i])); !s) co_return s.error();
    }
  }
  // Sends whatever the listed lengths did not cover. With an empty plan.lens this is the whole
  // hello, fixed part included.
  if (off < hello.size()) {
    if (auto w = co_await c.Write(hello.subspan(off)); !w) co_return w.error();
  }
  co_return Ok();
}

awaitable<Result<void>> ReadCollect(Conn& c, std::span<uint8_t> b, Bytes* collector) {
  if (auto r = co_await ReadFull(c, b); !r) co_return r.error();
  // Copies only after a full read, and before the caller decrypts in place, so the collector holds
  // the bytes as they came off the wire.
  if (collector) collector->insert(collector->end(), b.begin(), b.end());
  co_return Ok();
}

std::string DecimalList(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(int(b[i]));
  }
  s += ']';
  return s;
}

Bytes Join(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Big-endian: bytes 0x04 0xD0 give 1232, the value the client sends for its key block.
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

awaitable<Result<std::shared_ptr<CommonConn>>> ClientInstance::Handshake(Context ctx, ConnPtr conn) {
  if (NfsPKeys.empty()) co_return NewError("uninitialized");
  const bool useAES = HasAESGCMHardware();
  auto c = std::make_shared<CommonConn>(conn, useAES);

  const PaddingPlan plan = CreatPadding(PaddingSpec);
  const size_t fixed = kIVSize + RelaysLength + kLengthBlock + kClientKeyBlock;
  // Sized for the full exchange; the ticket path fills only a prefix of it. The iv span below
  // points into this buffer, so it is never resized.
  Bytes hello(fixed + plan.total);
  RAND_bytes(hello.data(), int(kIVSize));
  const auto iv = IVOf(hello);

  // The relay section, key by key.
  size_t off = kIVSize;
  Key32 shared{};
  CTRPtr chain;
  // Each element takes 32 or 1088 bytes, and each but the last is followed by the masked 32-byte
  // hash of the next key. An X25519 key followed by an ML-KEM key thus takes 32 + 32 + 1088 = 1152
  // bytes. RelaysLength has to equal this sum, since fixed is computed from it.
  for (size_t j = 0; j < NfsPKeys.size(); ++j) {
    const auto& key = NfsPKeys[j];
    const size_t n = ElementSize(key.x25519);
    uint8_t* el = hello.data() + off;
    if (key.x25519) {
      const auto eph = hpke::X25519GenerateKeyPair();
      auto s = hpke::X25519(eph.private_key, std::span<const uint8_t, 32>(key.bytes.data(), 32));
      if (!s) co_return s.error();
      shared = *s;
      std::memcpy(el, eph.public_key.data(), 32);
    } else {
      auto e = mlkem::Encaps768(key.bytes);
      if (!e) co_return e.error();
      // Overwrites the previous key's secret. Earlier secrets serve only to mask the next hash and
      // element; the last one keys nfs and enters the united key.
      shared = e->key;
      std::memcpy(el, e->ciphertext.data(), n);
    }
    // Masks the element with a stream that the server rebuilds from the same NfsPKeysBytes entry
    // and the IV.
    if (XorMode != kXorNative) NewCTR(NfsPKeysBytes[j], iv)->XOR({el, n});
    if (chain) chain->XOR({el, 32});  // bytes 32–63 of the previous key's stream
    off += n;
    if (j + 1 < NfsPKeys.size()) {
      chain = NewCTR(shared, iv);
      std::memcpy(hello.data() + off, Hash32s[j + 1].data(), 32);
      chain->XOR({hello.data() + off, 32});
      off += 32;
    }
  }
  auto nfs = NewAEAD(iv, shared, useAES);

  bool zeroRTT = false;
  std::array<uint8_t, 64> pfsKey{};
  Ticket ticket{};
  if (Seconds == 1) {
    // Expiry, key and ticket are read under one lock, so a handshake storing a new ticket
    // meanwhile cannot leave this one with a mixed pair.
    std::shared_lock g(RWLock);
    if (SteadyClock::now() < Expire) {
      zeroRTT = true;
      pfsKey = PfsKey;
      ticket = TicketBytes;
    }
  }
  if (zeroRTT) {
    // 32 is kTicketBlock, and the server takes its ticket branch on exactly this value.
    const uint8_t len[2] = {0, 32};
    nfs->Seal(hello.data() + off, len, 2, {});
    nfs->Seal(hello.data() + off + kLengthBlock, ticket.data(), 16, {});
    c->UnitedKey = Join(pfsKey, shared);
    c->Client = shared_from_this();
    const size_t preLen = off + kLengthBlock + kTicketBlock;
    // The sealed ticket block is the context here, and the server passes the same 32 bytes for its
    // PeerAead. The client's own PeerAead is not set on this path, because it depends on 16 random
    // bytes the server has yet to send.
    c->Aead = NewAEAD({hello.data() + off + kLengthBlock, kTicketBlock}, c->UnitedKey, useAES);
    // Nothing has been written to the connection at this point; the hello prefix is left in
    // PreWrite.
    c->PreWrite.assign(hello.begin(), hello.begin() + long(preLen));
    if (XorMode == kXorRandom) {
      auto xc = std::make_shared<XorConn>(conn);
      xc->CTRStream = NewCTR(c->UnitedKey, iv);
      // The skips match the unmasked prefixes: the client's hello up to and including the ticket
      // block going out, and the server's 16 random bytes coming in.
      xc->OutSkip = preLen;
      xc->InSkip = 16;
      c->SetNetConn(xc);
    }
    co_return c;
  }

  const uint8_t len[2] = {uint8_t(kClientKeyBlock >> 8), uint8_t(kClientKeyBlock)};
  nfs->Seal(hello.data() + off, len, 2, {});
  off += kLengthBlock;
  const auto kem = mlkem::GenerateKey768();
  const auto x = hpke::X25519GenerateKeyPair();
  // ML-KEM key first, X25519 key second. The server slices by these offsets, and both ends use the
  // joined bytes as AEAD context.
  Bytes clientPub(kem.ek.begin(), kem.ek.end());
  clientPub.insert(clientPub.end(), x.public_key.begin(), x.public_key.end());
  nfs->Seal(hello.data() + off, clientPub.data(), clientPub.size(), {});
  off += kClientKeyBlock;
  // Padding goes under nfs because the united key does not exist until the server's shares arrive.
  // The server opens length, keys, padding length and padding in this same order.
  SealPadding(*nfs, hello.data() + off, plan.total);
  if (auto w = co_await WritePieces(ctx, *conn, hello, fixed, plan); !w) co_return w.error();

  uint8_t serverBlock[kServerKeyBlock];
  if (auto r = co_await ReadFull(*conn, serverBlock); !r) co_return r.error();
  if (auto o = nfs->Open(serverBlock, serverBlock, kServerKeyBlock, {}, kAllFF); !o) co_return o.error();
  auto kemSecret = mlkem::Decaps768(kem.dk, std::span<const uint8_t>(serverBlock, mlkem::kCiphertextSize768));
  if (!kemSecret) co_return kemSecret.error();
  auto xSecret = hpke::X25519(x.private_key,
                              std::span<const uint8_t, 32>(serverBlock + mlkem::kCiphertextSize768, 32));
  if (!xSecret) co_return xSecret.error();
  // The ML-KEM secret fills the first half and the X25519 secret the second. The server must use
  // the same order or the united keys differ.
  std::memcpy(pfsKey.data(), kemSecret->data(), 32);
  std::memcpy(pfsKey.data() + 32, xSecret->data(), 32);
  c->UnitedKey = Join(pfsKey, shared);
  c->Aead = NewAEAD(clientPub, c->UnitedKey, useAES);
  // Opening in place left the plaintext shares in the first 1120 bytes, so the context leaves out
  // the tag. The server has the two contexts swapped: its Aead is this PeerAead.
  c->PeerAead = NewAEAD({serverBlock, kServerKeys}, c->UnitedKey, useAES);

  uint8_t tb[kTicketBlock];
  if (auto r = co_await ReadFull(*conn, tb); !r) co_return r.error();
  if (auto o = c->PeerAead->Open(tb, tb, kTicketBlock, {}); !o) co_return o.error();
  std::memcpy(ticket.data(), tb, 16);
  // The ticket's first two bytes double as its lifetime in seconds: 0x02 0x58 means 600. Zero
  // means the ticket is not kept.
  const uint16_t lifetime = BE16(tb);
  if (Seconds == 1 && lifetime != 0) {
    std::unique_lock g(RWLock);
    Expire = SteadyClock::now() + std::chrono::seconds(lifetime);
    PfsKey = pfsKey;
    TicketBytes = ticket;
  }
  uint8_t lb[kLengthBlock];
  if (auto r = co_await ReadFull(*conn, lb); !r) co_return r.error();
  if (auto o = c->PeerAead->Open(lb, lb, kLengthBlock, {}); !o) co_return o.error();
  // Only the padding's length is read here. The padding itself is still unread on the connection,
  // which is why InSkip gets the same number below.
  c->PeerPadding = BE16(lb);
  if (XorMode == kXorRandom) {
    auto xc = std::make_shared<XorConn>(conn);
    xc->CTRStream = NewCTR(c->UnitedKey, iv);
    xc->PeerCTR = NewCTR(c->UnitedKey, ticket);
    xc->InSkip = c->PeerPadding;
    c->SetNetConn(xc);
  }
  co_return c;
}

// Mirrors the client's steps on the received bytes. A non-null collector holds the raw bytes read
// so far if the handshake fails before the length field opens; after that point it is emptied.
awaitable<Result<std::shared_ptr<CommonConn>>> ServerInstance::Handshake(Context ctx, ConnPtr conn, Bytes* collector) {
  if (NfsSKeys.empty()) co_return NewError("uninitialized");
  auto c = std::make_shared<CommonConn>(conn, true);
  Bytes head(kIVSize + RelaysLength);
  if (auto r = co_await ReadCollect(*conn, head, collector); !r) co_return r.error();
  const auto iv = IVOf(head);

  size_t off = kIVSize;
  Key32 shared{};
  CTRPtr chain;
  for (size_t i = 0; i < NfsSKeys.size(); ++i) {
    const auto& key = NfsSKeys[i];
    const size_t n = ElementSize(key.x25519);
    uint8_t* el = head.data() + off;
    if (chain) chain->XOR({el, 32});
    if (XorMode != kXorNative) NewCTR(NfsPKeysBytes[i], iv)->XOR({el, n});
    if (key.x25519) {
      // X25519 ignores this bit, so without the check a hello with the bit flipped would still
      // give the same secret. It can be tested only once both masks are off.
      if (el[31] & 0x80) co_return NewError("the highest bit of the last byte of the peer-sent X25519 public key is not 0");
      auto s = hpke::X25519(std::span<const uint8_t, 32>(key.priv.data(), 32), std::span<const uint8_t, 32>(el, 32));
      if (!s) co_return s.error();
      shared = *s;
    } else {
      auto s = mlkem::Decaps768(key.priv, std::span<const uint8_t>(el, n));
      if (!s) co_return s.error();
      shared = *s;
    }
    off += n;
    if (i + 1 < NfsSKeys.size()) {
      chain = NewCTR(shared, iv);
      std::span<uint8_t> h(head.data() + off, 32);
      chain->XOR(h);
      // A match shows that the client derived the same secret from the previous element and means
      // the same next key. The last element has no such hash; a wrong secret there shows when the
      // length fails to open.
      if (!std::equal(h.begin(), h.end(), Hash32s[i + 1].begin()))
        co_return NewError("unexpected hash32: " + DecimalList(h));
      off += 32;
    }
  }

  auto nfs = NewAEAD(iv, shared, true);
  uint8_t lb[kLengthBlock], plainLen[2];
  if (auto r = co_await ReadCollect(*conn, lb, collector); !r) co_return r.error();
  // The plaintext goes to a separate buffer, leaving lb intact for the second attempt.
  if (!nfs->Open(plainLen, lb, kLengthBlock, {})) {
    // A client without AES hardware sealed with ChaCha20-Poly1305.
    c->UseAES = false;
    nfs = NewAEAD(iv, shared, false);
    if (auto o = nfs->Open(plainLen, lb, kLengthBlock, {}); !o) co_return o.error();
  }
  if (collector) collector->clear();
  const size_t l = BE16(plainLen);

  if (l == kTicketBlock) {
    if (SecondsFrom == 0 && SecondsTo == 0) co_return NewError("0-RTT is not allowed");
    uint8_t tb[kTicketBlock];
    if (auto r = co_await ReadFull(*conn, tb); !r) co_return r.error();
    Ticket ticket;
    if (auto o = nfs->Open(ticket.data(), tb, kTicketBlock, {}); !o) co_return o.error();
    std::shared_ptr<ServerSession> session;
    {
      // The lock covers only the lookup. The copied shared_ptr keeps the session alive even if its
      // map entry goes away.
      std::shared_lock g(RWLock);
      auto it = Sessions.find(ticket);
      if (it != Sessions.end()) session = it->second;
    }
    if (!session) {
      // Noise that never starts like a record, so the client knows at its first read.
      Bytes noise(size_t(RandBetween(1279, 2279)));
      do {
        RAND_bytes(noise.data(), int(noise.size()));
      } while (!DecodeHeader(std::span<const uint8_t, kHeaderSize>(noise.data(), kHeaderSize)).err);
      (void)co_await conn->Write(noise);
      co_return NewError("expired ticket");
    }
    Key32 first;
    std::memcpy(first.data(), shared.data(), 32);
    // A client makes fresh ephemeral input for each hello, so a repeated hello yields the same
    // shared secret again. This runs before any session keys are derived.
    if (!session->Add(first)) co_return NewError("replay detected");
    c->UnitedKey = Join(session->PfsKey, shared);
    // These 16 bytes make the server's keys differ between connections that resume the same
    // ticket. They seed both its AEAD and its XOR stream.
    c->PreWrite.resize(16);
    RAND_bytes(c->PreWrite.data(), 16);
    c->Aead = NewAEAD(c->PreWrite, c->UnitedKey, c->UseAES);
    // tb still holds the sealed bytes, since Open wrote to ticket, and so matches the client's
    // context.
    c->PeerAead = NewAEAD(tb, c->UnitedKey, c->UseAES);
    if (XorMode == kXorRandom) {
      auto xc = std::make_shared<XorConn>(conn);
      xc->CTRStream = NewCTR(c->UnitedKey, std::span<const uint8_t, 16>(c->PreWrite.data(), 16));
      xc->PeerCTR = NewCTR(c->UnitedKey, iv);
      xc->OutSkip = 16;
      c->SetNetConn(xc);
    }
    co_return c;
  }
  if (l < kClientKeyBlock) co_return NewError("too short length");

  Bytes kb(l);
  if (auto r = co_await ReadFull(*conn, kb); !r) co_return r.error();
  if (auto o = nfs->Open(kb.data(), kb.data(), l, {}); !o) co_return o.error();
  const std::span<const uint8_t> clientPub(kb.data(), kClientKeys);
  auto enc = mlkem::Encaps768(clientPub.subspan(0, mlkem::kEncapsulationKeySize768));
  if (!enc) co_return enc.error();
  const auto x = hpke::X25519GenerateKeyPair();
  auto xSecret = hpke::X25519(x.private_key,
                              std::span<const uint8_t, 32>(kb.data() + mlkem::kEncapsulationKeySize768, 32));
  if (!xSecret) co_return xSecret.error();
  std::array<uint8_t, 64> pfsKey;
  std::memcpy(pfsKey.data(), enc->key.data(), 32);
  std::memcpy(pfsKey.data() + 32, xSecret->data(), 32);
  Bytes serverPub(enc->ciphertext.begin(), enc->ciphertext.end());
  serverPub.insert(serverPub.end(), x.public_key.begin(), x.public_key.end());
  c->UnitedKey = Join(pfsKey, shared);
  c->Aead = NewAEAD(serverPub, c->UnitedKey, c->UseAES);
  c->PeerAead = NewAEAD(clientPub, c->UnitedKey, c->UseAES);

  Ticket ticket;
  RAND_bytes(ticket.data(), 16);
  const uint16_t s = DrawLifetime();
  // Must come before the ticket is used as a map key or sealed, so that both ends hold the same 16
  // bytes. The other 14 stay random.
  ticket[0] = uint8_t(s >> 8);
  ticket[1] = uint8_t(s);
  if (s > 0) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto session = std::make_shared<ServerSession>();
    session->PfsKey = pfsKey;
    std::unique_lock g(RWLock);
    // The key is a minute beyond the longest lifetime. With now = 6000 and a maximum of 600 it is
    // 6600 / 60 + 2 = 112, a minute that starts at 6720.
    Lasts[(now + std::max(SecondsFrom, SecondsTo)) / 60 + 2] = ticket;
    Tickets.push_back(ticket);
    Sessions[ticket] = std::move(session);
  }

  const PaddingPlan plan = CreatPadding(PaddingSpec);
  const size_t fixed = kServerKeyBlock + kTicketBlock;
  Bytes hello(fixed + plan.total);
  nfs->Seal(hello.data(), serverPub.data(), kServerKeys, {}, kAllFF);
  // Sealed under the new key, so the client can read the ticket only after completing both
  // ephemeral exchanges.
  c->Aead->Seal(hello.data() + kServerKeyBlock, ticket.data(), 16, {});
  SealPadding(*c->Aead, hello.data() + fixed, plan.total);
  if (auto w = co_await WritePieces(ctx, *conn, hello, fixed, plan); !w) co_return w.error();

  // The client sends its padding without waiting for the reply, so the server answers first and
  // drains it afterwards. It has to be consumed here, or later reads would begin inside it.
  if (auto r = co_await ReadFull(*conn, lb); !r) co_return r.error();
  if (auto o = nfs->Open(plainLen, lb, kLengthBlock, {}); !o) co_return o.error();
  const size_t m = BE16(plainLen);
  // m counts the tag too: for 100 bytes of client padding it is 82.
  if (m > 0) {
    Bytes pad(m);
    if (auto r = co_await ReadFull(*conn, pad); !r) co_return r.error();
    if (auto o = nfs->Open(pad.data(), pad.data(), m, {}); !o) co_return o.error();
  }
  if (XorMode == kXorRandom) {
    auto xc = std::make_shared<XorConn>(conn);
    // The ticket seeds this direction and the client's IV the other, crossed with respect to the
    // client. No skips are set, as the server's padding is already written and the client's
    // already read.
    xc->CTRStream = NewCTR(c->UnitedKey, ticket);
    xc->PeerCTR = NewCTR(c->UnitedKey, iv);
    c->SetNetConn(xc);
  }
  co_return c;
}

}  // namespace engine::transport::vless::encryption
