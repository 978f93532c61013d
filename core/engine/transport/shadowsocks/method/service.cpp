/*
 * Serves the methods to clients: opens their streams and datagrams, finds the target address
 * inside and passes both to a handler. NewService sorts the name into a group and fills in the
 * keyed members that group uses, which must happen before traffic arrives. Except for "none", a
 * stream's salt must be new before its plaintext is handed over. A datagram is opened in place and
 * tied to a NatSession by client address; what the handler writes to that session returns through
 * Reply, which seals it. A sweeping coroutine closes idle sessions.
 */
#include "core/engine/transport/shadowsocks/method/service.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/shadowsocks/method/addr.h"
#include "core/engine/transport/shadowsocks/method/ss2022.h"
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"

namespace engine::transport::shadowsocks::method {

namespace {

// Decides what GroupOf treats as AEAD. Apart from "none", a name missing both here and in
// k2022Names is refused by NewService, as "aes-128-ctr" is, even though it is on the client's
// list.
constexpr std::string_view kAEADNames[] = {
    "aes-128-gcm",        "aes-192-gcm",     "aes-256-gcm",     "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm",
    "aes-256-ccm",        "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l",  "aegis-256",
    "aez-384",            "deoxys-ii-256-128", "lea-128-gcm",   "lea-192-gcm", "lea-256-gcm",
    "ascon128",           "ascon128a",
};
static_assert(std::size(kAEADNames) == 22);

constexpr std::string_view k2022Names[] = {
    "2022-blake3-aes-128-gcm",       "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm",
};

bool InNames(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

const Error ErrRepeated = NewError("repeated salt or packet");

SteadyTime SteadyNowOf(const SteadyFunc& f) { return f ? f() : SteadyClock::now(); }

// 2022 request salts, each kept for kSalt2022Keep after it was first seen.
class RecentSalts {
 public:
  // True for a salt not yet held. Entries leave from the front of order_, oldest first; a repeat
  // is refused without renewing its time.
  bool Add(std::span<const uint8_t> salt, SteadyTime now) {
    while (!order_.empty() && now - order_.front().first >= kSalt2022Keep) {
      seen_.erase(order_.front().second);
      order_.pop_front();
    }
    std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
    if (!seen_.insert(key).second) return false;
    order_.emplace_back(now, std::move(key));
    return true;
  }

 private:
  std::deque<std::pair<SteadyTime, std::string>> order_;
  std::unordered_set<std::string> seen_;
};

class ServiceImpl;

// One client address and port: where its replies go, and for 2022 its ids and packet window.
// Datagrams pass through to the handler and replies are sealed as they are written, so an
// idle session holds nothing more. The service is not kept by its sessions: what the tunnel
// still holds of a flow (its packets' writers) must not keep the service and its handler.
class NatSession final : public PacketSession {
 public:
  NatSession(std::weak_ptr<ServiceImpl> svc, PacketConnPtr socket, AddrPort client)
      : svc_(std::move(svc)), socket_(std::move(socket)), client_(client) {}

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr from) override;
  NetAddr LocalAddr() const override { return socket_->LocalAddr(); }
  bool Closed() const override { return closed; }

  // 2022: the client session a datagram belongs to; a new id starts a new window.
  bool Accept2022(const std::array<uint8_t, 8>& clientSession, uint64_t packetId) {
    // Without the new window, a client that starts a session with low packet ids could be refused
    // as too old. haveClient_ is needed because clientSession_ starts as zeros, which could also
    // be an id.
    if (!haveClient_ || clientSession != clientSession_) {
      clientSession_ = clientSession;
      window_ = PacketWindow();
      haveClient_ = true;
    }
    return window_.Accept(packetId);
  }
  Result<void> InitServerSession() {
    if (RAND_bytes(serverSession_.data(), 8) != 1) return NewError("crypto/rand: random source failed");
    return Ok();
  }

  SteadyTime last;
  bool closed = false;

 private:
  std::weak_ptr<ServiceImpl> svc_;
  PacketConnPtr socket_;
  AddrPort client_;
  bool haveClient_ = false;
  std::array<uint8_t, 8> clientSession_{}, serverSession_{};
  PacketWindow window_;
  uint64_t packetId_ = 0;
  friend class ServiceImpl;
};

class ServiceImpl final : public Service, public std::enable_shared_from_this<ServiceImpl> {
 public:
  ServiceImpl(std::string name, MethodGroup group, ServiceHandlerPtr handler, ServiceOptions opts)
      : name_(std::move(name)), group_(group), handler_(std::move(handler)), opts_(std::move(opts)) {}

