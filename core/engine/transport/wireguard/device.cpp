/*
 * Runs a WireGuard device, plain or with AmneziaWG's changes on the wire, between a tun and a
 * Bind. IpcSet parses a whole configuration and then applies it. When the tun reports Up, three
 * loops start: ReadTun routes, seals and sends packets, ReadBind opens what arrives and passes it
 * to the tun, and Tick drives retries, keep-alives and key expiry. They share the peers, their key
 * pairs and index_ without a lock and so depend on running on one loop; batch sealing alone goes
 * to other threads, on copied keys.
 */
#include "core/engine/transport/wireguard/device.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/transport/wireguard/noise.h"
#include "core/engine/transport/wireguard/replay.h"

namespace engine::transport::wireguard {
namespace {

using adapter::outbound::ipstack::DeviceEvent;
using adapter::outbound::ipstack::wireguardDevice;
using namespace std::chrono_literals;

// From this many messages on, Prepare asks for a new handshake while the old key pair still
// carries data.
constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
// Usable refuses a key pair once its counter gets here. Stopping 8192 short of the largest 64-bit
// value keeps the counter from wrapping round to nonces already used under the same key.
constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
// An older cookie stays stored in the peer but is no longer handed to WriteMacs.
constexpr Duration kCookieLifetime = 120s;
// Packets held for a peer while its handshake runs.
constexpr size_t kMaxStaged = 128;

// The protocol's times; AmneziaWG's timer lines override them.
struct Timers {
  Duration rekey_after = 120s;
  Duration rekey_timeout = 5s;
  Duration reject_after = 180s;
  Duration keepalive = 10s;
  int max_attempts = 18;  // 90 s of attempts at one per rekey time-out
};

// Both ends belong to the range, so a single message type is written as lo == hi.
struct HeaderRange {
  uint32_t lo = 0, hi = 0;
  bool Has(uint32_t v) const { return v >= lo && v <= hi; }
};

// The AmneziaWG settings of the first generation.
struct Amnezia {
  // Each initiation is preceded by jc junk datagrams with sizes drawn from jmin to jmax.
  int jc = 0, jmin = 0, jmax = 0;
  // Lengths of the random bytes put in front of an initiation, a response, a cookie reply and a
  // data message, in the order of the type numbers, since PrefixLen picks them by type less one.
  int s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  HeaderRange h[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  std::string i[5];
  std::string j[3];
  int64_t itime = 0;
};

// One session's keys and state. send_counter is the next nonce to use and may only rise while the
// keys live, because sealing two messages under one nonce breaks the cipher. initiator records
// whether we started the handshake, which decides who renews the session.
struct Keypair {
  SessionKeys keys;
  SteadyTime created;
  uint64_t send_counter = 0;
  ReplayWindow replay;
  bool initiator = false;
};

// Peers are added but never removed from peers_, and each sits in its own allocation. The raw Peer
// pointers held by index_, by Sealing and by suspended coroutines depend on both.
struct Peer {
  PeerKeys keys;
  AddrPort endpoint;
  std::vector<Prefix> allowed;
  uint16_t persistent = 0;
  // current seals what we send. previous stays so that messages still under way with the older
  // keys can be opened. next is a session we answered and the initiator has not used yet; it
  // becomes current with its first valid data message.
  std::unique_ptr<Keypair> current, previous, next;
  Initiation hs;
  // While this is set, hs.local_index has an entry of its own in index_, which must be erased when
  // the handshake is dropped.
  bool hs_pending = false;
  SteadyTime hs_sent{};
  Duration hs_wait{};
  int hs_attempts = 0;
  std::optional<Mac> cookie;
  SteadyTime cookie_at{};
  std::array<uint8_t, 12> last_timestamp{};
  std::deque<std::vector<uint8_t>> staged;
  SteadyTime last_sent{}, last_received{};
  // keepalive_due runs after data was received and nothing was sent back; rehandshake_due runs
  // after data was sent and nothing was heard. kNoDeadline means the timer is off.
  SteadyTime keepalive_due = kNoDeadline, rehandshake_due = kNoDeadline;
};

// One parsed configuration, applied only once every line is good.
struct PeerConf {
  Key pub{};
  // Changes the peer if it exists and is otherwise skipped without an error.
  bool update_only = false;
  std::optional<AddrPort> endpoint;
  std::optional<Key> psk;
  std::vector<Prefix> allowed;
  std::optional<uint16_t> keepalive;
};
// An unset optional leaves the device's present value alone. amnezia and timers hold complete sets
// instead, already merged with the present settings by Parse.
struct Conf {
  std::optional<Key> priv;
  std::optional<Amnezia> amnezia;
  Timers timers;
  bool timers_set = false;
  std::vector<PeerConf> peers;
};

std::optional<Key> ParseHexKey(std::string_view v) {
  if (v.size() != 64) return std::nullopt;
  Key k{};
  for (size_t i = 0; i < 32; ++i) {
    auto r = std::from_chars(v.data() + 2 * i, v.data() + 2 * i + 2, k[i], 16);
    // from_chars stops at the first character that is not hexadecimal, so the end pointer is
    // checked as well: "1g" would otherwise pass as 1.
    if (r.ec != std::errc() || r.ptr != v.data() + 2 * i + 2) return std::nullopt;
  }
  return k;
}

// The whole text has to be the number. Empty text, spaces, trailing characters and values outside
// T's range give nullopt, and so does a minus sign when T is unsigned.
template <class T>
std::optional<T> ParseInt(std::string_view v) {
  T out{};
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// "5" gives the range 5 to 5 and "5-9" gives 5 to 9. "9-5" is refused, which keeps lo <= hi for
// the width computed in MessageType.
std::optional<HeaderRange> ParseHeader(std::string_view v) {
  auto dash = v.find('-');
  if (dash == std::string_view::npos) {
    auto x = ParseInt<uint32_t>(v);
    if (!x) return std::nullopt;
    return HeaderRange{*x, *x};
  }
  auto lo = ParseInt<uint32_t>(v.substr(0, dash));
  auto hi = ParseInt<uint32_t>(v.substr(dash + 1));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return HeaderRange{*lo, *hi};
}

// A signature datagram's description: tags <b 0x..> (bytes), <r N> (random bytes), <rc N>
// (random letters), <rd N> (random digits), <t> (the time, 4 bytes) and <c> (a counter, 4
// bytes). Empty text: nothing is sent.
bool BuildSignature(std::string_view spec, uint32_t counter, std::vector<uint8_t>* out) {
  // As an example, "<b 0x0102><rd 2>" gives the bytes 1 and 2 followed by two random digits.
  // Spaces between tags are skipped. After a false return, out may hold the part built so far.
  out->clear();
  size_t i = 0;
  while (i < spec.size()) {
    if (spec[i] == ' ') {
      ++i;
      continue;
    }
    if (spec[i] != '<') return false;
    const size_t end = spec.find('>', i);
    if (end == std::string_view::npos) return false;
    std::string_view tag = spec.substr(i + 1, end - i - 1);
    i = end + 1;
    const size_t sp = tag.find(' ');
    std::string_view name = tag.substr(0, sp);
    std::string_view arg = sp == std::string_view::npos ? std::string_view() : tag.substr(sp + 1);
    if (name == "b") {
      // The argument needs its 0x and an even length, so that the loop can read whole pairs of
      // digits. "0x" alone is accepted and adds no bytes.
      if (arg.size() < 2 || arg[0] != '0' || (arg[1] != 'x' && arg[1] != 'X') || arg.size() % 2) return false;
      for (size_t k = 2; k < arg.size(); k += 2) {
        uint8_t b = 0;
        auto r = std::from_chars(arg.data() + k, arg.data() + k + 2, b, 16);
        if (r.ec != std::errc() || r.ptr != arg.data() + k + 2) return false;
        out->push_back(b);
      }
    } else if (name == "r" || name == "rc" || name == "rd") {
      auto n = ParseInt<uint16_t>(arg);
      if (!n) return false;
      const size_t at = out->size();
      out->resize(at + *n);
      RandomBytes(std::span<uint8_t>(out->data() + at, *n));
      if (name == "rc") {
        // Folds the random bytes already written into letters, in place: a byte of 27 becomes 'b',
        // since 27 % 26 is 1.
        for (size_t k = at; k < out->size(); ++k) (*out)[k] = uint8_t('a' + (*out)[k] % 26);
      } else if (name == "rd") {
        for (size_t k = at; k < out->size(); ++k) (*out)[k] = uint8_t('0' + (*out)[k] % 10);
      }
    } else if (name == "t" || name == "c") {
      if (!arg.empty()) return false;
      const uint32_t v = name == "c" ? counter
                                     : uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
      // Highest byte first: a counter of 258 is written as 0, 0, 1, 2.
      for (int k = 3; k >= 0; --k) out->push_back(uint8_t(v >> (8 * k)));
    } else {
      return false;
    }
  }
  return true;
}

Result<Duration> ParseSeconds(std::string_view key, std::string_view v) {
  auto n = ParseInt<int64_t>(v);
  if (!n || *n <= 0) return Errorf("invalid %s value", key);
  return Duration(std::chrono::seconds(*n));
}

// The destination (or source) address of an IP packet; unset when it is none.
IP PacketAddr(std::span<const uint8_t> p, bool source) {
  if (p.empty()) return IP();
  const int v = p[0] >> 4;
  // The source address starts at byte 12 in an IPv4 header and the destination at 16; in IPv6 they
  // start at 8 and 24. The size checks ensure that the fixed header is there before it is read.
  if (v == 4 && p.size() >= 20) return IP::From4(std::span<const uint8_t, 4>(p.data() + (source ? 12 : 16), 4));
  if (v == 6 && p.size() >= 40) return IP::From16(std::span<const uint8_t, 16>(p.data() + (source ? 8 : 24), 16));
  return IP();
}

// The length the packet's own header gives; 0 when it is not a whole IP packet.
size_t PacketLength(std::span<const uint8_t> p) {
  if (p.empty()) return 0;
  const int v = p[0] >> 4;
  size_t n = 0;
  // The IPv4 field counts the header, while the IPv6 field counts only what follows its 40 bytes.
  if (v == 4 && p.size() >= 20) n = size_t(p[2]) << 8 | p[3];
  else if (v == 6 && p.size() >= 40) n = (size_t(p[4]) << 8 | p[5]) + 40;
  // A sealed packet may end in zero padding, so the buffer can be longer than the packet: a
  // 100-byte packet that arrives as 112 bytes gives 100. A header that claims more than was
  // received gives 0.
  return n <= p.size() ? n : 0;
}

// The device's sealing threads: a batch is split among them and the loop's own thread, and
// Run returns when all of it is done, so what follows sends in the batch's order.
class SealPool {
 public:
  // The thread that calls Run also seals, so n workers need n - 1 threads: 4 starts three, and 1
  // starts none and leaves everything to the caller. Zero or less takes the hardware's thread
  // count, held between 1 and 4.
  explicit SealPool(int workers) {
    int n = workers > 0 ? workers : int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    for (int i = 1; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~SealPool() {
    {
      // stop_ changes under the lock so that a worker cannot check it, miss the notification and
      // then sleep for good while join waits for it.
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Run(size_t count, const std::function<void(size_t)>& fn) {
    // Too little to share: the hand-over would cost more than the sealing.
    if (threads_.empty() || count < 4) {
      for (size_t i = 0; i < count; ++i) fn(i);
      return;
    }
    // The round is shared because a worker may still hold it after Run has returned. Such a worker
    // draws an index past count and so never follows fn, which points to the caller's function.
    auto r = std::make_shared<Round>();
    r->fn = &fn;
    r->count = count;
    {
      std::lock_guard l(mu_);
      round_ = r;
    }
    cv_.notify_all();
    Take(*r);
    // Having no items left to take is not enough to return, as other threads may still be working
    // on theirs. Waiting for done protects both the buffers and fn.
    std::unique_lock l(mu_);
    done_cv_.wait(l, [&] { return r->done.load() == count; });
    round_.reset();
  }

 private:
  // One batch: whoever holds it takes items until none is left.
  struct Round {
    const std::function<void(size_t)>* fn = nullptr;
    size_t count = 0;
    // next counts items handed out and can run past count; done counts items finished and ends
    // exactly at count.
    std::atomic<size_t> next{0}, done{0};
  };
  void Take(Round& r) {
    for (size_t i; (i = r.next.fetch_add(1)) < r.count;) {
      (*r.fn)(i);
      // fetch_add returns the old value, so with 5 items the thread that reads 4 finished the last
      // one. It notifies under the lock so that the signal cannot fall between Run's check of done
      // and its sleep.
      if (r.done.fetch_add(1) + 1 == r.count) {
        std::lock_guard l(mu_);
        done_cv_.notify_all();
      }
    }
  }
  void Work() {
    // Remembers the round this thread has already drained. Without it the wait would end at once
    // on the same round, and the thread would spin until Run clears round_.
    std::shared_ptr<Round> seen;
    for (;;) {
      std::shared_ptr<Round> r;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || (round_ && round_ != seen); });
        if (stop_) return;
        r = seen = round_;
      }
      Take(*r);
    }
  }
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::shared_ptr<Round> round_;
  bool stop_ = false;
};

class DeviceImpl final : public Device, public std::enable_shared_from_this<DeviceImpl> {
 public:
  DeviceImpl(std::shared_ptr<wireguardDevice> tun, BindPtr bind, Logger logger, int workers, Flavor flavor)
      : tun_(std::move(tun)), bind_(std::move(bind)), log_(std::move(logger)), flavor_(flavor), pool_(workers) {
    auto [c, cancel] = WithCancel(Context());
    ctx_ = c;
    cancel_ = cancel;
    auto mtu = tun_->MTU();
    // If the tun cannot tell its MTU, 1420 is used. The buffers, the padding limit and the size
    // check for staged packets follow from this value, which is read once.
    mtu_ = mtu ? *mtu : 1420;
  }
  ~DeviceImpl() override { cancel_(); }

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Begin() { Spawn(ctx_, WatchEvents(shared_from_this())); }

  Result<void> IpcSet(std::string_view text) override;
  // The flag is set before the cancel and the closes, so a loop that wakes from any of them sees
  // it and ends. A second call returns Ok without closing the bind or the tun again.
  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    cancel_();
    (void)bind_->Close();
    return tun_->Close();
  }
  Stats GetStats() const override { return stats_; }
  void ScaleTimeForTest(double factor) override { scale_ = factor > 0 ? factor : 1; }

 private:
  // A factor of 10 turns 120 s into 12 s. ScaleTimeForTest replaces a factor of zero or less with
  // 1, so the division is always defined.
  Duration Scaled(Duration d) const { return std::chrono::duration_cast<Duration>(d / scale_); }
  Result<Conf> Parse(std::string_view text) const;
  void Apply(Conf c);

  static awaitable<void> WatchEvents(std::shared_ptr<DeviceImpl> self);
  static awaitable<void> ReadTun(std::shared_ptr<DeviceImpl> self);
  static awaitable<void> ReadBind(std::shared_ptr<DeviceImpl> self);
  static awaitable<void> Tick(std::shared_ptr<DeviceImpl> self);
  static awaitable<void> KeepaliveNow(std::shared_ptr<DeviceImpl> self, Peer* p) { co_await self->SendKeepalive(p); }

  // The longest matching prefix wins: with a /8 at one peer and a /24 inside it at another, an
  // address in the /24 goes to the second. Starting at -1 lets a /0 match too. The result is null
  // when no prefix fits. OnTransport asks the same question about a received packet's source.
  Peer* Route(const IP& dst) {
    Peer* best = nullptr;
    int bits = -1;
    for (auto& p : peers_) {
      for (const auto& a : p->allowed) {
        if (a.Bits() > bits && a.Contains(dst)) {
          best = p.get();
          bits = a.Bits();
        }
      }
    }
    return best;
  }
  // Tells whether a key pair may still seal: it exists, is younger than reject_after and has
  // counters left. Callers check this before Prepare, which reads the current pair without a test
  // of its own.
  bool Usable(const Keypair* k, SteadyTime now) const {
    return k && now - k->created < Scaled(timers_.reject_after) && k->send_counter < kRejectAfterMessages;
  }

  // One data message between the loop's part (counter, header) and its sending.
  struct Sealing {
    Peer* peer = nullptr;
    // A copy, so the key pair may be replaced while the batch is being sealed.
    Key key{};
    uint64_t counter = 0;
    std::span<uint8_t> buf;
    size_t padded = 0;
    // Set when the key pair is due for renewal; Finish then starts a handshake after sending.
    bool rekey = false;
  };
  Sealing Prepare(Peer* p, std::span<uint8_t> buf, size_t len);
  awaitable<void> Finish(Sealing j);
  awaitable<void> SendTransport(Peer* p, std::span<uint8_t> buf, size_t len);
  awaitable<void> SendKeepalive(Peer* p);
  awaitable<void> StartHandshake(Peer* p);
  awaitable<void> SendInitiation(Peer* p);
  awaitable<void> SendRaw(Peer* p, std::span<uint8_t> d);
  awaitable<void> Input(std::span<uint8_t> d, AddrPort from);
  awaitable<void> OnInitiation(std::span<uint8_t, kInitiationSize> m, AddrPort from);
  awaitable<void> OnResponse(std::span<uint8_t, kResponseSize> m, AddrPort from);
  void OnCookie(std::span<uint8_t, kCookieReplySize> m);
  awaitable<void> OnTransport(std::span<uint8_t> m, AddrPort from);
  awaitable<void> FlushStaged(Peer* p);
  // Call this before a slot is overwritten. Resetting the pointer alone would leave the session's
  // index in index_, still leading to the peer. An empty slot is fine.
  void ForgetKeypair(std::unique_ptr<Keypair>& k) {
    if (k) index_.erase(k->keys.local_index);
    k.reset();
  }
  // Draws again on 0 and on indices in use, and registers the result at once, so a reply carrying
  // it finds the peer. Whoever drops the index must erase it.
  uint32_t NewIndex(Peer* p) {
    for (;;) {
      uint32_t i = RandomIndex();
      if (i != 0 && !index_.count(i)) {
        index_[i] = p;
        return i;
      }
    }
  }
  uint32_t MessageType(int type) const {
    if (!amnezia_) return uint32_t(type);
    const HeaderRange& r = amnezia_->h[type - 1];
    if (r.lo == r.hi) return r.lo;
    // The width cannot wrap to 0: Parse refuses overlapping ranges, which rules out one that
    // covers all 32-bit values. A range of 5 to 9 gives 5 plus a remainder of 0 to 4.
    return r.lo + RandomIndex() % (r.hi - r.lo + 1);
  }
  int PrefixLen(int type) const {
    if (!amnezia_) return 0;
    const int s[4] = {amnezia_->s1, amnezia_->s2, amnezia_->s3, amnezia_->s4};
    return s[type - 1];
  }

  std::shared_ptr<wireguardDevice> tun_;
  BindPtr bind_;
  Logger log_;
  Flavor flavor_;
  Context ctx_;
  CancelFunc cancel_;
  uint32_t mtu_ = 1420;
  bool up_ = false;
  bool closed_ = false;
  double scale_ = 1;
  Identity self_;
  bool have_key_ = false;
  std::optional<Amnezia> amnezia_;
  Timers timers_;
  std::vector<std::unique_ptr<Peer>> peers_;
  // Our handshake and session indices to the peer they belong to.
  std::unordered_map<uint32_t, Peer*> index_;
  uint32_t signature_counter_ = 0;
  Stats stats_;
  // Declared last and therefore destroyed first, so its threads are joined while the other members
  // still exist.
  SealPool pool_;
};

// Changes nothing on the device: the result is a complete Conf or the first error. The text is a
// list of key=value lines, with the device's own keys first and then one section for each peer.
Result<Conf> DeviceImpl::Parse(std::string_view text) const {
  if (flavor_ == Flavor::AmneziaCurrent)
    return NewError("AmneziaWG version 3 is not supported: its wire format is not published");
  Conf c;
  PeerConf* peer = nullptr;
  const bool awg = flavor_ == Flavor::Amnezia;
  // Starts from the present settings, so a text that sets only jc keeps the other values. The
  // timers are merged in the same way.
  Amnezia a = amnezia_.value_or(Amnezia{});
  bool amnezia_seen = false;
  c.timers = timers_;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return NewError("invalid line in configuration");
    std::string_view key = line.substr(0, eq), v = line.substr(eq + 1);
    auto bad = [&] { return Errorf("invalid %s value", key); };
    // Opens a new peer's section, and the lines up to the next public_key belong to it. A device
    // key after this point is reported as an unknown peer key.
    if (key == "public_key") {
      auto k = ParseHexKey(v);
      if (!k) return Errorf("%s must be 32 bytes of hexadecimal", key);
      c.peers.emplace_back();
      // Taken again for each peer, since growing the vector may move the earlier elements.
      peer = &c.peers.back();
      peer->pub = *k;
      continue;
    }
    if (peer) {
      if (key == "update_only") {
        if (v != "true") return bad();
        peer->update_only = true;
      } else if (key == "endpoint") {
        auto ep = AddrPort::Parse(v);
        if (!ep) return bad();
        peer->endpoint = AddrPort(ep->Addr().Unmap(), ep->Port());
      } else if (key == "preshared_key") {
        auto k = ParseHexKey(v);
        if (!k) return Errorf("%s must be 32 bytes of hexadecimal", key);
        peer->psk = *k;
      } else if (key == "allowed_ip") {
        auto p = Prefix::Parse(v);
        if (!p) return bad();
        // Host bits are cleared so that two spellings of one network compare equal when Apply
        // takes the prefix away from other peers.
        peer->allowed.push_back(p->Masked());
      } else if (key == "persistent_keepalive_interval") {
        auto n = ParseInt<uint16_t>(v);
        if (!n) return bad();
        peer->keepalive = *n;
      } else {
        return Errorf("unknown peer key %s", key);
      }
      continue;
    }
    if (key == "private_key") {
      auto k = ParseHexKey(v);
      if (!k) return Errorf("%s must be 32 bytes of hexadecimal", key);
      c.priv = *k;
      continue;
    }
    if (!awg) return Errorf("unknown key %s", key);
    if (key == "header_protection_key" || key == "content_padding_addition")
      return Errorf("%s is not supported by this AmneziaWG device", key);
    amnezia_seen = true;
    int* ints[] = {&a.jc, &a.jmin, &a.jmax, &a.s1, &a.s2, &a.s3, &a.s4};
    const std::string_view int_keys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4"};
    bool done = false;
    for (size_t i = 0; i < std::size(int_keys); ++i) {
      if (key != int_keys[i]) continue;
      auto n = ParseInt<int>(v);
      if (!n || *n < 0 || *n > 65535) return bad();
      *ints[i] = *n;
      done = true;
    }
    if (done) continue;
    if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
      auto h = ParseHeader(v);
      if (!h) return bad();
      a.h[key[1] - '1'] = *h;
    } else if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
      std::vector<uint8_t> probe;
      // A trial build with counter 0 that only checks the syntax. The text itself is stored and
      // built afresh for each initiation, so its random and time parts differ.
      if (!BuildSignature(v, 0, &probe)) return bad();
      a.i[key[1] - '1'] = std::string(v);
    } else if (key.size() == 2 && key[0] == 'j' && key[1] >= '1' && key[1] <= '3') {
      std::vector<uint8_t> probe;
      if (!BuildSignature(v, 0, &probe)) return bad();
      a.j[key[1] - '1'] = std::string(v);
    } else if (key == "itime") {
      auto n = ParseInt<int64_t>(v);
      if (!n || *n < 0) return bad();
      a.itime = *n;
    } else if (key == "rekey_after_time" || key == "rekey_timeout" || key == "reject_after_time" ||
               key == "keepalive_timeout") {
      auto d = ParseSeconds(key, v);
      if (!d) return d.error();
      Duration* target = key == "rekey_after_time"    ? &c.timers.rekey_after
                         : key == "rekey_timeout"     ? &c.timers.rekey_timeout
                         : key == "reject_after_time" ? &c.timers.reject_after
                                                      : &c.timers.keepalive;
      *target = *d;
      c.timers_set = true;
    } else if (key == "max_handshake_attempts") {
      auto n = ParseInt<int>(v);
      if (!n || *n <= 0) return bad();
      c.timers.max_attempts = *n;
      c.timers_set = true;
    } else if (key == "random_trailers" || key == "disable_cookies") {
      // Accepted and without effect on the wire: the first generation defines neither.
      if (v != "1" && v != "0" && v != "true" && v != "false") return bad();
    } else {
      return Errorf("unknown key %s", key);
    }
  }
  // These checks see the merged settings, so a line that is valid by itself can still clash with a
  // value set earlier. With s1 = 0 and s2 = 56, for example, the 148-byte initiation and the
  // 92-byte response would both be sent as 148 bytes.
  if (amnezia_seen) {
    if (a.jmin > a.jmax || (a.jc > 0 && a.jmax == 0) || a.jc > 128)
      return NewError("invalid junk settings: jc at most 128 and jmin not above jmax");
    // Two ranges overlap exactly when one contains the other's low end: 5-9 and 7-12 are refused
    // because the first contains 7. Input relies on this to tell the message types apart.
    for (int i = 0; i < 4; ++i)
      for (int k = i + 1; k < 4; ++k)
        if (a.h[i].Has(a.h[k].lo) || a.h[k].Has(a.h[i].lo)) return NewError("message types h1-h4 must differ");
    if (a.s1 + int(kInitiationSize) == a.s2 + int(kResponseSize))
      return NewError("s1 and s2 give initiation and response the same size");
    c.amnezia = a;
  }
  return c;
}

void DeviceImpl::Apply(Conf c) {
  if (c.amnezia) amnezia_ = c.amnezia;
  if (c.timers_set) timers_ = c.timers;
  // Setting the same private key again leaves the running sessions alone.
  if (c.priv && (!have_key_ || CRYPTO_memcmp(c.priv->data(), self_.private_key.data(), 32) != 0)) {
    self_.Set(*c.priv);
    have_key_ = true;
    // A new identity ends every session made with the old one.
    for (auto& p : peers_) {
      ForgetKeypair(p->current);
      ForgetKeypair(p->previous);
      ForgetKeypair(p->next);
      // The handshake's index is erased only while it is pending; after a completed handshake the
      // entry serves the session instead.
      if (p->hs_pending) index_.erase(p->hs.local_index);
      p->hs_pending = false;
    }
  }
  // Peers are matched by public key and changed in place, so an existing peer keeps its sessions,
  // and whatever the text leaves out stays as it was. Prefixes are added to those it already has.
  for (auto& pc : c.peers) {
    Peer* p = nullptr;
    for (auto& q : peers_)
      if (q->keys.public_key == pc.pub) p = q.get();
    if (!p) {
      if (pc.update_only) continue;
      peers_.push_back(std::make_unique<Peer>());
      p = peers_.back().get();
      p->keys.Set(pc.pub, Key{});
    }
    if (pc.psk) p->keys.Set(pc.pub, *pc.psk);
    if (pc.endpoint) p->endpoint = *pc.endpoint;
    for (const auto& a : pc.allowed) {
      // A prefix belongs to one peer: the last one given it.
      for (auto& q : peers_) std::erase(q->allowed, a);
      p->allowed.push_back(a);
    }
    if (pc.keepalive) {
      // Only a change from zero sends a keep-alive at once, which also starts a handshake if there
      // is no session. Before the device is up nothing is sent here, as WatchEvents does it on the
      // Up event.
      const bool was = p->persistent != 0;
      p->persistent = *pc.keepalive;
      if (up_ && !was && p->persistent) Spawn(ctx_, KeepaliveNow(shared_from_this(), p));
    }
  }
}

// Applies the whole text or nothing: Parse has to accept the last line before Apply touches the
// device.
Result<void> DeviceImpl::IpcSet(std::string_view text) {
  if (closed_) return ErrNetClosing;
  auto c = Parse(text);
  if (!c) return c.error();
  Apply(std::move(*c));
  return Ok();
}

awaitable<void> DeviceImpl::WatchEvents(std::shared_ptr<DeviceImpl> self) {
  auto events = self->tun_->Events();
  if (!events) co_return;
  for (;;) {
    auto ev = co_await events->Receive(self->ctx_);
    if (!ev) co_return;
    // up_ is never cleared, so a repeated Up event cannot start a second set of loops.
    if (*ev != DeviceEvent::Up || self->up_) continue;
    self->up_ = true;
    if (self->log_.Verbosef) self->log_.Verbosef("Interface state was Down, requested Up, now Up");
    Spawn(self->ctx_, ReadTun(self));
    Spawn(self->ctx_, ReadBind(self));
    Spawn(self->ctx_, Tick(self));
    for (auto& p : self->peers_)
      if (p->persistent) co_await self->SendKeepalive(p.get());
  }
}

awaitable<void> DeviceImpl::ReadTun(std::shared_ptr<DeviceImpl> self) {
  // The buffers are allocated once and used again for each batch, so a packet that has to outlive
  // its turn is copied.
  const size_t batch = self->tun_->BatchSize();
  // Room in front for the data header, behind for padding and the tag.
  const size_t room = self->mtu_ + kTransportHeaderSize + kPadding + kTagSize;
  std::vector<std::vector<uint8_t>> mem(batch, std::vector<uint8_t>(room));
  std::vector<std::span<uint8_t>> bufs;
  // The tun sees only the header space and the MTU, not the room behind. With an MTU of 1420 it
  // gets 1436 bytes, and the rest stays free for Prepare's padding and the tag.
  for (auto& m : mem) bufs.emplace_back(m.data(), self->mtu_ + kTransportHeaderSize);
  std::vector<size_t> sizes(batch);
  std::vector<Sealing> jobs;
  jobs.reserve(batch);
  while (!self->closed_) {
    auto w = co_await self->tun_->WaitOutput();
    if (!w || self->closed_) co_return;
    auto n = self->tun_->Read(bufs, sizes, kTransportHeaderSize);
    if (!n) co_return;
    // Counters are taken in order here; the batch is sealed on the workers and sent in order.
    jobs.clear();
    for (size_t i = 0; i < *n; ++i) {
      std::span<uint8_t> full(mem[i].data(), room);
      std::span<const uint8_t> packet(full.data() + kTransportHeaderSize, sizes[i]);
      Peer* p = self->Route(PacketAddr(packet, false));
      if (!p) continue;  // no peer is allowed that destination
      if (!self->Usable(p->current.get(), SteadyClock::now())) {
        // When the queue is full the oldest packet is dropped, so the newest 128 are the ones sent
        // after the handshake.
        if (p->staged.size() >= kMaxStaged) p->staged.pop_front();
        p->staged.emplace_back(packet.begin(), packet.end());
        co_await self->StartHandshake(p);
        continue;
      }
      jobs.push_back(self->Prepare(p, full, sizes[i]));
    }
    // Each job touches only its own buffer and its own copy of the key, so the threads need no
    // lock among themselves. The captured jobs stay valid because Run returns after the last item.
    self->pool_.Run(jobs.size(), [&jobs](size_t i) {
      const Sealing& j = jobs[i];
      Seal(j.key, j.counter, std::span<const uint8_t>(j.buf.data() + kTransportHeaderSize, j.padded), {},
           j.buf.data() + kTransportHeaderSize);
    });
    for (size_t i = 0; i < jobs.size(); ++i) co_await self->Finish(jobs[i]);
  }
}

// Takes the next counter of the peer's session and writes the header and padding in front of
// and behind the packet at buf[16..16+len).
DeviceImpl::Sealing DeviceImpl::Prepare(Peer* p, std::span<uint8_t> buf, size_t len) {
  // The caller must have checked Usable. Taking the counter and writing the header happen without
  // a suspension in between, so no other sender can get the same counter.
  Keypair* k = p->current.get();
  // Rounds up to a multiple of kPadding, 16 in WireGuard, but not past the MTU: 100 becomes 112,
  // while 1410 with an MTU of 1420 would become 1424 and is held at 1420. A length of 0 stays 0,
  // which makes a keep-alive.
  size_t padded = (len + kPadding - 1) / kPadding * kPadding;
  if (padded > mtu_) padded = std::max<size_t>(len, mtu_);
  std::memset(buf.data() + kTransportHeaderSize + len, 0, padded - len);
  uint8_t* h = buf.data();
  PutLE32(h, MessageType(kTypeTransport));
  PutLE32(h + 4, k->keys.remote_index);
  const uint64_t counter = k->send_counter++;
  PutLE64(h + 8, counter);
  const auto now = SteadyClock::now();
  p->last_sent = now;
  // Whatever is sent tells the peer that we are alive, so a pending keep-alive is no longer
  // needed.
  p->keepalive_due = kNoDeadline;
  if (len) {
    ++stats_.sent;
    // Sets the time by which something must be heard, 10 + 5 = 15 s by default. Later packets do
    // not push it back, so it runs from the first one without an answer.
    if (p->rehandshake_due == kNoDeadline) p->rehandshake_due = now + Scaled(timers_.keepalive + timers_.rekey_timeout);
  } else {
    ++stats_.keepalives_sent;
  }
  Sealing j;
  j.peer = p;
  j.key = k->keys.send;
  j.counter = counter;
  j.buf = buf;
  j.padded = padded;
  // Only the side that started the session renews it on sending, which keeps both peers from
  // starting handshakes at the same moment.
  j.rekey = k->initiator && (now - k->created >= Scaled(timers_.rekey_after) || k->send_counter >= kRekeyAfterMessages);
  return j;
}

awaitable<void> DeviceImpl::Finish(Sealing j) {
  const size_t total = kTransportHeaderSize + j.padded + kTagSize;
  const int prefix = PrefixLen(kTypeTransport);
  if (prefix == 0) {
    co_await SendRaw(j.peer, j.buf.first(total));
  } else {
    // The buffer has no space in front of the header, so a random prefix needs a new datagram and
    // a copy.
    std::vector<uint8_t> d(size_t(prefix) + total);
    RandomBytes(std::span<uint8_t>(d.data(), size_t(prefix)));
    std::memcpy(d.data() + prefix, j.buf.data(), total);
    co_await SendRaw(j.peer, d);
  }
  // The message goes out first, still under the old session; the handshake follows it.
  if (j.rekey) co_await StartHandshake(j.peer);
}

// Seals the packet at buf[16..16+len) in place behind its header and sends it.
awaitable<void> DeviceImpl::SendTransport(Peer* p, std::span<uint8_t> buf, size_t len) {
  Sealing j = Prepare(p, buf, len);
  Seal(j.key, j.counter, std::span<const uint8_t>(buf.data() + kTransportHeaderSize, j.padded), {},
       buf.data() + kTransportHeaderSize);
  co_await Finish(j);
}

// An empty data message serves as the keep-alive. Without a usable session a handshake starts
// instead, and OnResponse then sends what is needed to finish it.
awaitable<void> DeviceImpl::SendKeepalive(Peer* p) {
  if (!Usable(p->current.get(), SteadyClock::now())) {
    co_await StartHandshake(p);
    co_return;
  }
  uint8_t b[kTransportHeaderSize + kPadding + kTagSize];
  co_await SendTransport(p, b, 0);
}

// A peer without an endpoint gets nothing, and that is no error. A failed send is only logged,
// since repeating is left to the handshake timers and to the protocols inside the tunnel.
awaitable<void> DeviceImpl::SendRaw(Peer* p, std::span<uint8_t> d) {
  if (!p->endpoint.IsValid()) co_return;
  auto r = co_await bind_->Send(d, p->endpoint);
  if (!r && log_.Verbosef) log_.Verbosef(Sprintf("Failed to send data packet: %s", r.error().Message()));
}

awaitable<void> DeviceImpl::StartHandshake(Peer* p) {
  if (p->hs_pending || !have_key_) co_return;
  const auto now = SteadyClock::now();
  // At most one initiation per rekey time-out.
  if (p->hs_sent != SteadyTime{} && now - p->hs_sent < Scaled(timers_.rekey_timeout)) co_return;
  // Reset here and not in SendInitiation, so that Tick's retries, which call SendInitiation
  // directly, count up to max_attempts.
  p->hs_attempts = 0;
  co_await SendInitiation(p);
}

awaitable<void> DeviceImpl::SendInitiation(Peer* p) {
  if (!p->endpoint.IsValid()) co_return;
  // A retry gets a new index, so an answer to the earlier attempt no longer finds a peer.
  if (p->hs_pending) index_.erase(p->hs.local_index);
  const auto now = SteadyClock::now();
  p->hs_pending = true;
  p->hs_sent = now;
  ++p->hs_attempts;
  uint8_t jitter = 0;
  RandomBytes(std::span<uint8_t>(&jitter, 1));
  // Adds 0 to 333 ms to the wait: a random byte of 128 gives 167 ms. This keeps two peers that
  // started together from retrying in step.
  p->hs_wait = Scaled(timers_.rekey_timeout + std::chrono::milliseconds(jitter * 333 / 255));
  if (amnezia_) {
    // Signature datagrams, then the junk, then the initiation.
    std::vector<uint8_t> sig;
    for (const auto& spec : amnezia_->i) {
      if (spec.empty()) continue;
      if (BuildSignature(spec, signature_counter_++, &sig) && !sig.empty()) co_await SendRaw(p, sig);
    }
    for (int i = 0; i < amnezia_->jc; ++i) {
      uint16_t r = 0;
      RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), 2));
      const int size = amnezia_->jmin + int(r % uint16_t(amnezia_->jmax - amnezia_->jmin + 1));
      std::vector<uint8_t> junk(static_cast<size_t>(size));
      RandomBytes(junk);
      co_await SendRaw(p, junk);
    }
  }
  const int prefix = PrefixLen(kTypeInitiation);
  std::vector<uint8_t> d(prefix + kInitiationSize);
  RandomBytes(std::span<uint8_t>(d.data(), size_t(prefix)));
  std::span<uint8_t, kInitiationSize> m(d.data() + prefix, kInitiationSize);
  const uint32_t idx = NewIndex(p);
  const bool cookie_ok = p->cookie && now - p->cookie_at < kCookieLifetime;
  // The MACs cover the message as sent, its type included.
  CreateInitiation(self_, p->keys, idx, m, p->hs, nullptr);
  // The type is replaced after the message is built and before the MACs are written; the other
  // order would leave MACs that do not match the bytes sent.
  if (amnezia_) PutLE32(m.data(), MessageType(kTypeInitiation));
  // The first MAC is kept in hs because OnCookie needs it to open a cookie reply to this message.
  WriteMacs(p->keys.mac1_key, m, cookie_ok ? &*p->cookie : nullptr, &p->hs.mac1);
  ++stats_.initiations_sent;
  p->last_sent = now;
  if (log_.Verbosef) log_.Verbosef("Sending handshake initiation");
  co_await SendRaw(p, d);
}

