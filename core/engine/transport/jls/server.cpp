// The JLS server: the client's proof is checked on its first hello before anything is
// written; a proven client gets the handshake of the engine's own TLS 1.3 server with a
// ServerHello random sealed for its user, anyone else is relayed to the real site with the
// bytes it sent first.

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/transport/jls/internal.h"

namespace engine::transport::jls {

using namespace internal;
namespace ca = component::ca;

// Returned once a relay has run to its end without error, so the caller of Server gets no
// connection to serve although the client was looked after.
const Error errJLSRelayed = NewError("jls: connection relayed to fallback");

namespace internal {

namespace {
constexpr uint8_t kHandshakeRecord = 22;
// A ClientHello larger than this is no browser's (post-quantum hellos are about 2 KiB).
constexpr size_t kMaxHello = 1 << 16;
// The largest record body TLS 1.3 allows: 16384 bytes of plaintext plus 256 for encryption
// overhead.
constexpr size_t kMaxRecord = 16384 + 256;
}  // namespace

awaitable<Result<size_t>> handshakeRecorderConn::Read(std::span<uint8_t> b) {
  auto r = co_await c_->Read(b);
  // Only the *r bytes really received are kept, in arrival order and with their record headers,
  // because a fallback has to replay the exact stream.
  if (r && recording_) buffer_.insert(buffer_.end(), b.begin(), b.begin() + *r);
  co_return r;
}

awaitable<Result<size_t>> handshakeRecorderConn::Write(std::span<const uint8_t> b) {
  // The flag is set before the write is tried, so a write that fails halfway still counts as
  // having answered the client.
  if (recording_ && !b.empty()) wrote_ = true;
  co_return co_await c_->Write(b);
}

// Strips the record headers and joins the record bodies until one whole handshake message is
// there, its 4-byte header included. The target starts at 4 bytes and grows once the length is
// known: a message starting 01 00 02 00 gives want = 4 + 512 = 516.
awaitable<Result<Bytes>> readClientHello(Conn& c) {
  Bytes msg;
  size_t want = 4;
  while (msg.size() < want) {
    uint8_t h[5];
    if (auto r = co_await ReadFull(c, h); !r) co_return r.error();
    const size_t len = size_t(h[3]) << 8 | h[4];
    // An empty record is refused because it would let the loop run on without the message ever
    // growing.
    if (h[0] != kHandshakeRecord || len == 0 || len > kMaxRecord) co_return NewError("jls: not a TLS ClientHello");
    const size_t at = msg.size();
    msg.resize(at + len);
    if (auto r = co_await ReadFull(c, std::span(msg).subspan(at)); !r) {
      // The record header promised len more bytes, so a clean end of stream here is a truncation
      // and is reported as one.
      co_return Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
    }
    // The message header may itself be split over several records, so type and length are read
    // only once 4 bytes have been joined.
    if (msg.size() >= 4) {
      if (msg[0] != 1) co_return NewError("jls: not a TLS ClientHello");
      want = 4 + (size_t(msg[1]) << 16 | size_t(msg[2]) << 8 | msg[3]);
      if (want > kMaxHello) co_return NewError("jls: ClientHello too large");
    }
  }
  // Nothing may follow the hello in its records before the server has answered.
  if (msg.size() != want) co_return NewError("jls: unexpected data after the ClientHello");
  co_return msg;
}

// About 10 ms worth of bytes: rate / 8 / 100. At 8,000,000 bit/s that is 10000 bytes. The lower
// bound of 1 keeps transfers moving at rates under 800 bit/s, where the division gives 0.
size_t burstFor(uint64_t rateBps) { return size_t(std::clamp<uint64_t>(rateBps / 800, 1, 65536)); }

// Books n bytes on a timeline and returns how long the caller must wait for its turn. At 8,000,000
// bit/s, 10000 bytes cost 10 ms: a first call at 0 ms returns 0, and a second one at 2 ms returns
// 8 ms and moves next_ to 20 ms. rateBps_ must not be zero.
Duration bitRateLimiter::reserve(size_t n) {
  std::lock_guard lk(mu_);
  const SteadyTime now = now_ ? now_() : SteadyClock::now();
  // Multiplying before dividing keeps the precision; with n capped at a burst of 65536 the product
  // stays far below the 64-bit limit.
  const auto cost = std::chrono::nanoseconds(uint64_t(n) * 8 * 1'000'000'000ull / rateBps_);
  // Starting no earlier than now means idle time earns no credit for a later burst.
  const SteadyTime start = next_ > now ? next_ : now;
  next_ = start + std::chrono::duration_cast<SteadyClock::duration>(cost);
  return start - now;
}

// Each direction has its own limiter, so reading and writing can both run at the full rate. The
// sleep and the clock can be replaced; without a sleep function the ordinary Sleep is used.
rateLimitedConn::rateLimitedConn(ConnPtr inner, uint64_t rateBps, bitRateLimiter::NowFunc now, SleepFunc sleep)
    : ForwardingConn(std::move(inner)),
      readLimiter_(rateBps, now),
      writeLimiter_(rateBps, now),
      burst_(burstFor(rateBps)),
      sleep_(sleep ? std::move(sleep) : SleepFunc([](Context ctx, Duration d) { return Sleep(std::move(ctx), d); })) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

awaitable<Result<void>> rateLimitedConn::wait(bitRateLimiter& l, size_t n) {
  const Duration d = l.reserve(n);
  if (d <= Duration::zero()) co_return Ok();
  co_return co_await sleep_(ctx_, d);
}

awaitable<Result<size_t>> rateLimitedConn::Read(std::span<uint8_t> b) {
  // The read comes before the wait because its size is known only afterwards; capping it at one
  // burst keeps each pause short.
  auto r = co_await c_->Read(b.first(std::min(b.size(), burst_)));
  if (!r) co_return r;
  if (*r > 0) {
    if (auto w = co_await wait(readLimiter_, *r); !w) co_return w.error();
  }
  co_return r;
}

// Sends in pieces of at most one burst and waits before each: 25000 bytes with a burst of 10000 go
// out as 10000, 10000 and 5000. An error midway is returned without the count of bytes already
// sent.
awaitable<Result<size_t>> rateLimitedConn::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    const size_t n = std::min(b.size() - done, burst_);
    if (auto w = co_await wait(writeLimiter_, n); !w) co_return w.error();
    auto r = co_await c_->Write(b.subspan(done, n));
    if (!r) co_return r.error();
    if (*r < n) co_return ErrShortWrite;
    done += n;
  }
  co_return done;
}

Result<void> rateLimitedConn::Close() {
  // Cancelled first, so that a Read or Write pausing in wait can end early instead of sitting out
  // its delay.
  cancel_();
  return c_->Close();
}

Result<void> rateLimitedConn::CloseWrite() {
  // When the inner connection cannot close just its write side, the whole connection is closed, so
  // the peer still sees an end.
  if (auto r = c_->CloseWrite(); r) return r;
  return Close();
}

ConnPtr newRateLimitedConn(ConnPtr conn, uint64_t rateBps) {
  // Zero means no limit; returning the connection unwrapped also keeps a zero rate away from the
  // division in reserve.
  if (rateBps == 0) return conn;
  return std::make_shared<rateLimitedConn>(std::move(conn), rateBps);
}

namespace {

// Takes the bare client connection plus the bytes already read from it, and puts those bytes in
// front so that the destination sees the stream from its start. The limit sits on the destination
// side and so covers both directions of the relay.
awaitable<Result<ConnPtr>> relayFallback(Context ctx, ConnPtr client, Bytes recorded, ServerConfigPtr cfg) {
  auto d = co_await cfg->DialContext(ctx, "tcp", cfg->Dest);
  if (!d) co_return d.error();
  ConnPtr dest = newRateLimitedConn(*d, cfg->RateLimit);
  ConnPtr in = recorded.empty() ? client : common::net::PrependData(client, recorded);
  auto r = co_await common::net::RelayContext(ctx, in, dest);
  if (!r) co_return r.error();
  co_return errJLSRelayed;
}

}  // namespace
}  // namespace internal

