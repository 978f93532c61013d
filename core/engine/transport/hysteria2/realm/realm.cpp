/*
 * Lets a client and a server without a fixed public address find each other through a rendezvous
 * server and punch a path between their UDP sockets. Both sides learn their public addresses with
 * Discover, exchange them through APIClient as JSON, then send punches from the socket QUIC will
 * use. The client side is one pass through DialRealm, which reads the socket itself through Drain
 * until it hands it over. The server side is an Agent, whose run loop registers, keeps heartbeats
 * going and starts a punch task per event; it relies on someone else reading the socket. The
 * session, STUN list and cancellation context are shared by the Agent's tasks.
 */
#include "core/engine/transport/hysteria2/realm/realm.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/log/log.h"

namespace engine::transport::hysteria2::realm {

using json = nlohmann::json;

// Reports the first missing setting in this order. Token and resolver are not checked here.
Result<void> CheckServerOptions(const RealmClientOptions& o) {
  if (o.serverURL.empty()) return NewError("create realm server: control server URL is required");
  if (o.realmID.empty()) return NewError("create realm server: realm ID is required");
  if (o.stunServers.empty()) return NewError("create realm server: at least one STUN server is required");
  return Ok();
}

Result<std::shared_ptr<component::tls::utls::Config>> ClientTLSConfig(const std::string& sni, bool skipVerify,
                                                                     uint16_t minVersion,
                                                                     const std::string& fingerprint,
                                                                     const std::string& nameCertVerify,
                                                                     const std::string& certificate,
                                                                     const std::string& privateKey,
                                                                     const std::vector<std::string>& alpn) {
  auto base = std::make_shared<component::tls::stdtls::Config>();
  base->server_name = sni;
  base->insecure_skip_verify = skipVerify;
  if (minVersion) base->min_version = minVersion;
  auto completed = component::ca::GetTLSConfig({.TLSConfig = base,
                                                .Fingerprint = fingerprint,
                                                .NameCertVerify = nameCertVerify,
                                                .ZeroTrust = false,
                                                .Certificate = certificate,
                                                .PrivateKey = privateKey});
  if (!completed) return completed.error();
  // The version and ALPN are applied to the converted configuration, so they override what it
  // carries; 0 and an empty list leave it as it is.
  auto tls = component::tls::UConfig(**completed);
  if (minVersion) tls->min_version = minVersion;
  if (!alpn.empty()) tls->next_protos = alpn;
  return tls;
}

// A bad or unresolvable entry is skipped and its error remembered, so one usable server is enough.
// The last error is returned just when none is left.
awaitable<Result<std::vector<AddrPort>>> ResolveSTUN(Context ctx, const RealmClientOptions& o) {
  std::vector<AddrPort> out;
  Error last = NewError("realm: no STUN server");
  for (const auto& s : o.stunServers) {
    std::string host = s, port = "3478";
    if (auto hp = SplitHostPort(s)) {
      host = hp->first;
      port = hp->second;
    }
    uint16_t p = 0;
    // The whole text must be a number that fits 16 bits: "70000" fails on range, "34x" on the
    // leftover character, and an empty port on having no digits.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size()) {
      last = Errorf("realm: bad STUN server %s", s);
      continue;
    }
    if (auto ip = IP::Parse(host)) {
      out.emplace_back(*ip, p);
      continue;
    }
    if (!o.resolver) {
      last = Errorf("realm: cannot look up STUN server %s", s);
      continue;
    }
    // ipVersion 4 asks for (true, false), 6 for (false, true), and 0 for both families.
    auto ips = co_await o.resolver(ctx, host, o.ipVersion != 6, o.ipVersion != 4);
    if (!ips || ips->empty()) {
      last = ips ? Errorf("realm: STUN server %s has no address", s) : ips.error();
      continue;
    }
    out.emplace_back(ips->front(), p);
  }
  if (out.empty()) co_return last;
  co_return out;
}

