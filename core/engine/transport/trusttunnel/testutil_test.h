/*
 * Support for tests that run a client against a real Service on loopback. ServerFixture starts the
 * service in its constructor and closes it in its destructor, so a test just keeps it in scope;
 * its EchoHandler sends back what arrives and records the metadata. OptionsFor builds matching
 * client options around a TestDialer that opens real sockets and counts them. MemBody and
 * RecordingWriter replace the two tunnel bodies with memory, for tests without a network.
 */
#pragma once
// What the TrustTunnel tests share: a dialer over the runtime's TCP, a TLS server on
// loopback running a Service with an echoing handler, and in-memory bodies.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/listener.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/trusttunnel/client.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/transport/trusttunnel/service.h"
#include "tests/interop/dialer/pki.h"

// A fatal check inside a coroutine (the gtest ASSERTs return from a plain function).
#define TT_CO_ASSERT(cond)                     \
  do {                                         \
    if (!(cond)) {                             \
      ADD_FAILURE() << "check failed: " #cond; \
      co_return;                               \
    }                                          \
  } while (0)

namespace engine::transport::trusttunnel::testing {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Copies without a terminator. A literal ends at its first zero byte, because string_view measures
// it that way.
inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Dials TCP to an IP literal; counts the dials.
class TestDialer final : public constant::Dialer {
 public:
  awaitable<Result<engine::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    (void)network;
    // Counted before the address is looked at, so refused and failed dials count too.
    dials++;
    auto a = NetAddr::Parse("tcp", address);
    if (!a || !a->IsIP()) co_return Errorf("test dialer: %s is no IP address", address);
    auto c = co_await DialTCP(ctx, a->AddrPortValue());
    if (!c) co_return c.error();
    co_return engine::ConnPtr(*c);
  }
  awaitable<Result<engine::PacketConnPtr>> ListenPacket(Context, std::string, std::string, AddrPort) override {
    packets++;
    // The arguments are ignored: the socket is bound to IPv4 loopback, and port 0 lets the system
    // choose a free one.
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!u) co_return u.error();
    co_return engine::PacketConnPtr(*u);
  }
  int dials = 0, packets = 0;
};

// Echoes every stream and every datagram (back from the address it was sent to).
class EchoHandler final : public Handler {
 public:
  awaitable<Result<void>> NewConnection(Context, engine::ConnPtr conn, Metadata m) override {
    seen.push_back(m);
    // Echoing goes on in its own task while NewConnection returns at once, which makes the Service
    // wait for the stream to close rather than for the handler to return.
    Spawn([](engine::ConnPtr c) -> awaitable<void> {
      std::vector<uint8_t> buf(32 * 1024);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        auto wr = co_await c->Write(std::span<const uint8_t>(buf.data(), *n));
        if (!wr) break;
      }
      (void)c->Close();
    }(conn));
    co_return Ok();
  }
  awaitable<Result<void>> NewPacketConnection(Context, engine::PacketConnPtr pc, Metadata m) override {
    seen.push_back(m);
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<uint8_t> buf(65535);
    // Echoes inside the call, unlike the stream case: the Service closes the packet connection
    // once this returns.
    for (;;) {
      auto d = co_await pc->ReadFrom(buf);
      if (!d) break;
      if (!co_await pc->WriteTo(std::span<const uint8_t>(buf.data(), d->n), d->addr)) break;
    }
    (void)pc->Close();
    co_return Ok();
  }
  // One entry per connection in order of arrival, added before any echoing.
  std::vector<Metadata> seen;
};

inline const zup::interop::dialer::TestCert& ServerCert() {
  // Made on first use and kept for the whole process, so all fixtures share one certificate.
  static const auto cert = [] {
    zup::interop::dialer::LeafSpec spec;
    spec.common_name = "trusttunnel.test";
    spec.dns = {"trusttunnel.test", "127.0.0.1"};
    return zup::interop::dialer::MakeCert(spec, nullptr);
  }();
  return cert;
}