Result<std::shared_ptr<TLSServerConfig>> NewTLSServerConfig(std::string serverName, std::vector<User> users,
                                                            std::optional<std::vector<std::string>> alpn) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  if (!pair) return Errorf("jls: generate TLS certificate: %w", pair.error());
  auto kp = component::tls::stdtls::X509KeyPair(pair->cert_pem, pair->key_pem);
  if (!kp) return Errorf("jls: parse TLS certificate: %w", kp.error());

  auto tls = std::make_shared<component::tls::utls::ServerConfig>();
  // Only an absent list selects the default; a list that is given but empty stays empty.
  tls->next_protos = alpn ? *alpn : kDefaultALPN;
  tls->groups = {component::tls::utls::X25519MLKEM768, component::tls::utls::X25519, component::tls::utls::CurveP256};
  tls->time = [] { return ntp::Now(); };
  tls->no_hello_retry = true;
  component::tls::utls::ServerCertificate cert;
  cert.chain = {kp->Leaf().Raw()};
  EVP_PKEY* k = kp->key.get();
  // kp goes on owning its reference, and the shared_ptr below releases one of its own with
  // EVP_PKEY_free. Without the extra reference the key would be freed twice.
  EVP_PKEY_up_ref(k);
  cert.key = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  // The certificate is captured by value, so it outlives this function, and every hello gets the
  // same one.
  tls->get_certificate = [cert](const component::tls::utls::ParsedClientHello&) -> Result<component::tls::utls::ServerCertificate> {
    return cert;
  };

  auto t = std::make_shared<TLSServerConfig>();
  t->tls = std::move(tls);
  t->users = std::move(users);
  t->serverName = std::move(serverName);
  t->certificatePEM = pair->cert_pem;
  t->keyPEM = pair->key_pem;
  return t;
}

