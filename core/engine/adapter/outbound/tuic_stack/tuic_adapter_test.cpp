// The TUIC adapter's construction: which version the pool gets, the datagram frame and relay
// sizes, the stream limits, the QUIC windows and keep-alive, the relay mode's exact name, the
// dial address with `ip`, the TLS names, and the construction errors.

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/tuic.h"
#include "core/engine/common/structure/yaml.h"

namespace engine::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace tuic = transport::tuic;

// The extra text is pasted directly after the port inside the braces, so it must be empty or start
// with a comma. Errors from YAML loading, decoding and NewTuic all come back through the same
// result, which lets a case fail at any of these stages.
Result<std::shared_ptr<Tuic>> TuicFromYAML(const std::string& extra) {
  auto v = common::structure::LoadYAML("{name: t, server: tuic.example, port: 443" + extra + "}");
  if (!v) return v.error();
  auto o = option::DecodeProxyOption<TuicOption>(*v);
  if (!o) return o.error();
  return NewTuic(std::move(*o));
}

// A well-formed UUID, so the version 5 size cases do not go through the parse warning.
const char kUUID[] = "2dd61d93-75d8-4da4-ac0e-6aece7eac365";

// Follows the sizes and stream limits from the option to the places that use them: the QUIC
// configuration, the stored option and the client settings of the selected version.
TEST(TuicAdapter, SizesAndLimits) {
  struct Case {
    std::string extra;
    bool v4;
    // By default 1252 bytes of payload plus 27 of overhead, which makes 1279, and never above
    // 1400.
    uint64_t frame;
    // The frame less the overhead, so a frame of 1400 leaves 1373 and one of 1000 leaves 973.
    int relay;     // the option's adjusted relay size
    // Version 4 carries the adjusted relay size unchanged, while version 5 is capped, here at
    // 1170.
    int poolRelay; // what the version's settings carry
    // 90 for the default and also for an explicit 100; the other limits pass through as they are.
    int64_t clientStreams;
    // The configured limit plus a tenth, rounded up: 50 becomes 55 and 1 becomes 2.
    uint64_t quicStreams;
  };
  // Has no token, which is what makes NewTuic choose version 5.
  const std::string v5 = std::string(", uuid: ") + kUUID + ", password: pw";
  const Case cases[] = {
      {v5, false, 1279, 1252, 1170, 90, 110},
      {", token: tok", true, 1279, 1252, 1252, 90, 110},
      {v5 + ", max-udp-relay-packet-size: 1400", false, 1400, 1373, 1170, 90, 110},
      {", token: tok, max-udp-relay-packet-size: 1400", true, 1400, 1373, 1373, 90, 110},
      {", token: tok, max-datagram-frame-size: 2000", true, 1400, 1373, 1373, 90, 110},
      {", token: tok, max-datagram-frame-size: 1000", true, 1000, 973, 973, 90, 110},
      {v5 + ", max-open-streams: 100", false, 1279, 1252, 1170, 90, 110},
      {v5 + ", max-open-streams: 50", false, 1279, 1252, 1170, 50, 55},
      {v5 + ", max-open-streams: 1", false, 1279, 1252, 1170, 1, 2},
  };
  for (const auto& c : cases) {
    auto t = TuicFromYAML(c.extra);
    // Must be an assertion and not an expectation, because the result is dereferenced next.
    ASSERT_TRUE(t) << c.extra << ": " << t.error().Message();
    const auto& a = **t;
    EXPECT_EQ(bool(a.V4Option()), c.v4) << c.extra;
    EXPECT_EQ(bool(a.V5Option()), !c.v4) << c.extra;
    EXPECT_EQ(a.QuicConfig().max_datagram_frame_size, c.frame) << c.extra;
    EXPECT_EQ(a.Option().MaxUdpRelayPacketSize, c.relay) << c.extra;
    // Only the selected version's settings exist, so the other pointer must not be dereferenced.
    if (c.v4) {
      EXPECT_EQ(a.V4Option()->MaxUdpRelayPacketSize, c.poolRelay) << c.extra;
      EXPECT_EQ(a.V4Option()->MaxOpenStreams, c.clientStreams) << c.extra;
    } else {
      EXPECT_EQ(a.V5Option()->MaxUdpRelayPacketSize, c.poolRelay) << c.extra;
      EXPECT_EQ(a.V5Option()->MaxOpenStreams, c.clientStreams) << c.extra;
    }
    EXPECT_EQ(a.QuicConfig().max_incoming_streams, c.quicStreams) << c.extra;
    EXPECT_EQ(a.QuicConfig().max_incoming_uni_streams, c.quicStreams) << c.extra;
  }
}

