// DNS over HTTPS on HTTP/3 and the HTTP/3 client against the quic-go harness in its DoH3 mode
// (quicpeer -doh3): its TCP port answers bytes that are no TLS, so the TLS probe fails and
// HTTP/3 is used; 0-RTT on a second connection, and refused by a restarted peer (new ticket
// keys) with the QUIC settings reset; a connection the server closed; a closed transport.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/interop/udp_peer_test.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/quic_settings.h"
#include "core/engine/dns/tls.h"
#include "core/engine/log/log.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/transport/http3/client.h"

namespace engine::dns {
namespace doh3_test {

using namespace std::chrono_literals;
using component::quic::udppeer::GoPeer;
namespace http3 = transport::http3;
namespace quic = component::quic;

std::string ReadLog(const GoPeer& p) {
  std::ifstream f(p.dir.path() + "/peer.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

const std::string kResetKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

struct Fixture {
  GoPeer peer;
  ClientPtr client;
  bool Start(std::map<std::string, std::string> params, bool prefer_h3 = false) {
    if (!peer.Start({"-doh3", "-reset-key", kResetKey})) return false;
    params["skip-cert-verify"] = "true";
    client = transform({NameServer{"https", URL(), nullptr, "", params, prefer_h3}}, nullptr)[0];
    // Parallel test runs can hold a handshake past QUIC's usual 5 s.
    if (auto* s = DoHQUICSettingsForTesting(client)) s->SetHandshakeTimeout(60s);
    return true;
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(peer.port) + "/dns-query"; }
};

awaitable<Result<Msg>> Ask(const ClientPtr& c, const std::string& name, uint16_t id) {
  Msg q = Msg::Query(name, msg::TypeA);
  q.id = id;
  co_return co_await c->ExchangeContext(WithTimeout(Context(), 60s).first, q);
}

void ExpectA(const Result<Msg>& r, uint16_t id, const std::string& addr, const GoPeer& p) {
  ASSERT_TRUE(r) << r.error().Message() << "\n" << ReadLog(p);
  EXPECT_EQ(r->id, id);
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(msg::RRAddress(r->answer[0]).String(), addr);
}

std::vector<std::string> DebugLines(const log::Subscription& sub) {
  std::vector<std::string> out;
  while (auto e = sub->TryReceive()) out.push_back(e->Payload);
  return out;
}

bool AnyHas(const std::vector<std::string>& lines, const std::string& what) {
  for (const auto& l : lines)
    if (l.find(what) != std::string::npos) return true;
  return false;
}

// A broken TLS service on TCP: the TLS probe's failure (whichever report comes first) leads
// to HTTP/3; the server sees id 0, the caller gets its id back.
TEST(DoH3, BrokenTLSOnTCPUsesHTTP3) {
  Fixture f;
  ASSERT_TRUE(f.Start({}, true)) << f.peer.why;
  auto logs = *log::Subscribe();
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto r = co_await Ask(f.client, "a.test.", 0x4242);
    ExpectA(r, 0x4242, "192.0.2.1", f.peer);
    auto nx = co_await Ask(f.client, "nx.test.", 7);
    EXPECT_TRUE(nx && nx->rcode == msg::RcodeNameError);
  }));
  EXPECT_TRUE(DoHUsesHTTP3ForTesting(f.client));
  auto lines = DebugLines(logs);
  log::UnSubscribe(logs);
  EXPECT_TRUE(AnyHas(lines, "using HTTP/3 for this upstream: QUIC was faster"));
  EXPECT_FALSE(AnyHas(lines, "using HTTP/2 for this upstream"));
  // Either the QUIC report came first, or the failed TLS one did and was logged.
  EXPECT_TRUE(AnyHas(lines, "elapsed on establishing a QUIC connection") || AnyHas(lines, "probing TLS: opening TLS connection"));
  const std::string log = ReadLog(f.peer);
  EXPECT_EQ(Count(log, "doh3: query id=0 "), 2u) << log;
}

// A second connection (after a reset) sends its GET in 0-RTT with the first one's ticket.
TEST(DoH3, SecondConnectionSendsItsGetInZeroRTT) {
  Fixture f;
  ASSERT_TRUE(f.Start({{"h3", "true"}})) << f.peer.why;
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    ExpectA(co_await Ask(f.client, "a.test.", 1), 1, "192.0.2.1", f.peer);
    // The ticket comes after the handshake, in no fixed order with the answer.
    for (int i = 0; i < 6000 && !DoHHasTicketForTesting(f.client); i++) co_await SleepFor(10ms);
    EXPECT_TRUE(DoHHasTicketForTesting(f.client));
    f.client->ResetConnection();
    ExpectA(co_await Ask(f.client, "b.test.", 2), 2, "192.0.2.2", f.peer);
  }));
  const std::string log = ReadLog(f.peer);
  EXPECT_EQ(Count(log, "0rtt=false"), 1u) << log;
  EXPECT_EQ(Count(log, "0rtt=true"), 1u) << log;
}