awaitable<void> DeviceImpl::ReadBind(std::shared_ptr<DeviceImpl> self) {
  std::vector<uint8_t> buf(65536 + 64);
  while (!self->closed_) {
    auto r = co_await self->bind_->Receive(buf);
    if (!r) {
      if (self->closed_) co_return;
      // A closed bind ends the loop. After other errors it goes on receiving, so one failed read
      // does not stop the device.
      if (IsClosed(r.error()) || Is(r.error(), ErrNetClosing)) co_return;
      continue;
    }
    co_await self->Input(std::span<uint8_t>(buf.data(), r->n), r->from);
  }
}

awaitable<void> DeviceImpl::Input(std::span<uint8_t> d, AddrPort from) {
  // Which message it is: by size and type, each behind its prefix (none without AmneziaWG).
  auto is = [&](int type, size_t size) -> std::optional<std::span<uint8_t>> {
    const size_t prefix = size_t(PrefixLen(type));
    // A size of 0 stands for the data message, whose length varies: it needs at least a header and
    // a tag. OnTransport counts on that when it subtracts the tag size.
    if (size && d.size() != prefix + size) return std::nullopt;
    if (!size && d.size() < prefix + kTransportHeaderSize + kTagSize) return std::nullopt;
    const uint8_t* h = d.data() + prefix;
    const uint32_t v = LE32(h);
    if (amnezia_) {
      if (!amnezia_->h[type - 1].Has(v)) return std::nullopt;
    } else if (v != uint32_t(type)) {
      return std::nullopt;
    }
    return d.subspan(prefix);
  };
  if (auto m = is(kTypeTransport, 0)) {
    co_await OnTransport(*m, from);
  } else if (auto m = is(kTypeResponse, kResponseSize)) {
    co_await OnResponse(std::span<uint8_t, kResponseSize>(m->data(), kResponseSize), from);
  } else if (auto m = is(kTypeCookieReply, kCookieReplySize)) {
    OnCookie(std::span<uint8_t, kCookieReplySize>(m->data(), kCookieReplySize));
  } else if (auto m = is(kTypeInitiation, kInitiationSize)) {
    co_await OnInitiation(std::span<uint8_t, kInitiationSize>(m->data(), kInitiationSize), from);
  }
}

