/*
 * Puts the JLS proof into the randoms of the TLS hellos that QUIC carries, checks it, and relays
 * clients without one to an upstream site. The client hooks seal the outgoing hello and then judge
 * the server's answer. The server hook looks for the user whose proof fits: a match is accepted
 * with a callback that seals the server's random, and anything else is diverted to the forwarder.
 * The forwarder keeps one flow for each source address, run by three coroutines that share the
 * flow and stop on its ended event. Nothing here locks, so its calls and coroutines must not run
 * in parallel.
 */
#include "core/engine/transport/shadowquic/jls.h"

#include <algorithm>

#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/ntp/ntp.h"

namespace engine::transport::shadowquic {

using namespace jls::internal;
using common::net::deadline::Event;
using common::net::deadline::WaitAny;
using component::quic::MonoDuration;
using component::quic::MonoTime;

// ---- client -------------------------------------------------------------------------------

Result<Bytes> helloAuthData(std::span<const uint8_t> msg) {
  auto ad = jlsClientHelloAuthData(msg);
  if (!ad) return ad.error();
  // A resuming hello's binders are made after its random, over it: they are left out too.
  auto parsed = utls::ParseClientHello(msg);
  if (!parsed) return parsed.error();
  // An offset of 0 means no binders. Zeroing runs to the end because TLS 1.3 puts the pre-shared
  // key extension last, with the binders at its tail: with 512 bytes and binders at 477, bytes 477
  // to 511 are cleared. Both peers must clear the same bytes or the proof does not open.
  if (parsed->psk_binders_at != 0 && parsed->psk_binders_at <= ad->size())
    std::fill(ad->begin() + ptrdiff_t(parsed->psk_binders_at), ad->end(), 0);
  return ad;
}

Result<void> sealClientHello(utls::HandshakeState& hello, const jls::User& user, const RandomSource& rand) {
  if (!hello.offered_tls13) return NewError("jls: the hello offers no TLS 1.3");
  // 38 is the 4-byte handshake header, the 2-byte version and the 32-byte random, so the random
  // fills bytes 6 to 37. The comparison makes sure that raw and the random field belong to the
  // same hello, since both are rewritten below.
  if (hello.raw.size() < 38 || !std::equal(hello.random.begin(), hello.random.end(), hello.raw.begin() + 6))
    return NewError("jls: invalid client random: the hello does not carry its own random");
  auto ad = helloAuthData(hello.raw);
  if (!ad) return ad.error();
  auto fake = jlsBuildFakeRandom(user.Username, user.Password, std::span(hello.random).first(16), rand, *ad);
  if (!fake) return fake.error();
  hello.random = *fake;
  std::copy(fake->begin(), fake->end(), hello.raw.begin() + 6);
  return Ok();
}

Result<void> verifyServerHello(const utls::ServerHelloInfo& sh, const utls::ConnectionState& st, const jls::User& user,
                               const std::string& serverName) {
  // A proof that is absent or does not open is no error yet: control falls through to the
  // certificate check. Ok is returned from this branch alone; a valid certificate only decides
  // which error the caller sees.
  if (!sh.raw.empty()) {
    auto ad = jlsServerHelloAuthData(sh.raw);
    if (ad && jlsCheckFakeRandom(user.Username, user.Password, sh.random, *ad)) return Ok();
  }
  // A real site answered: it must pass as a site does, and then it is not ours.
  if (st.peer_certificates.empty()) return NewError("jls: fallback server sent no certificates");
  auto r = component::ca::NewNameCertVerifier(component::ca::GetCertPool(), serverName,
                                              [] { return ntp::Now(); })(st.peer_certificates);
  if (!r) return r.error();
  return jls::errJLSAuthFailed;
}

void EnableJLSClient(quic::Config& cfg, jls::User user, std::string serverName) {
  cfg.seal_client_hello = [user](utls::HandshakeState& hello) { return sealClientHello(hello, user, SystemRandom); };
  cfg.verify_server_hello = [user, serverName](const utls::ServerHelloInfo& sh, const utls::ConnectionState& st) {
    return verifyServerHello(sh, st, user, serverName);
  };
}

// ---- server: the stranger path ------------------------------------------------------------

namespace {
MonoTime NowNs() { return component::quic::MonoNow(); }
}  // namespace

// Shared by the map, the list and the coroutines, so a flow taken out of the forwarder lives on
// until its last coroutine returns. It holds its own reference to the socket for the same reason:
// the coroutines can work without the forwarder.
struct jlsForwarder::Flow {
  std::string key;
  NetAddr client;
  PacketConnPtr up;
  NetAddr remote;
  MonoTime last = 0;
  std::deque<std::vector<uint8_t>> out;
  Event outEv, ended;
  std::unique_ptr<bitRateLimiter> toUp, toClient;
  PacketConnPtr socket;
  // Valid only while the flow is in order_; erasing other elements of a std::list leaves it valid.
  std::list<FlowPtr>::iterator pos;
};

namespace {
// Datagrams of one stranger waiting for the upstream at most.
constexpr size_t kFlowQueue = 64;

awaitable<void> Pace(bitRateLimiter* l, size_t n) {
  if (!l) co_return;
  const Duration d = l->reserve(n);
  if (d > Duration::zero()) co_await SleepFor(d);
}
}  // namespace

jlsForwarder::jlsForwarder(JLSServerOption option, PacketConnPtr socket)
    : option_(std::move(option)), socket_(std::move(socket)) {}

jlsForwarder::~jlsForwarder() { closeAll(); }

// The list is moved out and the map cleared before any event fires, so whatever runs in response
// finds the forwarder empty, while the local list keeps the flows alive through the loop.
void jlsForwarder::closeAll() {
  auto all = std::move(order_);
  order_.clear();
  flows_.clear();
  for (auto& f : all) {
    f->ended.Fire();
    if (f->up) (void)f->up->Close();
  }
}

// Eviction, a failed upstream read and the idle timer can all lead here, and the first one wins.
// Closing up is needed besides the event, because upstreamToClient waits on its read alone and not
// on ended.
void jlsForwarder::end(const FlowPtr& f) {
  if (f->ended.Fired()) return;
  f->ended.Fire();
  if (f->up) (void)f->up->Close();
  if (auto it = flows_.find(f->key); it != flows_.end() && it->second == f) {
    // On eviction f refers to the list's own element, which this line destroys. Nothing after it
    // may read f, so the map entry is erased through the iterator found before.
    order_.erase(f->pos);
    flows_.erase(it);
  }
}

void jlsForwarder::Forward(std::span<const uint8_t> datagram, const NetAddr& from) {
  const std::string key = from.String();
  FlowPtr f;
  if (auto it = flows_.find(key); it != flows_.end()) {
    f = it->second;
  } else {
    // Without a Dial the datagram is dropped. Otherwise room is made before the new flow goes in:
    // with a limit of 2 and two flows held, the oldest ends first. A MaxFlows of 0 counts as 1, or
    // the loop would take the front of an empty list.
    if (!option_.Dial) return;
    while (flows_.size() >= std::max<size_t>(option_.MaxFlows, 1)) end(order_.front());
    auto d = option_.Dial(Context(), "udp", option_.UpstreamAddr);
    if (!d) return;
    f = std::make_shared<Flow>();
    f->key = key;
    f->client = from;
    f->up = d->first;
    f->remote = d->second;
    f->socket = socket_;
    f->last = NowNs();
    if (option_.RateLimit) {
      f->toUp = std::make_unique<bitRateLimiter>(option_.RateLimit);
      f->toClient = std::make_unique<bitRateLimiter>(option_.RateLimit);
    }
    // New flows go to the back and later traffic does not move them, so the oldest is the first
    // created, not the longest quiet. The flow is in both containers before its coroutines are
    // spawned, since end needs pos and the map entry.
    order_.push_back(f);
    f->pos = std::prev(order_.end());
    flows_.emplace(key, f);
    started_++;
    Spawn(upstreamToClient(weak_from_this(), f));
    Spawn(clientToUpstream(f));
    Spawn(idle(weak_from_this(), f, std::max<MonoDuration>(option_.FlowIdle.count(), 1'000'000)));
  }
  f->last = NowNs();
  // When the queue is full the newest datagram is dropped, though it has already counted as
  // activity. Those kept are copied, as they are sent after this call has returned.
  if (f->out.size() >= kFlowQueue) return;
  f->out.emplace_back(datagram.begin(), datagram.end());
  f->outEv.Notify();
}

awaitable<void> jlsForwarder::clientToUpstream(FlowPtr f) {
  for (;;) {
    if (f->ended.Fired()) co_return;
    if (f->out.empty()) {
      co_await WaitAny(&f->outEv, &f->ended);
      continue;
    }
    auto d = std::move(f->out.front());
    f->out.pop_front();
    co_await Pace(f->toUp.get(), d.size());
    // The flow may have ended during the pacing sleep; the datagram in hand is then dropped.
    if (f->ended.Fired()) co_return;
    (void)co_await f->up->WriteTo(d, f->remote);
  }
}

awaitable<void> jlsForwarder::upstreamToClient(std::weak_ptr<jlsForwarder> weak, FlowPtr f) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await f->up->ReadFrom(b);
    if (!r || f->ended.Fired()) break;
    f->last = NowNs();
    co_await Pace(f->toClient.get(), r->n);
    if (f->ended.Fired()) break;
    (void)co_await f->socket->WriteTo(std::span<const uint8_t>(b.data(), r->n), f->client);
  }
  if (auto self = weak.lock()) self->end(f);
}