// Asks the servers one after another, up to 3 s each, so three silent ones cost about 9 s.
// Something must be reading conn meanwhile, or the answers never reach Binding. A partial result
// is a success; the last error is returned when no server answered.
awaitable<Result<std::vector<std::string>>> Discover(Context ctx, PunchConnPtr conn, std::vector<AddrPort> stun) {
  std::vector<std::string> out;
  Error last = NewError("realm: no STUN server answered");
  for (const auto& s : stun) {
    auto [c, cancel] = WithTimeout(ctx, 3s);
    auto a = co_await conn->Binding(c, s);
    cancel();
    if (!a) {
      last = a.error();
      continue;
    }
    // Unmapping turns an IPv4-mapped IPv6 address into plain IPv4, so the same address seen in
    // both forms is listed once.
    const std::string text = AddrPort(a->Addr().Unmap(), a->Port()).String();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    if (out.size() == 8) break;
  }
  if (out.empty()) co_return last;
  co_return out;
}

namespace {

template <size_t N>
std::array<uint8_t, N> RandomBytes() {
  std::array<uint8_t, N> b{};
  if (RAND_bytes(b.data(), int(N)) != 1) {
    for (size_t i = 0; i < N; i++) b[i] = uint8_t(SteadyClock::now().time_since_epoch().count() >> (i % 8));
  }
  return b;
}

// Entries that are not strings or do not parse are dropped, and anything but an array gives an
// empty list, so callers test for empty rather than for an error.
std::vector<AddrPort> ParseAddresses(const json& list) {
  std::vector<AddrPort> out;
  if (!list.is_array()) return out;
  for (const auto& a : list) {
    if (!a.is_string()) continue;
    if (auto ap = AddrPort::Parse(a.get<std::string>())) out.push_back(*ap);
  }
  return out;
}

// Bodies built outside the coroutines (GCC 12 mishandles brace lists of literals in them).
std::string AddressesBody(const std::vector<std::string>& addrs) {
  json j = json::object();
  j["addresses"] = addrs;
  return j.dump();
}
// The punch key travels in the "obfs" field; Agent::punch reads it back from there. In hex the
// nonce takes 32 characters and the key 64.
std::string ConnectBody(const std::vector<std::string>& addrs, const std::string& nonce, const std::string& obfs) {
  json j = json::object();
  j["addresses"] = addrs;
  j["nonce"] = nonce;
  j["obfs"] = obfs;
  return j.dump();
}

std::string ErrorText(const Reply& r) {
  // Parsing without exceptions yields a discarded value for bad JSON, which is not an object, so
  // the raw body is returned.
  auto v = json::parse(r.body, nullptr, false);
  if (v.is_object() && v.contains("message") && v["message"].is_string()) return v["message"].get<std::string>();
  return r.body;
}

// Reads the socket until stopped, so that STUN answers and punches are seen before QUIC
// reads it; anything else that arrives meanwhile is dropped.
struct Drain {
  PunchConnPtr conn;
  bool stop = false;
  // Room for one value, so run can finish before halt starts waiting and the signal is still
  // there.
  Channel<int> ended{1};
  awaitable<void> run() {
    // run holds no reference to its Drain, so the owner has to await halt before letting the Drain
    // go.
    std::vector<uint8_t> b(2048);
    while (!stop) {
      auto r = co_await conn->ReadFrom(b);
      // A timeout does not end the loop by itself; other read errors do.
      if (!r && !stop && r.error().Kind() != ErrorKind::kTimeout) break;
    }
    (void)ended.TrySend(1);
  }
  awaitable<void> halt() {
    // The order matters: the flag first, then a deadline of now to wake a blocked read, then the
    // wait for run to end, and last the deadline reset so that QUIC's reads do not inherit it.
    // Call this once, as run signals its end a single time.
    stop = true;
    (void)conn->SetReadDeadline(SteadyClock::now());
    (void)co_await ended.Receive();
    (void)conn->SetReadDeadline(SteadyTime());
  }
};

}  // namespace