  // NewService sets the members of the service's own group and leaves the others null: cipher,
  // packetOpen_ and packetSeal_ for AEAD, cfg and keys2022_ for 2022. Code below must look at
  // group_ before it uses one.
  shadowaead::CipherPtr cipher;
  // AEAD datagrams: one AEAD each way, keyed again for every datagram's salt.
  std::unique_ptr<shadowaead::PacketAEAD> packetOpen_, packetSeal_;
  std::shared_ptr<const Config2022> cfg;
  // 2022 datagrams of every session: the session AEADs are keyed again when the session
  // changes from one datagram to the next.
  std::unique_ptr<PacketKeys2022> keys2022_;

  const std::string& Method() const override { return name_; }

  size_t FrontHeadroom() const override {
    switch (group_) {
      case MethodGroup::kAEAD: return cipher->SaltSize() + kMaxAddrLen;
      case MethodGroup::k2022: return ServerPacketFront2022(*cfg);
      default: return kMaxAddrLen;
    }
  }
  size_t RearHeadroom() const override { return group_ == MethodGroup::kNone ? 0 : shadowaead::kTagSize; }

  awaitable<Result<void>> NewConnection(Context ctx, ConnPtr conn, ServiceMetadata m) override {
    ConnPtr plain;
    socks5::Addr target;
    if (group_ == MethodGroup::kNone) {
      auto a = co_await socks5::ReadAddr0(*conn);
      if (!a) co_return a.error();
      target = std::move(*a);
      plain = conn;
    } else if (group_ == MethodGroup::kAEAD) {
      auto s = std::make_shared<shadowaead::Conn>(conn, cipher);
      // The callback goes to the connection, so a strong pointer here could let an open connection
      // keep the service alive. It records the server's own salt so that a reply stream sent back
      // as a request counts as repeated.
      std::weak_ptr<ServiceImpl> weak = shared_from_this();
      s->OnOwnSalt([weak](std::span<const uint8_t> salt) {
        if (auto self = weak.lock()) (void)self->streamSalts_.Add(salt);
      });
      // The first chunk is authenticated once the target is read from it.
      auto a = co_await socks5::ReadAddr0(*s);
      if (!a) co_return a.error();
      // Comes after ReadAddr0, so the salt is recorded only for a stream whose first chunk was
      // authentic; others take no room in the filter.
      if (!streamSalts_.Add(s->PeerSalt())) co_return ErrRepeated;
      target = std::move(*a);
      plain = s;
    } else {
      auto acc = co_await Accept2022(cfg, conn);
      if (!acc) co_return acc.error();
      if (!recent_.Add(acc->salt, SteadyNowOf(opts_.steadyNow))) co_return ErrRepeated;
      target = std::move(acc->destination);
      plain = std::move(acc->conn);
    }
    auto d = ReadSocksAddr(target);
    if (!d) co_return d.error();
    m.destination = std::move(d->addr);
    co_return co_await handler_->NewConnection(std::move(ctx), std::move(plain), std::move(m));
  }