awaitable<void> DeviceImpl::OnInitiation(std::span<uint8_t, kInitiationSize> m, AddrPort from) {
  if (!have_key_) co_return;
  auto in = ConsumeInitiation(self_, m);
  if (!in) co_return;
  Peer* p = nullptr;
  for (auto& q : peers_)
    if (q->keys.public_key == in->peer_public) p = q.get();
  if (!p) co_return;
  // A replayed initiation carries an old timestamp.
  if (std::memcmp(in->timestamp.data(), p->last_timestamp.data(), 12) <= 0) co_return;
  // Stored only for an initiation that was opened and names a known peer, so a forged message
  // cannot raise the mark and shut out later real ones.
  p->last_timestamp = in->timestamp;
  const int prefix = PrefixLen(kTypeResponse);
  std::vector<uint8_t> d(prefix + kResponseSize);
  RandomBytes(std::span<uint8_t>(d.data(), size_t(prefix)));
  std::span<uint8_t, kResponseSize> out(d.data() + prefix, kResponseSize);
  const uint32_t idx = NewIndex(p);
  const auto now = SteadyClock::now();
  const bool cookie_ok = p->cookie && now - p->cookie_at < kCookieLifetime;
  Mac mac1{};
  SessionKeys keys = CreateResponse(p->keys, *in, idx, out, nullptr, &mac1);
  if (amnezia_) PutLE32(out.data(), MessageType(kTypeResponse));
  WriteMacs(p->keys.mac1_key, out, cookie_ok ? &*p->cookie : nullptr, nullptr);
  // The new session waits in next and current goes on sending, because the initiator has not yet
  // shown that it holds the keys. An earlier unconfirmed session is dropped first, together with
  // its index.
  ForgetKeypair(p->next);
  p->next = std::make_unique<Keypair>();
  p->next->keys = keys;
  p->next->created = now;
  p->next->initiator = false;
  p->endpoint = from;
  p->last_sent = now;
  co_await SendRaw(p, d);
}