// Each case pairs a piece of configuration with its own check, covering defaults, overrides and
// precedence between options.
TEST(TuicAdapter, SettingsTable) {
  struct Case {
    std::string extra;
    std::function<void(const Tuic&)> check;
  };
  const Case cases[] = {
      {", token: tok, uuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365, password: pw",
       [](const Tuic& a) {
         // With both a token and a UUID configured, the token decides and version 4 is used. A
         // failed assertion here leaves only the lambda, which is enough to protect the
         // dereferences below it.
         ASSERT_TRUE(a.V4Option());
         EXPECT_FALSE(a.V5Option());
         EXPECT_EQ(a.V4Option()->Token, tuic::v4::GenTKN("tok"));
         EXPECT_EQ(a.V4Option()->RequestTimeout, 8000ms);
       }},
      {", token: tok, request-timeout: 250, fast-open: true",
       [](const Tuic& a) {
         // The configured number is taken as milliseconds.
         EXPECT_EQ(a.V4Option()->RequestTimeout, 250ms);
         EXPECT_TRUE(a.V4Option()->FastOpen);
       }},
      {", uuid: not-a-uuid, password: pw",
       [](const Tuic& a) {
         ASSERT_TRUE(a.V5Option());
         EXPECT_EQ(a.V5Option()->Uuid, (std::array<uint8_t, 16>{}));
         EXPECT_EQ(a.V5Option()->Password, "pw");
       }},
      {", uuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365",
       [](const Tuic& a) { EXPECT_EQ(a.V5Option()->Uuid[0], 0x2d); }},
      {", token: t, heartbeat-interval: -5", [](const Tuic& a) { EXPECT_EQ(a.QuicConfig().keep_alive_period, 10s); }},
      {", token: t, heartbeat-interval: 3000", [](const Tuic& a) { EXPECT_EQ(a.QuicConfig().keep_alive_period, 3s); }},
      {", token: t, udp-relay-mode: quic",
       [](const Tuic& a) { EXPECT_EQ(a.V4Option()->UdpRelayMode, tuic::types::UdpRelayMode::Quic); }},
      {", token: t, udp-relay-mode: QUIC",
       [](const Tuic& a) { EXPECT_EQ(a.V4Option()->UdpRelayMode, tuic::types::UdpRelayMode::Native); }},
      {", token: t",
       [](const Tuic& a) {
         // Nothing but a token is set, so these are the defaults for windows, early data, ALPN,
         // TLS name and address.
         const auto& q = a.QuicConfig();
         EXPECT_EQ(q.initial_stream_receive_window, 1572864u);
         EXPECT_EQ(q.max_stream_receive_window, 15728640u);
         EXPECT_EQ(q.initial_connection_receive_window, 6710886u);
         EXPECT_EQ(q.max_connection_receive_window, 67108864u);
         EXPECT_FALSE(q.early_data);
         EXPECT_EQ(a.TLSConfig()->next_protos, std::vector<std::string>{"h3"});
         EXPECT_EQ(a.TLSConfig()->server_name, "tuic.example");
         EXPECT_EQ(a.TLSConfig()->min_version, 0x0304);
         EXPECT_EQ(a.Addr(), "tuic.example:443");
       }},
      {", token: t, recv-window-conn: 1000, recv-window: 2000, reduce-rtt: true, disable-mtu-discovery: true",
       [](const Tuic& a) {
         // One configured number sets both the initial and the maximum stream window, and
         // recv-window does the same for the connection.
         const auto& q = a.QuicConfig();
         EXPECT_EQ(q.initial_stream_receive_window, 1000u);
         EXPECT_EQ(q.max_stream_receive_window, 1000u);
         EXPECT_EQ(q.initial_connection_receive_window, 2000u);
         EXPECT_TRUE(q.early_data);
         EXPECT_TRUE(q.disable_path_mtu_discovery);
       }},
      {", token: t, ip: '2001:db8::1', sni: name.example, alpn: [a, b]",
       [](const Tuic& a) {
         // The IPv6 literal gains brackets when joined with the port. The TLS name comes from sni,
         // not from the address.
         EXPECT_EQ(a.Addr(), "[2001:db8::1]:443");
         EXPECT_EQ(a.TLSConfig()->server_name, "name.example");
         EXPECT_EQ(a.TLSConfig()->next_protos, (std::vector<std::string>{"a", "b"}));
       }},
      {", token: t, ip: 10.0.0.1", [](const Tuic& a) {
         // Without sni the TLS name is still the server's, even though a different address is
         // dialled.
         EXPECT_EQ(a.Addr(), "10.0.0.1:443");
         EXPECT_EQ(a.TLSConfig()->server_name, "tuic.example");
       }},
      {", token: t, disable-sni: true", [](const Tuic& a) {
         // The name is gone from the configuration, but a verification callback has been
         // installed. The test looks only for its presence and passes no chain to it.
         EXPECT_EQ(a.TLSConfig()->server_name, "");
         EXPECT_TRUE(a.TLSConfig()->verify_peer_certificate) << "the chain is still checked";
       }},
      {", token: t, udp-over-stream: true", [](const Tuic& a) { EXPECT_EQ(a.Option().UDPOverStreamVersion, 1); }},
      {", token: t, udp-over-stream: true, udp-over-stream-version: 2",
       [](const Tuic& a) { EXPECT_EQ(a.Option().UDPOverStreamVersion, 2); }},
      {", token: t", [](const Tuic& a) {
         // UDP is reported although the configuration has no udp key.
         EXPECT_TRUE(a.SupportUDP());
         EXPECT_FALSE(a.SupportUOT());
         EXPECT_EQ(a.Type(), constant::AdapterType::Tuic);
       }},
  };
  for (const auto& c : cases) {
    auto t = TuicFromYAML(c.extra);
    ASSERT_TRUE(t) << c.extra << ": " << t.error().Message();
    // The checks run inside lambdas that cannot see the case text, so the trace adds it to their
    // failure messages.
    SCOPED_TRACE(c.extra);
    c.check(**t);
  }
}

// Construction has to fail with a message that identifies the cause.
TEST(TuicAdapter, ConstructionErrors) {
  struct Case {
    std::string extra;
    std::string err;
  };
  // The version cases leave udp-over-stream off, showing that the version is checked regardless.
  // The second one also shows that the message uses the address from ip. The ECH case fails
  // earlier, while its configuration is parsed.
  const Case cases[] = {
      {", token: t, udp-over-stream-version: 3", "tuic tuic.example:443 unknown udp over stream protocol version: 3"},
      {", token: t, ip: 10.0.0.1, udp-over-stream-version: 7", "tuic 10.0.0.1:443 unknown udp over stream protocol version: 7"},
      {", token: t, ech-opts: {enable: true, config: '%%%'}", "base64 decode ech config string failed"},
  };
  for (const auto& c : cases) {
    auto t = TuicFromYAML(c.extra);
    ASSERT_FALSE(t) << c.extra;
    // Looks for a substring, so further text around the expected message is accepted.
    EXPECT_NE(t.error().Message().find(c.err), std::string::npos) << t.error().Message();
  }
}

}  // namespace
}  // namespace engine::adapter::outbound