awaitable<Result<Met>> DialRealm(Context ctx, RealmClientOptions o, PacketConnPtr raw, std::vector<AddrPort> stun) {
  auto api = APIClient::New(o);
  if (!api) co_return api.error();
  auto conn = std::make_shared<PunchConn>(std::move(raw));
  auto drain = std::make_shared<Drain>();
  drain->conn = conn;
  // Has to run before Discover, whose STUN answers arrive through this reader.
  Spawn(drain->run());
  // Failures from here on go through this, which stops the reader before closing the socket.
  auto fail = [&](Error e) -> awaitable<Result<Met>> {
    co_await drain->halt();
    (void)conn->Close();
    co_return e;
  };
  auto mine = co_await Discover(ctx, conn, stun);
  if (!mine) co_return co_await fail(mine.error());
  const auto nonce = RandomBytes<16>();
  const auto key = RandomBytes<32>();
  auto reply = co_await (*api)->Do(ctx, "POST", "/v1/" + o.realmID + "/connect", o.token,
                                   ConnectBody(*mine, HexText(nonce), HexText(key)));
  if (!reply) co_return co_await fail(reply.error());
  if (reply->status != 200) {
    co_return co_await fail(Errorf("realm: connect to %s refused (%d): %s", o.realmID, reply->status, ErrorText(*reply)));
  }
  auto answer = json::parse(reply->body, nullptr, false);
  auto servers = answer.is_object() && answer.contains("addresses") ? ParseAddresses(answer["addresses"])
                                                                    : std::vector<AddrPort>{};
  if (servers.empty()) co_return co_await fail(Errorf("realm: %s answered no address", o.realmID));
  // Registered before the first burst goes out, so that WaitPunch finds the attempt. It is not
  // forgotten afterwards: late punches are still filtered out once QUIC reads the socket.
  conn->Expect(key, nonce);
  // Runs beside the wait below: ten bursts with nine pauses of 100 ms take about 0.9 s of the 2 s
  // allowed. If a punch arrives early, the bursts go on after this function has returned.
  Spawn(ctx, conn->Punch(ctx, key, nonce, servers, kPunchRounds, kPunchInterval));
  auto [wctx, cancel] = WithTimeout(ctx, kPunchWait);
  auto from = co_await conn->WaitPunch(wctx, nonce);
  cancel();
  // The address a punch really came from wins over the listed ones, since a NAT may have given the
  // peer another mapping.
  AddrPort chosen = servers.front();
  if (from && from->IsIP()) {
    chosen = AddrPort(from->AddrPortValue().Addr().Unmap(), from->AddrPortValue().Port());
  } else {
    log::Debugln("[Hysteria2] realm %s: no punch arrived, trying %s", o.realmID, chosen.String());
  }
  // The reader must be gone before the caller gets the socket, or it would take QUIC's datagrams
  // and drop them.
  co_await drain->halt();
  co_return Met{conn, chosen};
}

Agent::Agent(Private, RealmClientOptions o, APIClientPtr api, PunchConnPtr conn)
    : o_(std::move(o)), api_(std::move(api)), conn_(std::move(conn)) {
  // A root context of its own: the agent lives until Close, whatever happens to the caller's
  // context.
  std::tie(ctx_, cancel_) = WithCancel(Context());
}

// Returns before registration has happened, so Session() is empty at first and later failures are
// just logged and retried. The run task holds a reference to the agent, so dropping the returned
// pointer does not stop it; Close does.
Result<std::shared_ptr<Agent>> Agent::Start(RealmClientOptions o, PunchConnPtr conn) {
  if (auto r = CheckServerOptions(o); !r) return r.error();
  auto api = APIClient::New(o);
  if (!api) return Wrap(api.error(), "create realm server");
  auto a = std::make_shared<Agent>(Private{}, std::move(o), std::move(*api), std::move(conn));
  Spawn(a->ctx_, a->run());
  return a;
}

void Agent::Close() {
  if (closed_) return;
  closed_ = true;
  cancel_();
  // With no session held, a registration may still be under way; run sees closed_ when the answer
  // comes and deregisters that session itself.
  if (session_.empty()) return;
  deregister(session_);
  session_.clear();
}