awaitable<void> DeviceImpl::OnResponse(std::span<uint8_t, kResponseSize> m, AddrPort from) {
  auto it = index_.find(LE32(m.data() + 8));
  if (it == index_.end()) co_return;
  Peer* p = it->second;
  // The index may belong to a running session instead of a handshake, so both the pending flag and
  // the index have to agree.
  if (!p->hs_pending || p->hs.local_index != it->first) co_return;
  // The MACs cover the message as it went over the wire, its type included.
  auto keys = ConsumeResponse(self_, p->keys, p->hs, m);
  if (!keys) co_return;
  const auto now = SteadyClock::now();
  p->hs_pending = false;
  // previous is forgotten before current moves into it, otherwise its index would stay registered.
  // The finished handshake's entry in index_ is kept, as data for the new session arrives under
  // it.
  ForgetKeypair(p->previous);
  p->previous = std::move(p->current);
  ForgetKeypair(p->next);
  p->current = std::make_unique<Keypair>();
  p->current->keys = *keys;
  p->current->created = now;
  p->current->initiator = true;
  p->endpoint = from;
  p->last_received = now;
  p->rehandshake_due = kNoDeadline;
  ++stats_.handshakes;
  if (log_.Verbosef) log_.Verbosef("Received handshake response");
  // Something has to be sent at once: the responder uses the new session only after our first data
  // message. Waiting packets do that, or else a keep-alive.
  if (p->staged.empty()) {
    co_await SendKeepalive(p);
  } else {
    co_await FlushStaged(p);
  }
}