// All arguments are checked before the key pair is generated, so a bad configuration fails early.
Result<ServerConfigPtr> NewServerConfig(std::string serverName, std::string dest, std::vector<User> users,
                                        uint64_t rateLimit, DialFunc dial,
                                        std::optional<std::vector<std::string>> alpn) {
  if (dest.empty()) return NewError("jls: dest is required");
  auto hp = SplitHostPort(dest);
  if (!hp) return Errorf("jls: invalid dest address: %w", hp.error());
  if (users.empty()) return NewError("jls: at least one user is required");
  for (const auto& u : users) {
    if (u.Username.empty()) return NewError("jls: username is required");
    if (u.Password.empty()) return NewError("jls: password is required");
  }
  if (!dial) return NewError("jls: dial context is required");
  // An empty server name falls back to the host of dest: "example.com:443" gives "example.com".
  auto t = NewTLSServerConfig(serverName.empty() ? hp->first : std::move(serverName), std::move(users), std::move(alpn));
  if (!t) return t.error();
  auto c = std::make_shared<ServerConfig>();
  c->TLSConfig = std::move(*t);
  c->Dest = std::move(dest);
  c->RateLimit = rateLimit;
  c->DialContext = std::move(dial);
  return ServerConfigPtr(std::move(c));
}

// Ends in one of three ways: an authenticated connection, errJLSRelayed after a finished relay, or
// another error. A relay is possible only while nothing has been written to the client.
awaitable<Result<ConnPtr>> Server(Context ctx, ConnPtr conn, ServerConfigPtr cfg) {
  if (!cfg || !cfg->TLSConfig || !cfg->TLSConfig->tls) co_return NewError("jls: nil server config");
  auto rec = std::make_shared<handshakeRecorderConn>(conn);
  // The proof is in the first hello: a client without it has been told nothing yet and goes
  // to the real site as it came.
  auto hello = co_await readClientHello(*rec);
  // A hello that could not be read or parsed becomes a failed user, so it takes the same relay
  // path as a well-formed hello without proof.
  Result<size_t> user = hello ? checkClientHello(*hello, cfg->TLSConfig->users) : Result<size_t>(hello.error());
  if (!user) {
    rec->stopRecording();
    co_return co_await relayFallback(ctx, conn, rec->takeBuffer(), cfg);
  }
  const User u = cfg->TLSConfig->users[*user];
  // Each connection works on its own copy, because server_random is bound to this user and the
  // shared configuration serves other connections too.
  auto tls = std::make_shared<component::tls::utls::ServerConfig>(*cfg->TLSConfig->tls);
  // Called with the ServerHello bytes, from which the authenticated data is derived; the result is
  // a 32-byte random built from the user's credentials and a fresh 16-byte seed.
  tls->server_random = [u](const component::tls::utls::ParsedClientHello&,
                           std::span<const uint8_t> serverHello) -> Result<std::array<uint8_t, 32>> {
    auto ad = jlsServerHelloAuthData(serverHello);
    if (!ad) return ad.error();
    std::array<uint8_t, 16> seed;
    if (auto r = SystemRandom(seed); !r) return r.error();
    return jlsBuildFakeRandom(u.Username, u.Password, seed, SystemRandom, *ad);
  };
  auto sc = component::tls::utls::NewServerConn(rec, std::move(tls));
  // The hello is handed over already parsed out of its records, since its bytes are no longer
  // waiting on the connection.
  auto h = co_await sc->Handshake(ctx, *hello);
  rec->stopRecording();
  if (!h) {
    // Once the handshake has tried to write, the real site's answer can no longer follow cleanly,
    // so the error is returned instead of relaying.
    if (rec->wrote()) co_return h.error();
    co_return co_await relayFallback(ctx, conn, rec->takeBuffer(), cfg);
  }
  (void)rec->takeBuffer();
  co_return ConnPtr(std::make_shared<authenticatedConn>(sc, u.Username));
}

// Looks through wrapping connections for the authenticated one; a connection without one, or with
// an empty user name, gives nullopt.
std::optional<std::string> UserFromConn(const ConnPtr& conn) {
  auto a = common::net::FindUpstream<authenticatedConn>(conn);
  if (!a || a->user().empty()) return std::nullopt;
  return a->user();
}

}  // namespace engine::transport::jls
