// The control path against Debian's openvpn as a black-box peer: a point-to-point TLS server
// on the loopback (no tunnel device), with a CA, certificates and static keys made at test
// time. Our client sends the hard reset, learns the server's session, acknowledges and resends
// as a session would, and runs a whole TLS handshake over the control stream, unprotected and
// under tls-auth (SHA1, key direction 1; SHA512), tls-crypt and tls-crypt-v2, over UDP through
// a relay that drops and reorders datagrams, and over TCP. For the unprotected run the relay
// writes what it carried into a capture that tshark's OpenVPN dissector reads back.
// Without openvpn (or tshark, or the openssl command) the test fails.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/openvpn/controlconn.h"
#include "core/engine/transport/openvpn/peer_fixture_test.h"

namespace engine::transport::openvpn {
namespace {

using namespace std::chrono_literals;
namespace itd = zup::interop::dialer;
namespace stdtls = component::tls::stdtls;
using testing::Material;
using testing::ReadFile;
using testing::StaticKeyFile;
using testing::TestMaterial;

// Runs complete TLS handshakes between ControlChannel and a real openvpn process, for each kind of
// control protection over both UDP and TCP. ServerArgs and ClientCryptor turn one Protection into
// matching settings for the two sides. RunCase starts the server and lets RunClient drive the
// client, over UDP through a pair of Forward coroutines that lose and reorder datagrams. RunClient
// leaves its results in an Outcome, which RunCase checks along with the server's log and, for the
// unprotected UDP run, the recorded datagrams as tshark reads them.
enum class Protection { kNone, kAuthSHA1, kAuthSHA512, kCrypt, kCryptV2 };

struct Variant {
  const char* name;
  Protection protection;
};

std::vector<std::string> ServerArgs(const Material& m, Protection p) {
  switch (p) {
    case Protection::kNone: return {};
    // The server takes key direction 0 and ClientCryptor direction 1, so that each side sends with
    // the keys the other receives with. Equal directions would make every packet fail
    // authentication.
    case Protection::kAuthSHA1: return {"--tls-auth", m.dir + "/ta.key", "0", "--auth", "SHA1"};
    case Protection::kAuthSHA512: return {"--tls-auth", m.dir + "/ta.key", "0", "--auth", "SHA512"};
    case Protection::kCrypt: return {"--tls-crypt", m.dir + "/ta.key"};
    case Protection::kCryptV2: return {"--tls-crypt-v2", m.dir + "/v2s.key"};
  }
  return {};
}

Result<ControlCryptorPtr> ClientCryptor(const Material& m, Protection p) {
  const Bytes key = StaticKeyFile(ReadFile(m.dir + "/ta.key"));
  switch (p) {
    // A null cryptor means that control packets travel without protection.
    case Protection::kNone: return ControlCryptorPtr();
    case Protection::kAuthSHA1: {
      auto a = NewTLSAuth(key, "1", "SHA1");
      if (!a) return a.error();
      return ControlCryptorPtr(*a);
    }
    case Protection::kAuthSHA512: {
      auto a = NewTLSAuth(key, "1", "SHA512");
      if (!a) return a.error();
      return ControlCryptorPtr(*a);
    }
    case Protection::kCrypt: {
      auto c = NewTLSCrypt(key, true);
      if (!c) return c.error();
      return ControlCryptorPtr(*c);
    }
    // The client's file holds its own key and the wrapped form of it, which the server opens with
    // v2s.key. So the two sides read different files here, unlike the other protected variants,
    // which share ta.key.
    case Protection::kCryptV2: {
      const std::string file = ReadFile(m.dir + "/v2c.key");
      auto k = DecodeTLSCryptV2ClientKey(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
      if (!k) return k.error();
      auto c = NewTLSCryptV2(k->kc, k->wkc);
      if (!c) return c.error();
      return ControlCryptorPtr(*c);
    }
  }
  return ControlCryptorPtr();
}

// ---- the lossy relay and its capture ----

struct Captured {
  // Chooses which side is source and which is destination when the datagram gets its made-up
  // headers.
  bool to_server;
  Bytes bytes;
};

// Writes the datagrams as IPv4/UDP in a pcap file: the client is 10.0.0.1:40000, the server
// 10.0.0.2:1194 (the port the dissector knows).
void WritePcap(const std::string& path, const std::vector<Captured>& packets) {
  std::ofstream f(path, std::ios::binary);
  // Integers go out in the host's byte order, which the format allows: a reader finds the order
  // from the magic number written first.
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  u32(0xa1b2c3d4);
  u16(2);
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(101);  // raw IP
  uint32_t t = 0;
  for (const auto& p : packets) {
    // 20 bytes of IPv4 header and 8 of UDP come before the payload. A payload of 100 bytes makes
    // 128, stored as 0x00 0x80 in the header's length field.
    const size_t len = 28 + p.bytes.size();
    u32(1700000000);
    // The second is fixed and the microseconds count up, so the packets have distinct, rising
    // times in the order they were recorded.
    u32(t++);
    u32(uint32_t(len));
    u32(uint32_t(len));
    uint8_t h[28] = {0x45, 0, uint8_t(len >> 8), uint8_t(len), 0, 0, 0x40, 0, 64, 17, 0, 0};
    const uint8_t client[4] = {10, 0, 0, 1}, server[4] = {10, 0, 0, 2};
    std::memcpy(h + 12, p.to_server ? client : server, 4);
    std::memcpy(h + 16, p.to_server ? server : client, 4);
    // The IPv4 checksum adds the header's ten 16-bit words while its own field is still zero,
    // folds the carries back in and stores the complement. A sum of 0x12345 folds to 0x2346 and is
    // stored as 0xDC 0xB9. It must come after the addresses are copied in, since they are part of
    // the sum.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += uint32_t(h[i] << 8 | h[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    h[10] = uint8_t(~sum >> 8);
    h[11] = uint8_t(~sum);
    const uint16_t sport = p.to_server ? 40000 : 1194, dport = p.to_server ? 1194 : 40000;
    const size_t ulen = 8 + p.bytes.size();
    // The zero in the last two bytes means that no UDP checksum was computed, which IPv4 permits.
    const uint8_t udp[8] = {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport),
                            uint8_t(ulen >> 8), uint8_t(ulen), 0, 0};
    std::memcpy(h + 20, udp, 8);
    f.write(reinterpret_cast<const char*>(h), 28);
    f.write(reinterpret_cast<const char*>(p.bytes.data()), std::streamsize(p.bytes.size()));
  }
}

// Between our client and openvpn: drops every `drop_every`-th datagram of each direction and
// holds every 7th back until the next one has passed.
struct Relay {
  // The client talks to front and the server to back, so each side sees the relay as its peer.
  UDPConnPtr front, back;
  AddrPort server;
  // Learned from the datagrams the client sends, even one that is then dropped. Until it is set,
  // nothing can be passed back to the client.
  std::optional<NetAddr> client;
  // Holds what was passed on, in the order it was passed on; dropped datagrams are not in it.
  std::vector<Captured> seen;
  int drop_every = 5;
  // Here and in held, index 0 is the direction from the server and index 1 the direction to it.
  int counts[2] = {0, 0};
  std::optional<Bytes> held[2];
  int dropped = 0, reordered = 0;
};

// Carries one direction. With drop_every at 5, datagram 3 is held, 4 passes and 3 follows it, and
// 5 is dropped. Datagram 24 is held, 25 is dropped, and so 24 waits until 26 has passed. A held
// datagram leaves only behind a later one, so the last of a burst relies on further traffic such
// as a resend.
awaitable<void> Forward(std::shared_ptr<Relay> r, bool to_server, Context ctx) {
  Bytes buf(65536);
  // A reference into the relay, which stays valid because the coroutine holds its own share of r.
  auto& from = to_server ? r->front : r->back;
  while (!ctx.Done()) {
    auto d = co_await from->ReadFrom(buf);
    if (!d) co_return;
    if (to_server) r->client = d->addr;
    Bytes pkt(buf.begin(), buf.begin() + long(d->n));
    const int n = ++r->counts[to_server];
    // The drop comes before the hold, so a number that meets both conditions is dropped: 10 leaves
    // a remainder of 3 by 7, but it is a multiple of 5.
    if (n % r->drop_every == 0) {
      ++r->dropped;
      continue;
    }
    std::vector<Bytes> out;
    if (n % 7 == 3 && !r->held[to_server]) {
      r->held[to_server] = std::move(pkt);
      continue;
    }
    out.push_back(std::move(pkt));
    if (r->held[to_server]) {
      // Appended after the newer datagram, which is what swaps the two.
      out.push_back(std::move(*r->held[to_server]));
      r->held[to_server].reset();
      ++r->reordered;
    }
    for (auto& p : out) {
      r->seen.push_back({to_server, p});
      if (to_server) {
        (void)co_await r->back->WriteTo(p, NetAddr("udp", r->server));
      } else if (r->client) {
        (void)co_await r->front->WriteTo(p, *r->client);
      }
    }
  }
}

// ---- the session's helpers: the ACK flusher and the one-second resend ----

awaitable<void> AckFlusher(ControlChannelPtr ch, Context ctx) {
  // Turns each wake of the control channel into a standalone acknowledgement, until the context
  // ends. A failed send is ignored and the loop waits for the next wake.
  while (true) {
    auto woke = co_await ch->WaitAckWake(ctx);
    if (!woke) co_return;
    (void)co_await ch->SendAck(ctx);
  }
}

// Offers the unacknowledged messages for sending once a second. Without it a message dropped by
// the relay would stay lost and the handshake would stall. The cancelled sleep ends the loop.
awaitable<void> Resender(ControlChannelPtr ch, Context ctx) {
  while (true) {
    auto slept = co_await Sleep(ctx, 1s);
    if (!slept) co_return;
    (void)co_await ch->RetransmitPending(ctx);
  }
}

// As tshark prints a session id: the 8 bytes as one unsigned decimal number.
std::string SessionText(const SessionID& s) {
  uint64_t v = 0;
  // The first byte is the most significant: an id of six zero bytes followed by 1 and 2 prints as
  // 258.
  for (uint8_t b : s) v = v << 8 | b;
  return std::to_string(v);
}

// Reads the TLS stream (the server's tickets, then nothing) until it ends.
awaitable<void> DrainTLS(stdtls::TLSConnPtr tls) {
  Bytes buf(4096);
  while (true) {
    auto r = co_await tls->Read(buf);
    if (!r) co_return;
  }
}

// RunClient fills this in. If it gives up early, handshake stays false and error names the step
// that failed.
struct Outcome {
  bool handshake = false;
  bool all_acked = false;
  std::string error;
  uint16_t version = 0;
  SessionID local{}, remote{};
  int dropped = 0, reordered = 0;
  std::vector<Captured> seen;
};

// Builds the client from the bottom up: carrier, mux, control channel, its two helper coroutines,
// the reset exchange, then TLS on top. Each failing step writes its reason to out and returns.
awaitable<void> RunClient(Protection protection, bool tcp, uint16_t port, Outcome* out) {
  const Material& m = TestMaterial();
  auto crypt = ClientCryptor(m, protection);
  if (!crypt) {
    out->error = "cryptor: " + crypt.error().Message();
    co_return;
  }
  auto session = WithCancel(Context());
  const Context sctx = session.first;
  // Cancels the session on each way out, so that the relay, the mux loop and the helpers are told
  // to stop also after an early return.
  struct Stop {
    CancelFunc f;
    ~Stop() { f(); }
  } stop{session.second};

  const AddrPort server(IP::V4(127, 0, 0, 1), port);
  PacketIOPtr carrier;
  std::shared_ptr<Relay> relay;
  if (tcp) {
    auto c = co_await DialTCP(sctx, server);
    if (!c) {
      out->error = "dial: " + c.error().Message();
      co_return;
    }
    carrier = NewStreamPacketIO(*c);
  } else {
    relay = std::make_shared<Relay>();
    relay->server = server;
    auto front = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto back = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    // The client's own socket; it is bound to the relay's front address below and never learns the
    // server's port.
    auto mine = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!front || !back || !mine) {
      out->error = "udp sockets";
      co_return;
    }
    relay->front = *front;
    relay->back = *back;
    Spawn(sctx, Forward(relay, true, sctx));
    Spawn(sctx, Forward(relay, false, sctx));
    // With true, a send that fails for a passing reason is reported as a dropped datagram, which
    // the resend makes good.
    carrier = NewDatagramPacketIO(common::net::NewBindPacketConn(*mine, relay->front->LocalAddr()), true);
  }
  auto mux = std::make_shared<PacketMux>(carrier);
  Spawn(sctx, mux->Run());
  SessionID local;
  // Gives 0x30, 0x41, 0x52 and so on up to 0xA7. The bytes all differ, so a wrong byte order would
  // show when tshark's session id is compared.
  for (size_t i = 0; i < local.size(); ++i) local[i] = uint8_t(0x30 + i * 17);
  auto ch = std::make_shared<ControlChannel>(mux, *crypt, local);
  out->local = local;
  Spawn(sctx, AckFlusher(ch, sctx));
  Spawn(sctx, Resender(ch, sctx));