  // Drops a datagram silently at the step that fails. A new session enters sessions_ only after
  // its first datagram has passed the checks, so a refused one leaves no entry behind.
  void NewPacket(Context ctx, PacketConnPtr socket, common::buf::Buffer packet, ServiceMetadata m) override {
    if (closed_ || !m.source.IsIP()) return;
    const AddrPort key = m.source.AddrPortValue();
    std::shared_ptr<NatSession> s;
    if (auto it = sessions_.find(key); it != sessions_.end()) s = it->second;
    std::span<uint8_t> pkt = packet.Bytes();
    std::span<uint8_t> body;
    NetAddr dest;
    ServerPacket2022 p;
    switch (group_) {
      case MethodGroup::kNone: body = pkt; break;
      case MethodGroup::kAEAD: {
        const size_t salt = cipher->SaltSize();
        auto opened = packetOpen_->Open(pkt);
        if (!opened) return;
        // Open must come first, so that a datagram failing authentication does not fill the
        // filter. The salt is read from pkt after opening, which relies on Open leaving those
        // bytes as they were.
        if (!packetSalts_.Add(pkt.first(salt))) return;
        body = *opened;
        break;
      }
      case MethodGroup::k2022: {
        // No salt filter here: repeats are caught further down by the session's packet window.
        auto r = keys2022_->Open(pkt);
        if (!r) return;
        p = std::move(*r);
        break;
      }
      default: return;
    }
    if (group_ != MethodGroup::k2022) {
      auto a = ReadSocksAddr(body);
      if (!a) return;
      dest = std::move(a->addr);
      body = body.subspan(a->len);
    } else {
      dest = std::move(p.destination);
      body = p.payload;
    }

    bool fresh = false;
    if (!s) {
      // socket is stored for a new session alone; later datagrams of the client keep the first
      // socket, and replies go out through that one.
      s = std::make_shared<NatSession>(weak_from_this(), std::move(socket), key);
      if (group_ == MethodGroup::k2022 && !s->InitServerSession()) return;
      fresh = true;
    }
    if (group_ == MethodGroup::k2022 && !s->Accept2022(p.clientSession, p.packetId)) return;
    s->last = SteadyNowOf(opts_.steadyNow);
    if (fresh) {
      sessions_.emplace(key, s);
      StartSweeping();
    }
    // The payload stays where it was opened: the buffer goes on as it is, its content narrowed.
    const size_t off = packet.Start() + size_t(body.data() - pkt.data());
    // body must point into pkt for the difference to mean an offset. With Start() at 32 and 100
    // payload bytes found 23 into the packet, the range becomes 55 to 155.
    packet.Resize(off, off + body.size());
    m.destination = std::move(dest);
    handler_->NewPacket(std::move(ctx), std::move(s), std::move(packet), std::move(m));
  }

  void SweepIdle() override {
    const SteadyTime now = SteadyNowOf(opts_.steadyNow);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->last >= opts_.udpTimeout) {
        // The flag matters because the handler may still hold the session: writes then fail with
        // ErrNetClosing. A later datagram from the same client gets a new session.
        it->second->closed = true;
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }

  size_t Sessions() const override { return sessions_.size(); }

  void Close() override {
    closed_ = true;
    for (auto& [key, s] : sessions_) s->closed = true;
    sessions_.clear();
  }

  // Seals a reply of session s from `from` and sends it to the client.
  awaitable<Result<size_t>> Reply(NatSession& s, std::span<const uint8_t> b, const NetAddr& from) {
    const size_t cap = kPacketBuf;
    if (FrontHeadroom() + b.size() + RearHeadroom() > cap) co_return ErrShortBuffer;
    auto buf = common::pool::GetForOverwrite(int64_t(cap));
    uint8_t* p = buf.data();
    Result<std::span<uint8_t>> pkt = std::span<uint8_t>();
    switch (group_) {
      case MethodGroup::kNone: {
        auto n = socks5::PutAddr(p, from);
        if (!n) {
          pkt = n.error();
          break;
        }
        if (!b.empty()) std::memcpy(p + *n, b.data(), b.size());
        pkt = std::span<uint8_t>(p, *n + b.size());
        break;
      }
      case MethodGroup::kAEAD: {
        const size_t salt = cipher->SaltSize();
        auto n = socks5::PutAddr(p + salt, from);
        if (!n) {
          pkt = n.error();
          break;
        }
        if (!b.empty()) std::memcpy(p + salt + *n, b.data(), b.size());
        pkt = packetSeal_->Seal(std::span<uint8_t>(p, cap), *n + b.size());
        // The server's own salt counts as seen, so a reply sent back to it as a request is
        // dropped.
        if (pkt) (void)packetSalts_.Add(pkt->first(salt));
        break;
      }
      case MethodGroup::k2022: {
        const size_t off = SealedPayloadOffset2022(*cfg, from);
        if (!b.empty()) std::memcpy(p + off, b.data(), b.size());
        // The id is used up even if sealing fails, so no two packets of a server session share
        // one.
        pkt = keys2022_->Seal(std::span<uint8_t>(p, cap), s.serverSession_, s.packetId_++, s.clientSession_, from,
                              std::span<const uint8_t>(p + off, b.size()));
        break;
      }
      default: pkt = NewError("no datagrams for this method"); break;
    }
    Result<size_t> out = b.size();
    if (!pkt) {
      out = pkt.error();
    } else {
      s.last = SteadyNowOf(opts_.steadyNow);
      // Sealing is finished before the wait, so replies that overlap do not disturb each other's
      // keys; each has a buffer of its own. After the wait s is not touched, and the copy keeps
      // the socket alive.
      auto socket = s.socket_;
      if (auto w = co_await socket->WriteTo(*pkt, NetAddr("udp", s.client_)); !w) out = w.error();
    }
    (void)common::pool::Put(std::move(buf));
    co_return out;
  }