void Agent::deregister(std::string session) {
  // Deregistration is a courtesy: the session expires by itself otherwise.
  Spawn([](APIClientPtr api, std::string path, std::string session) -> awaitable<void> {
    // Not derived from ctx_, which Close has already cancelled. The values come in as parameters
    // because a coroutine lambda's captures would die with the temporary lambda.
    auto [ctx, cancel] = WithTimeout(Context(), 3s);
    (void)co_await api->Do(ctx, "DELETE", path, session);
    cancel();
  }(api_, "/v1/" + o_.realmID, std::move(session)));
}

// One turn of the outer loop is one session: find the addresses, register, then follow events
// until the session is lost. The loop ends when Close cancels ctx_.
awaitable<void> Agent::run() {
  auto self = shared_from_this();
  auto stun = co_await ResolveSTUN(ctx_, o_);
  Duration backoff = 1s;
  auto wait = [&]() -> awaitable<bool> {
    auto r = co_await Sleep(ctx_, backoff);
    // Pauses of 1, 2, 4, 8, 16, then 30 s; a successful registration sets it back to 1 s. False
    // means the agent was closed during the sleep.
    backoff = std::min<Duration>(backoff * 2, 30s);
    co_return bool(r);
  };
  while (!ctx_.Done()) {
    if (!stun) {
      log::Warnln("[Hysteria2] realm %s: %s", o_.realmID, stun.error().Message());
      if (!co_await wait()) co_return;
      stun = co_await ResolveSTUN(ctx_, o_);
      continue;
    }
    // Kept in the agent because heartbeats and punch run Discover on it too.
    stun_ = *stun;
    auto addrs = co_await Discover(ctx_, conn_, stun_);
    if (!addrs) {
      log::Warnln("[Hysteria2] realm %s: %s", o_.realmID, addrs.error().Message());
      if (!co_await wait()) co_return;
      continue;
    }
    // The registration is not cut by Close: the server may already hold the session when Close
    // comes, and only its answer names the session to delete.
    Context rctx;
    CancelFunc rcancel;
    std::tie(rctx, rcancel) = WithTimeout(Context(), 10s);
    const std::string path = "/v1/" + o_.realmID;
    std::optional<std::string> body = AddressesBody(*addrs);
    auto reply = co_await api_->Do(rctx, "POST", path, o_.token, body);
    rcancel();
    if (closed_) {
      if (reply && reply->status == 200) {
        auto late = json::parse(reply->body, nullptr, false);
        if (late.is_object() && late.contains("session_id") && late["session_id"].is_string())
          deregister(late["session_id"].get<std::string>());
      }
      co_return;
    }
    if (!reply || reply->status != 200) {
      log::Warnln("[Hysteria2] realm %s: register: %s", o_.realmID,
                  reply ? Sprintf("%d %s", reply->status, ErrorText(*reply)) : reply.error().Message());
      if (!co_await wait()) co_return;
      continue;
    }
    auto v = json::parse(reply->body, nullptr, false);
    if (!v.is_object() || !v.contains("session_id") || !v["session_id"].is_string()) {
      if (!co_await wait()) co_return;
      continue;
    }
    backoff = 1s;
    session_ = v["session_id"].get<std::string>();
    log::Infoln("[Hysteria2] realm %s registered with %d addresses", o_.realmID, int(addrs->size()));
    // A child of ctx_, so the session ends either by Close or by heartbeats calling lost.
    auto [sctx, lost] = WithCancel(ctx_);
    Spawn(sctx, heartbeats(sctx, session_, lost));
    // The event stream, opened again whenever it breaks, until the session is lost.
    while (!sctx.Done()) {
      auto stream = co_await api_->Events(sctx, "/v1/" + o_.realmID + "/events", session_);
      if (!stream) {
        if (sctx.Done()) break;
        (void)co_await Sleep(sctx, 1s);
        continue;
      }
      // Closes the stream when the session ends, so that a pending Next does not hold up the loop.
      auto reg = sctx.AfterFunc([s = *stream] { s->Close(); });
      for (;;) {
        auto ev = co_await (*stream)->Next();
        if (!ev) break;
        // Spawned on ctx_ rather than sctx, so losing the session does not cut an attempt already
        // begun, and in a task of its own so that further events are read meanwhile.
        if (ev->kind == "punch") Spawn(ctx_, punch(session_, ev->data));
      }
      if (!sctx.Done()) (void)co_await Sleep(sctx, 1s);
    }
    lost();
    // After a Close, session_ has already been dealt with there. Otherwise it is emptied before
    // the next registration.
    if (!ctx_.Done()) session_.clear();
  }
}