awaitable<void> DeviceImpl::FlushStaged(Peer* p) {
  std::vector<uint8_t> b(mtu_ + kTransportHeaderSize + kPadding + kTagSize);
  // The session is checked again for each packet because the sends suspend. If it stops being
  // usable, the rest stays queued for the next handshake.
  while (!p->staged.empty() && Usable(p->current.get(), SteadyClock::now())) {
    auto pkt = std::move(p->staged.front());
    p->staged.pop_front();
    // The buffer was sized for the MTU, so a longer packet is dropped before the copy.
    if (pkt.size() > mtu_) continue;
    std::memcpy(b.data() + kTransportHeaderSize, pkt.data(), pkt.size());
    co_await SendTransport(p, b, pkt.size());
  }
}

void DeviceImpl::OnCookie(std::span<uint8_t, kCookieReplySize> m) {
  auto it = index_.find(LE32(m.data() + 4));
  if (it == index_.end()) return;
  Peer* p = it->second;
  if (!p->hs_pending) return;
  // The reply is tied to the first MAC of our latest initiation. The cookie is only stored here;
  // nothing is sent, and the next initiation or response uses it.
  auto cookie = ConsumeCookieReply(p->keys, p->hs.mac1, m);
  if (!cookie) return;
  p->cookie = *cookie;
  p->cookie_at = SteadyClock::now();
  if (log_.Verbosef) log_.Verbosef("Received cookie response");
}