// Sleeps for what is left of the limit and then looks again: with a limit of 30 s and the last
// datagram 12 s ago, it sleeps 18 s. Traffic in either direction moves last forward and so
// prolongs the flow.
awaitable<void> jlsForwarder::idle(std::weak_ptr<jlsForwarder> weak, FlowPtr f, MonoDuration limit) {
  for (;;) {
    if (f->ended.Fired()) co_return;
    const MonoDuration quiet = NowNs() - f->last;
    if (quiet >= limit) break;
    co_await SleepFor(std::chrono::nanoseconds(limit - quiet));
  }
  if (auto self = weak.lock()) self->end(f);
}

// ---- server: the hello hook ---------------------------------------------------------------

std::optional<size_t> checkHello(std::span<const uint8_t> msg, const std::vector<jls::User>& users) {
  auto ad = helloAuthData(msg);
  if (!ad || msg.size() < 38) return std::nullopt;
  auto random = msg.subspan(6, 32);
  for (size_t i = 0; i < users.size(); i++) {
    if (jlsCheckFakeRandom(users[i].Username, users[i].Password, random, *ad)) return i;
  }
  return std::nullopt;
}

std::shared_ptr<jlsForwarder> EnableJLSServer(quic::ListenerConfig& cfg, JLSServerOption option, PacketConnPtr socket) {
  // The users are copied and the bounds read before option is moved into the forwarder.
  auto users = option.Users;
  cfg.hello_max_datagrams = option.HeldDatagrams;
  cfg.hello_timeout = option.HelloTimeout;
  cfg.divert_idle = option.FlowIdle;
  auto fwd = std::make_shared<jlsForwarder>(std::move(option), std::move(socket));
  cfg.hello_hook = [users, fwd](const utls::ParsedClientHello&, std::span<const uint8_t> message,
                                const NetAddr&) -> quic::HelloDecision {
    quic::HelloDecision d;
    auto who = checkHello(message, users);
    if (!who) {
      d.kind = quic::HelloDecision::kDivert;
      // The hook owns the forwarder, while the divert callback holds it weakly: a diverted client
      // does not keep it alive, and its datagrams are dropped once it is gone.
      std::weak_ptr<jlsForwarder> weak = fwd;
      d.divert = [weak](std::span<const uint8_t> datagram, const NetAddr& from) {
        if (auto f = weak.lock()) f->Forward(datagram, from);
      };
      return d;
    }
    const jls::User u = users[*who];
    d.kind = quic::HelloDecision::kAccept;
    d.user = u.Username;
    // The proof is made over this very ServerHello with the matched user's credentials and a fresh
    // seed, which is what verifyServerHello tests on the client.
    d.seal_random = [u](const utls::ParsedClientHello&, std::span<const uint8_t> serverHello)
        -> Result<std::array<uint8_t, 32>> {
      auto ad = jlsServerHelloAuthData(serverHello);
      if (!ad) return ad.error();
      std::array<uint8_t, 16> seed;
      if (auto r = SystemRandom(seed); !r) return r.error();
      return jlsBuildFakeRandom(u.Username, u.Password, seed, SystemRandom, *ad);
    };
    return d;
  };
  return fwd;
}

}  // namespace engine::transport::shadowquic