 private:
  void StartSweeping() {
    // One sweeper runs at a time. An interval of zero or less starts none, and idle sessions then
    // stay until SweepIdle or Close is called.
    if (sweeping_ || opts_.sweepEvery <= Duration::zero()) return;
    sweeping_ = true;
    Spawn([](std::weak_ptr<ServiceImpl> weak, Duration every) -> awaitable<void> {
      for (;;) {
        co_await SleepFor(every);
        // The strong pointer lasts for one pass, so a sleeping sweeper does not keep the service
        // alive.
        auto self = weak.lock();
        if (!self) co_return;
        self->SweepIdle();
        if (self->closed_ || self->sessions_.empty()) {
          self->sweeping_ = false;
          co_return;
        }
      }
    }(weak_from_this(), opts_.sweepEvery));
  }

  std::string name_;
  MethodGroup group_;
  ServiceHandlerPtr handler_;
  ServiceOptions opts_;
  // Apart, so that heavy datagram traffic does not push stream salts out early.
  SaltFilter streamSalts_, packetSalts_;
  RecentSalts recent_;
  std::unordered_map<AddrPort, std::shared_ptr<NatSession>> sessions_;
  bool closed_ = false;
  bool sweeping_ = false;
};

awaitable<Result<size_t>> NatSession::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  auto svc = svc_.lock();
  if (closed || !svc) co_return ErrNetClosing;
  co_return co_await svc->Reply(*this, b, addr);
}

}  // namespace

// ---- repeat filters ----

struct SaltFilter::Generation {
  // slots must be a power of two, as lookups mask with size - 1.
  explicit Generation(size_t slots) : keys(slots), used(slots) {}
  std::vector<std::array<uint8_t, 32>> keys;
  std::vector<uint8_t> used;
  size_t count = 0;
};

// Zero becomes 1: that gives two slots for one entry, so a probe finds a free slot to stop at.
SaltFilter::SaltFilter(size_t perGeneration) : per_(perGeneration == 0 ? 1 : perGeneration) {
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&seed_), sizeof seed_) != 1) seed_ = 0x9E3779B97F4A7C15ull;
}
SaltFilter::~SaltFilter() = default;

namespace {

// Folds the key into a slot hash, eight bytes at a time. A collision costs extra probes only,
// since Find compares whole keys.
uint64_t Mix(const std::array<uint8_t, 32>& k, uint64_t seed) {
  uint64_t h = seed;
  for (size_t i = 0; i < 32; i += 8) {
    uint64_t v;
    std::memcpy(&v, k.data() + i, 8);
    h ^= v;
    h *= 0x100000001B3ull;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace

// Linear probing that stops at the first free slot. It ends because a generation takes per_
// entries at most and has at least twice as many slots.
bool SaltFilter::Find(const Generation& g, const std::array<uint8_t, 32>& key, uint64_t h) const {
  const size_t mask = g.keys.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    if (!g.used[i]) return false;
    if (CRYPTO_memcmp(g.keys[i].data(), key.data(), 32) == 0) return true;
  }
}

void SaltFilter::Insert(Generation& g, const std::array<uint8_t, 32>& key, uint64_t h) {
  const size_t mask = g.keys.size() - 1;
  size_t i = h & mask;
  while (g.used[i]) i = (i + 1) & mask;
  g.keys[i] = key;
  g.used[i] = 1;
  ++g.count;
}

// True for a salt not remembered. Two generations take turns: with per_ at 3, salts 1 to 3 fill
// the first, the 4th moves them to prev_, and the 7th drops them, so at least the last 3 stay
// known.
bool SaltFilter::Add(std::span<const uint8_t> salt) {
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), salt.data(), std::min(salt.size(), key.size()));
  const uint64_t h = Mix(key, seed_);
  if (cur_ && Find(*cur_, key, h)) return false;
  if (prev_ && Find(*prev_, key, h)) return false;
  if (!cur_) {
    // Twice the slots of the entries it takes: probes stay short.
    size_t slots = 1;
    while (slots < 2 * per_) slots <<= 1;
    cur_ = std::make_unique<Generation>(slots);
  }
  if (cur_->count >= per_) {
    std::swap(cur_, prev_);
    if (!cur_) cur_ = std::make_unique<Generation>(prev_->keys.size());
    std::fill(cur_->used.begin(), cur_->used.end(), 0);
    cur_->count = 0;
  }
  Insert(*cur_, key, h);
  return true;
}