awaitable<void> DeviceImpl::OnTransport(std::span<uint8_t> m, AddrPort from) {
  auto it = index_.find(LE32(m.data() + 4));
  if (it == index_.end()) co_return;
  Peer* p = it->second;
  Keypair* k = nullptr;
  // index_ leads only to the peer, so the key pair is looked up among its three slots. An index
  // that belongs to a pending handshake matches none of them, and the message is dropped.
  Keypair* const candidates[3] = {p->current.get(), p->previous.get(), p->next.get()};
  for (Keypair* c : candidates)
    if (c && c->keys.local_index == it->first) k = c;
  if (!k) co_return;
  const auto now = SteadyClock::now();
  if (now - k->created >= Scaled(timers_.reject_after)) co_return;
  const uint64_t counter = LE64(m.data() + 8);
  std::span<uint8_t> sealed = m.subspan(kTransportHeaderSize);
  uint8_t* plain = sealed.data();
  if (!Open(k->keys.recv, counter, sealed, {}, plain)) co_return;
  // The counter enters the replay window only after the tag was verified. In the other order a
  // forged message could use up counters that real ones still need.
  if (!k->replay.Accept(counter, kRejectAfterMessages)) co_return;
  if (k == p->next.get()) {
    // The initiator's first data message confirms the session we answered.
    ForgetKeypair(p->previous);
    p->previous = std::move(p->current);
    p->current = std::move(p->next);
    ++stats_.handshakes;
    co_await FlushStaged(p);
  }
  // The endpoint follows the sender's address, but only after an authenticated and fresh message,
  // so a peer can change networks without new configuration.
  p->endpoint = from;
  p->last_received = now;
  p->rehandshake_due = kNoDeadline;
  // Renews a session that mostly receives, which the check in Prepare would not notice. With the
  // default times this starts at 180 - 10 - 5 = 165 s, leaving 15 s for the handshake before the
  // keys expire.
  if (p->current.get() == k && k->initiator &&
      now - k->created >= Scaled(timers_.reject_after - timers_.keepalive - timers_.rekey_timeout))
    co_await StartHandshake(p);
  const size_t len = sealed.size() - kTagSize;
  if (len == 0) co_return;  // a keep-alive
  std::span<uint8_t> ip(plain, len);
  const size_t ip_len = PacketLength(ip);
  if (!ip_len) co_return;
  // Only sources the sender is allowed to speak for.
  if (Route(PacketAddr(ip, true)) != p) co_return;
  ++stats_.received;
  // Asks for a keep-alive if we send nothing in time. Further packets do not move it, so the
  // sender hears from us about 10 s after the first one.
  if (p->keepalive_due == kNoDeadline) p->keepalive_due = now + Scaled(timers_.keepalive);
  // The packet was opened in place behind its header, so that header space goes to the tun as the
  // offset it expects, and the padding is cut off.
  std::span<uint8_t> framed(m.data(), kTransportHeaderSize + ip_len);
  (void)tun_->Write(std::span<const std::span<uint8_t>>(&framed, 1), kTransportHeaderSize);
}