// The peer restarts with new ticket keys: the cached connection is reset (stateless reset),
// the next one's 0-RTT is refused, the QUIC settings get a new token store, and the retry
// succeeds.
TEST(DoH3, RefusedZeroRTTResetsTheQUICSettingsAndTheRetrySucceeds) {
  Fixture f;
  ASSERT_TRUE(f.Start({{"h3", "true"}})) << f.peer.why;
  auto* settings = DoHQUICSettingsForTesting(f.client);
  ASSERT_TRUE(settings);
  const auto store_before = settings->Get().token_store;
  auto logs = *log::Subscribe();
  EXPECT_TRUE(RunFor(180s, [&]() -> awaitable<void> {
    ExpectA(co_await Ask(f.client, "a.test.", 1), 1, "192.0.2.1", f.peer);
    f.peer.Stop();
    EXPECT_TRUE(f.peer.Start({"-doh3", "-reset-key", kResetKey})) << f.peer.why;
    ExpectA(co_await Ask(f.client, "b.test.", 2), 2, "192.0.2.2", f.peer);
  }));
  auto lines = DebugLines(logs);
  log::UnSubscribe(logs);
  EXPECT_TRUE(AnyHas(lines, "re-creating the http client due to")) << ::testing::PrintToString(lines);
  // One refusal: the refused ticket is not offered again.
  size_t refused = 0;
  for (const auto& l : lines) refused += l.starts_with("re-creating the http client due to") && l.find("0-RTT rejected") != std::string::npos;
  EXPECT_EQ(refused, 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(settings->Get().token_store, store_before);
  EXPECT_EQ(settings->Get().keep_alive_period, QUICSettings::kKeepAlive);
}

// The HTTP/3 transport on its own: a request to a server that has closed the connection is
// first tried on open connections only, then on a new one; after Close requests fail at once.
struct TransportFixture {
  GoPeer peer;
  http3::TransportPtr transport;
  int dials = 0;
  bool Start() {
    if (!peer.Start({"-doh3", "-close-idle", "300ms"})) return false;
    auto std_cfg = component::tls::stdtls::Config{};
    std_cfg.insecure_skip_verify = true;
    auto u = component::tls::UConfig(std_cfg);
    u->server_name = "localhost";
    quic::Config qc;
    qc.handshake_idle_timeout = 60s;
    transport = std::make_shared<http3::Transport>(http3::Transport::Options{
        .dial = [this](Context ctx, std::string addr, std::shared_ptr<const component::tls::utls::Config> tls,
                       quic::Config cfg) -> awaitable<Result<quic::ConnectionPtr>> {
          dials++;
          auto pc = ListenUDP(*AddrPort::Parse("127.0.0.1:0"));
          if (!pc) co_return pc.error();
          co_return co_await quic::Dial(ctx, *pc, *NetAddr::Parse("udp", addr), tls, cfg, std::nullopt, true);
        },
        .tls = u,
        .quic = qc});
    return true;
  }
  http3::Request Get(std::string name) {
    // a.test. A, id 0x0102, as the harness reads it (base64url of the packed query).
    Msg q = Msg::Query(name, msg::TypeA);
    q.id = 0x0102;
    return {.authority = "127.0.0.1:" + std::to_string(peer.port),
            .path = "/dns-query?dns=" + common::encoding::base64::RawURLEncoding.EncodeToString(*msg::Pack(q)),
            .headers = {{"Accept", "application/dns-message"}}};
  }
};

awaitable<std::string> Fetch(http3::Transport& t, http3::Request req, bool only_open) {
  auto st = co_await t.RoundTrip(WithTimeout(Context(), 60s).first, std::move(req), only_open);
  if (!st) co_return "!" + st.error().Message();
  if (auto h = co_await (*st)->WaitHeaders(); !h) co_return "!" + h.error().Message();
  auto body = co_await (*st)->ReadBody({}, 65535);
  if (!body) co_return "!" + body.error().Message();
  std::string ct;
  for (const auto& h : (*st)->Headers())
    if (h.name == "content-type") ct = h.value;
  auto m = msg::Unpack(*body);
  co_return std::to_string((*st)->Status()) + " " + ct + " " +
      (m && !m->answer.empty() ? msg::RRAddress(m->answer[0]).String() : std::string("-"));
}

TEST(Http3Transport, ServerClosedConnectionThenNewOneAndClose) {
  TransportFixture f;
  ASSERT_TRUE(f.Start()) << f.peer.why;
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await Fetch(*f.transport, f.Get("a.test."), true), "!" + http3::ErrNoCachedConn.Message());
    // The first request dials; the server closes the connection once it has been idle for
    // 300 ms after the answer.
    auto st = co_await f.transport->RoundTrip(WithTimeout(Context(), 60s).first, f.Get("a.test."), false);
    if (!st) {
      ADD_FAILURE() << st.error().Message();
      co_return;
    }
    EXPECT_EQ(f.dials, 1);
    auto conn = (*st)->Connection()->QuicConn();
    auto body = co_await (*st)->ReadBody({}, 65535);
    EXPECT_TRUE(body && (*st)->Status() == 200);
    st->reset();
    co_await conn->Done();
    EXPECT_EQ(co_await Fetch(*f.transport, f.Get("a.test."), true), "!" + http3::ErrNoCachedConn.Message());
    EXPECT_EQ(co_await Fetch(*f.transport, f.Get("b.test."), false), "200 application/dns-message 192.0.2.2");
    EXPECT_EQ(f.dials, 2);
    EXPECT_TRUE(f.transport->Close());
    EXPECT_EQ(co_await Fetch(*f.transport, f.Get("a.test."), false), "!use of closed network connection");
    EXPECT_EQ(f.dials, 2);
  }));
  EXPECT_GE(Count(ReadLog(f.peer), "doh3: idle close"), 1u) << ReadLog(f.peer);
}

}  // namespace doh3_test
}  // namespace engine::dns