// True the first time an id inside or ahead of the window comes. bits_ is a ring with one bit per
// id: id 130 uses bit 2 of word 2, modulo the word count. top_ is the highest id accepted.
bool PacketWindow::Accept(uint64_t id) {
  auto bit = [this](uint64_t i) -> uint64_t& { return bits_[(i / 64) % bits_.size()]; };
  const uint64_t mask1 = 1;
  if (!any_ || id > top_) {
    // Clear the slots the window moves over.
    uint64_t from = any_ ? top_ + 1 : id;
    if (!any_ || id - top_ >= kPacketWindow) {
      bits_.fill(0);
    } else {
      // The ring reuses bits, so those of skipped ids may still be set from older ones. Going from
      // 100 to 103 clears bits 101 to 103 and then sets 103; a late 101 can still be accepted.
      for (uint64_t i = from; i <= id; ++i) bit(i) &= ~(mask1 << (i % 64));
    }
    any_ = true;
    top_ = id;
    bit(id) |= mask1 << (id % 64);
    return true;
  }
  // Here id is at most top_, so the difference cannot wrap. Older ids are refused, as their bits
  // may stand for newer ones by now.
  if (top_ - id >= kPacketWindow) return false;
  uint64_t& word = bit(id);
  if (word & (mask1 << (id % 64))) return false;
  word |= mask1 << (id % 64);
  return true;
}

// ---- construction ----

MethodGroup GroupOf(std::string_view name) {
  if (name == "none") return MethodGroup::kNone;
  if (InNames(kAEADNames, name)) return MethodGroup::kAEAD;
  if (InNames(k2022Names, name)) return MethodGroup::k2022;
  return MethodGroup::kOther;
}

Result<ServicePtr> NewService(std::string_view method, std::string_view password, ServiceHandlerPtr handler,
                              ServiceOptions options) {
  const MethodGroup group = GroupOf(method);
  if (group == MethodGroup::kOther) return NewError("unknown method: " + std::string(method));
  // The method library's own checks, such as an AEAD method without password.
  if (group == MethodGroup::kAEAD) {
    auto m = CreateMethod(method, password, options.now);
    if (!m) return m.error();
  }
  // options is copied, not moved, as its now is read again for Parse2022.
  auto s = std::make_shared<ServiceImpl>(std::string(method), group, std::move(handler), options);
  if (group == MethodGroup::kAEAD) {
    auto c = core::PickCipher(method, {}, password);
    if (!c) return c.error();
    auto* a = dynamic_cast<const core::AeadCipher*>(c->get());
    if (!a) return NewError("unsupported method: " + std::string(method));
    s->cipher = a->cipher;
    s->packetOpen_ = std::make_unique<shadowaead::PacketAEAD>(s->cipher);
    s->packetSeal_ = std::make_unique<shadowaead::PacketAEAD>(s->cipher);
  } else if (group == MethodGroup::k2022) {
    auto cfg = Parse2022(method, password, options.now);
    if (!cfg) return cfg.error();
    s->cfg = std::move(*cfg);
    s->keys2022_ = std::make_unique<PacketKeys2022>(s->cfg);
  }
  return ServicePtr(std::move(s));
}

}  // namespace engine::transport::shadowsocks::method