  // Shorter than the 60 seconds RunCase allows, so that a stalled handshake ends here with a
  // message naming the step and not in the outer time limit. Both are scaled the same way.
  auto limit = WithTimeout(sctx, std::chrono::duration_cast<Duration>(itd::ScaledTimeout(30s)));
  const Context hctx = limit.first;
  if (auto r = co_await ch->SendReset(hctx); !r) {
    out->error = "reset: " + r.error().Message();
    co_return;
  }
  // Anything that arrives before the server's hard reset is read and ignored.
  while (true) {
    auto p = co_await ch->read(hctx, false);
    if (!p) {
      out->error = "waiting for the server's reset: " + p.error().Message();
      co_return;
    }
    if (p->opcode == P_CONTROL_HARD_RESET_SERVER_V2) break;
  }
  // Read only after the reset, which is the packet that tells the channel the server's session id.
  out->remote = ch->RemoteSessionID();

  auto stream = std::make_shared<ControlConn>(ch);
  auto cfg = std::make_shared<stdtls::Config>();
  // The usual chain check is off because the certificate was made for this run. The callback below
  // takes its place and accepts only a leaf equal to the known server certificate.
  cfg->insecure_skip_verify = true;
  const auto server_certs = stdtls::ParsePEMCertificates(m.server_cert_pem);
  cfg->verify_peer_certificate = [server_certs](const std::vector<stdtls::Cert>& chain) -> Result<void> {
    // Both lists are checked for being empty before their first elements are compared.
    if (chain.empty() || server_certs.empty() || !(chain[0] == server_certs[0])) return NewError("not the test server");
    return Ok();
  };
  auto pair = stdtls::X509KeyPair(m.client_cert_pem, m.client_key_pem);
  if (!pair) {
    out->error = "client key pair: " + pair.error().Message();
    co_return;
  }
  // The server asks for a client certificate, and RunCase later looks for its verification in the
  // server's log.
  cfg->certificates.push_back(*pair);
  auto tls = stdtls::Client(stream, cfg);
  if (!tls) {
    out->error = "tls: " + tls.error().Message();
    co_return;
  }
  auto hs = co_await (*tls)->Handshake(hctx);
  if (!hs) {
    out->error = "handshake: " + hs.error().Message();
    co_return;
  }
  out->handshake = true;
  out->version = (*tls)->State().version;
  // Our last flight is in the server's hands once it has acknowledged every message; the
  // acks arrive on the control channel, which the TLS reader keeps reading.
  Spawn(sctx, DrainTLS(*tls));
  while (ch->PendingReliable() > 0 && !hctx.Done()) (void)co_await Sleep(hctx, 10ms);
  // Checked again because the loop above also ends when the time limit passes with messages still
  // unacknowledged.
  out->all_acked = ch->PendingReliable() == 0;
  if (relay) {
    out->dropped = relay->dropped;
    out->reordered = relay->reordered;
    out->seen = relay->seen;
  }
  (void)mux->Close();
}

// One openvpn server for the case, on a free loopback port.
std::unique_ptr<itd::Peer> StartServer(const Material& m, Protection p, bool tcp, uint16_t port,
                                       const std::string& log, std::string* why) {
  // The null device lets the server run without a tunnel interface, and "none" for the DH
  // parameters leaves the key exchange to elliptic curves.
  std::vector<std::string> argv = {"openvpn", "--dev", "null", "--tls-server", "--ca", m.dir + "/ca.crt",
                                   "--cert", m.dir + "/server.crt", "--key", m.dir + "/server.key", "--dh", "none",
                                   "--proto", tcp ? "tcp-server" : "udp4", "--local", "127.0.0.1", "--lport",
                                   std::to_string(port), "--verb", "3", "--log", log};
  for (auto& a : ServerArgs(m, p)) argv.push_back(a);
  // openvpn logs a different line for each transport once its socket is ready. Waiting for it
  // keeps the client from connecting before the port is open.
  const std::string ready = tcp ? "Listening for incoming TCP connection" : "link local (bound)";
  return itd::Peer::Start(
      argv, [log, ready] { return ReadFile(log).find(ready) != std::string::npos; }, ready, "/dev/null", why);
}

class OpenVPNPeer : public ::testing::TestWithParam<Variant> {};

void RunCase(const Variant& v, bool tcp) {
  const Material& m = TestMaterial();
  ASSERT_TRUE(m.why.empty()) << m.why;
  const uint16_t port = itd::FreePort();
  // The variant and the transport are both in the name, so that no two cases share a log. A ready
  // line left by another case would make this server look started.
  const std::string log = itd::TempDir::Lasting().path() + "/openvpn-" + v.name + (tcp ? "-tcp" : "-udp") + ".log";
  std::string why;
  auto server = StartServer(m, v.protection, tcp, port, log, &why);
  ASSERT_TRUE(server) << why;
  Outcome out;
  ASSERT_TRUE(RunFor(std::chrono::duration_cast<Duration>(itd::ScaledTimeout(60s)),
                     [&]() -> awaitable<void> { co_await RunClient(v.protection, tcp, port, &out); }));
  ASSERT_TRUE(out.handshake) << out.error << "\n" << itd::LogTail(log, 4096);
  EXPECT_GE(out.version, stdtls::VersionTLS12);
  EXPECT_TRUE(out.all_acked) << ReadFile(log);
  if (!tcp) {
    // A run in which nothing was lost or swapped would pass without testing the resend or the
    // ordering, so it counts as a failure.
    EXPECT_GT(out.dropped, 0) << "the relay dropped nothing";
    EXPECT_GT(out.reordered, 0) << "the relay reordered nothing";
  }
  // The server checked our certificate over the control channel.
  std::string server_log;
  // The server writes its log in its own process and may lag behind the client: up to 100 reads,
  // 50 ms apart, allow about five seconds.
  for (int i = 0; i < 100; ++i) {
    server_log = ReadFile(log);
    if (server_log.find("VERIFY OK: depth=0, CN=client") != std::string::npos) break;
    ::usleep(50000);
  }
  EXPECT_NE(server_log.find("VERIFY OK: depth=0, CN=client"), std::string::npos) << server_log;
  EXPECT_EQ(server_log.find("Authenticate/Decrypt packet error"), std::string::npos) << itd::LogTail(log, 4096);

  // Only this run can be read back: the relay that records datagrams exists only over UDP, and the
  // protected variants hide or extend the fields compared here.
  if (!tcp && v.protection == Protection::kNone) {
    // tshark reads our opcodes, session ids, acks and message ids back.
    const std::string pcap = itd::TempDir::Lasting().path() + "/openvpn-plain.pcap";
    WritePcap(pcap, out.seen);
    int status = 0;
    const std::string text = itd::CommandOutput(
        "tshark -r '" + pcap + "' -d udp.port==1194,openvpn -T fields -E separator='|' -e udp.srcport "
        "-e openvpn.opcode -e openvpn.sessionid -e openvpn.mpidarrayelement -e openvpn.rsessionid -e openvpn.mpid "
        "2>/dev/null",
        &status);
    ASSERT_EQ(status, 0) << text;
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    int acks = 0, controls = 0;
    int64_t last_mpid = 0;  // the hard reset's
    while (std::getline(lines, line)) {
      // The cells follow the -e options: source port, opcode, sender's session id, acknowledged
      // ids, the acknowledged side's session id, message id.
      std::vector<std::string> f;
      std::stringstream ls(line);
      std::string cell;
      while (std::getline(ls, cell, '|')) f.push_back(cell);
      // getline yields no cell after a trailing separator, so the line of an ack, whose message id
      // is empty, splits into five. The resize restores the sixth as an empty string and keeps the
      // indexing below in range.
      f.resize(6);
      if (f[0] != "40000" && f[0] != "1194") continue;
      if (f[0] != "40000") {
        // the server's packets carry its session id
        EXPECT_EQ(f[2], SessionText(out.remote)) << line;
        continue;
      }
      EXPECT_EQ(f[2], SessionText(out.local)) << line;
      // Base 0 accepts the opcode both as decimal and with a 0x prefix.
      const int opcode = std::stoi(f[1], nullptr, 0);
      if (first) {
        EXPECT_EQ(opcode, P_CONTROL_HARD_RESET_CLIENT_V2) << line;
        EXPECT_EQ(f[5], "0") << line;
        first = false;
      }
      if (opcode == P_ACK_V1) {
        ++acks;
        EXPECT_FALSE(f[3].empty()) << line;
        EXPECT_EQ(f[4], SessionText(out.remote)) << line;
        EXPECT_TRUE(f[5].empty()) << "an ack has no message id: " << line;
      }
      if (opcode == P_CONTROL_V1) {
        ++controls;
        const int64_t id = std::stoll(f[5]);
        // first transmissions climb by one; a resend repeats an id already seen
        EXPECT_LE(id, last_mpid + 1) << line;
        // A repeated id leaves the limit where it was: after 1, 2 and 1 again, the next id may be
        // at most 3.
        if (id > last_mpid) last_mpid = id;
      }
    }
    // Still true if no client packet was seen, so empty output from tshark cannot pass.
    EXPECT_FALSE(first) << text;
    EXPECT_GT(acks, 0) << text;
    EXPECT_GT(controls, 0) << text;
  }
}

TEST_P(OpenVPNPeer, HandshakeOverLossyUDP) { RunCase(GetParam(), false); }
TEST_P(OpenVPNPeer, HandshakeOverTCP) { RunCase(GetParam(), true); }

// The name function's result becomes part of the test name, where googletest accepts only letters,
// digits and underscores. A new variant's name must keep to that, and it also goes into the log's
// file name.
INSTANTIATE_TEST_SUITE_P(Protections, OpenVPNPeer,
                         ::testing::Values(Variant{"plain", Protection::kNone}, Variant{"tlsauth_sha1", Protection::kAuthSHA1},
                                           Variant{"tlsauth_sha512", Protection::kAuthSHA512},
                                           Variant{"tlscrypt", Protection::kCrypt},
                                           Variant{"tlscryptv2", Protection::kCryptV2}),
                         [](const ::testing::TestParamInfo<Variant>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace engine::transport::openvpn