awaitable<void> DeviceImpl::Tick(std::shared_ptr<DeviceImpl> self) {
  for (;;) {
    // A scale of 10 gives steps of 10 ms; the 5 ms floor keeps a large scale from turning this
    // into a busy loop.
    const auto step = std::max<Duration>(std::chrono::milliseconds(5), self->Scaled(100ms));
    auto ctx = self->ctx_;
    auto r = co_await Sleep(ctx, step);
    if (!r || self->closed_) co_return;
    const auto now = SteadyClock::now();
    // Peers are visited by index because the awaits below let IpcSet run, and a new peer may then
    // move the vector's storage.
    for (size_t i = 0; i < self->peers_.size(); ++i) {
      Peer* p = self->peers_[i].get();
      if (p->hs_pending && now - p->hs_sent >= p->hs_wait) {
        if (p->hs_attempts >= self->timers_.max_attempts) {
          // Given up: what waited for the session is dropped.
          self->index_.erase(p->hs.local_index);
          p->hs_pending = false;
          p->staged.clear();
          if (self->log_.Verbosef)
            self->log_.Verbosef(Sprintf("Handshake did not complete after %d attempts, giving up", p->hs_attempts));
        } else {
          if (self->log_.Verbosef) self->log_.Verbosef("Handshake did not complete, retrying");
          co_await self->SendInitiation(p);
        }
      }
      if (p->keepalive_due != kNoDeadline && now >= p->keepalive_due) {
        // Cleared before the send. Without a usable session the send becomes a handshake, which
        // does not clear it, and the timer would fire again on each step.
        p->keepalive_due = kNoDeadline;
        co_await self->SendKeepalive(p);
      }
      // Data was sent and nothing came back in time, so the other side may have lost the session.
      // A new handshake is tried even though our keys are still valid.
      if (p->rehandshake_due != kNoDeadline && now >= p->rehandshake_due) {
        p->rehandshake_due = kNoDeadline;
        co_await self->StartHandshake(p);
      }
      // The interval counts from the last data message or handshake message, so a busy peer gets
      // no extra keep-alives. A peer that was never sent anything is passed over.
      if (p->persistent && p->last_sent != SteadyTime{} &&
          now - p->last_sent >= self->Scaled(std::chrono::seconds(p->persistent)))
        co_await self->SendKeepalive(p);
      // After three times the reject time, 540 s by default, the keys are of no use for sending or
      // receiving and are removed along with their indices.
      if (p->current && now - p->current->created >= self->Scaled(self->timers_.reject_after * 3)) {
        self->ForgetKeypair(p->current);
        self->ForgetKeypair(p->previous);
        self->ForgetKeypair(p->next);
      }
    }
  }
}

}  // namespace

// Begin needs the shared_ptr made here. Until the tun reports Up the device only watches for
// events, so it can be configured before or after that.
DevicePtr NewDevice(std::shared_ptr<wireguardDevice> tun, BindPtr bind, Logger logger, int workers, Flavor flavor) {
  auto d = std::make_shared<DeviceImpl>(std::move(tun), std::move(bind), std::move(logger), workers, flavor);
  d->Begin();
  return d;
}

}  // namespace engine::transport::wireguard