awaitable<void> Agent::heartbeats(Context ctx, std::string session, CancelFunc lost) {
  auto self = shared_from_this();
  while (!ctx.Done()) {
    // Sleeps first, as the registration has just delivered the addresses. Discovery adds to the
    // period: 20 s plus two silent STUN servers at 3 s each makes about 26 s between heartbeats.
    if (!co_await Sleep(ctx, o_.heartbeatInterval)) co_return;
    std::optional<std::string> body;
    auto fresh = co_await Discover(ctx, conn_, stun_);
    // If discovery fails, the heartbeat still goes out, without a body.
    if (fresh) body = AddressesBody(*fresh);
    auto r = co_await api_->Do(ctx, "POST", "/v1/" + o_.realmID + "/heartbeat", session, body);
    // Other statuses and transport errors are left to the next heartbeat.
    if (r && r->status == 401) {
      // The rendezvous server forgot the session (expired or restarted): register again.
      log::Warnln("[Hysteria2] realm %s: session lost, registering again", o_.realmID);
      lost();
      co_return;
    }
  }
}

awaitable<void> Agent::punch(std::string session, std::string data) {
  auto self = shared_from_this();
  auto v = json::parse(data, nullptr, false);
  if (!v.is_object() || !v.contains("nonce") || !v.contains("obfs") || !v["nonce"].is_string() ||
      !v["obfs"].is_string()) {
    co_return;
  }
  auto nonce = FromHex<16>(v["nonce"].get<std::string>());
  auto key = FromHex<32>(v["obfs"].get<std::string>());
  auto clients = v.contains("addresses") ? ParseAddresses(v["addresses"]) : std::vector<AddrPort>{};
  // Returns before Expect, so a malformed event leaves no attempt behind.
  if (!nonce || !key || clients.empty()) co_return;
  // Done before the slow discovery and answer, so punches from the client that arrive meanwhile
  // are kept from the QUIC reader.
  conn_->Expect(*key, *nonce);
  // One 30 s budget for discovery, the answer, the bursts and the 20 s linger; Close cuts it
  // short.
  auto [ctx, cancel] = WithTimeout(ctx_, 30s);
  auto fresh = co_await Discover(ctx, conn_, stun_);
  std::vector<std::string> addrs = fresh ? *fresh : std::vector<std::string>{};
  auto r = co_await api_->Do(ctx, "POST", "/v1/" + o_.realmID + "/connects/" + HexText(*nonce), session,
                             AddressesBody(addrs));
  // A failed answer is logged but does not stop the punching: the client's addresses are already
  // known.
  if (!r || r->status != 204) {
    log::Debugln("[Hysteria2] realm %s: connect response: %s", o_.realmID,
                 r ? Sprintf("%d %s", r->status, ErrorText(*r)) : r.error().Message());
  }
  punches_++;
  co_await conn_->Punch(ctx, *key, *nonce, clients, kPunchRounds, kPunchInterval);
  // Late punches of this client still find the attempt and are dropped.
  (void)co_await Sleep(ctx, 20s);
  cancel();
  // Reached even when the sleep is cut short, so attempts do not pile up in conn_.
  conn_->Forget(*nonce);
}

}  // namespace engine::transport::hysteria2::realm