inline std::shared_ptr<component::tls::stdtls::Config> ServerTLSConfig(std::vector<std::string> alpn = {"h2",
                                                                                                        "http/1.1"}) {
  auto cfg = std::make_shared<component::tls::stdtls::Config>();
  const auto& c = ServerCert();
  auto kp = component::tls::stdtls::X509KeyPair(c.cert_pem, c.key_pem);
  // Records a failure without stopping, so the configuration may come back with no certificate.
  EXPECT_TRUE(kp);
  if (kp) cfg->certificates.push_back(*kp);
  cfg->next_protos = std::move(alpn);
  return cfg;
}

// A Service on a loopback TLS listener, and with quic on HTTP/3 on a UDP socket of the same
// port number.
struct ServerFixture {
  explicit ServerFixture(std::map<std::string, std::string> users = {{"user", "pass"}}, bool tls = true,
                         bool quic = false) {
    handler = std::make_shared<EchoHandler>();
    service = std::make_shared<Service>(Context(), std::move(users), handler);
    // The system picks a free TCP port, but the same number may be taken for UDP. If TCP gets
    // 40000 and UDP 40000 is busy, the next round asks for a new pair, up to 20 times. Without
    // quic the first round settles it.
    for (int attempt = 0; attempt < 20; attempt++) {
      auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      EXPECT_TRUE(l);
      if (!l) return;
      PacketConnPtr udp;
      if (quic) {
        auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), (*l)->Addr().Port()));
        if (!u) continue;  // that port number is taken for UDP: another pair
        udp = *u;
      }
      // Read before the listener is moved from below. It stays 0 when the constructor gives up.
      port = (*l)->Addr().Port();
      auto listener = common::net::NewTCPListener(std::move(*l));
      auto quicTLS = quic ? component::tls::utls::testing::ServerConfigFor(ServerCert(), {"h3"}) : nullptr;
      EXPECT_TRUE(service->Start(listener, udp, tls ? ServerTLSConfig() : nullptr, quicTLS));
      return;
    }
    ADD_FAILURE() << "no TCP and UDP port pair";
  }
  ~ServerFixture() { (void)service->Close(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<EchoHandler> handler;
  ServicePtr service;
  uint16_t port = 0;
};

inline ClientOptions OptionsFor(const std::string& server, std::string user = "user", std::string pass = "pass") {
  ClientOptions o;
  o.Dialer = std::make_shared<TestDialer>();
  o.Server = server;
  o.Username = std::move(user);
  o.Password = std::move(pass);
  o.TLSConfig = std::make_shared<vmess::TLSConfig>();
  o.TLSConfig->Host = "trusttunnel.test";
  // The certificate is generated for the test and no trust store knows it, so verification is
  // turned off.
  o.TLSConfig->SkipCertVerify = true;
  return o;
}

// A body that hands out the given bytes in chunks of at most `chunk`.
class MemBody final : public BodyReader {
 public:
  explicit MemBody(Bytes b, size_t chunk = 1 << 20) : b_(std::move(b)), chunk_(chunk) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> out) override {
    // Closing wins over the end of the data: a closed body reports ErrClosedPipe even when
    // everything was read.
    if (closed_) co_return ErrClosedPipe;
    if (off_ == b_.size()) co_return ErrEOF;
    // Ten bytes with a chunk of 4 arrive as 4, 4 and 2, then EOF, however large the caller's
    // buffer. Small chunks show whether a reader copes with split input.
    size_t n = std::min({out.size(), b_.size() - off_, chunk_});
    std::copy_n(b_.begin() + long(off_), n, out.begin());
    off_ += n;
    co_return n;
  }
  void Close() override { closed_ = true; }
  size_t Left() const { return b_.size() - off_; }
  bool closed_ = false;

 private:
  Bytes b_;
  size_t off_ = 0;
  size_t chunk_;
};

// Keeps every write apart.
class RecordingWriter final : public BodyWriter {
 public:
  awaitable<Result<void>> Write(std::span<const uint8_t> b) override {
    // Can be switched between writes; a refused write leaves no record.
    if (fail) co_return NewError("write refused");
    writes.emplace_back(b.begin(), b.end());
    co_return Ok();
  }
  // Joins the writes in order, for tests that care about the bytes and not about where each write
  // ended.
  Bytes All() const {
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  std::vector<Bytes> writes;
  bool fail = false;
};

}  // namespace engine::transport::trusttunnel::testing
