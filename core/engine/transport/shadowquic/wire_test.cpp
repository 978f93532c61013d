// The ShadowQUIC wire against bytes written out by hand from the protocol's layouts (so a
// fault shared by our client and our server still shows), the readers' refusals, the QUIC
// version names, the address conversions, both sides' Brutal decisions, and the JLS proof in
// a ClientHello for a fixed seed (the AES-256-GCM value computed apart from this code).

#include <gtest/gtest.h>

#include "core/engine/transport/shadowquic/hex_test.h"

#include <cstring>

#include "core/engine/component/quic/wire.h"
#include "core/engine/transport/shadowquic/client.h"
#include "core/engine/transport/shadowquic/jls.h"
#include "core/engine/transport/shadowquic/protocol.h"
#include "core/engine/transport/shadowquic/server.h"

namespace engine::transport::shadowquic {
namespace {

using namespace std::chrono_literals;

using testing::Hex;

// Reads from a fixed input; keeps every write apart.
class MemConn final : public Conn {
 public:
  explicit MemConn(std::vector<uint8_t> in = {}) : in_(std::move(in)) {}
  // Hands out at most what is left, so a reader that wants more gets a short read first and ErrEOF
  // on the next call. That is how the cases with cut input come to "unexpected EOF".
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pos_ >= in_.size()) co_return ErrEOF;
    const size_t n = std::min(b.size(), in_.size() - pos_);
    std::memcpy(b.data(), in_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // One entry for each call, so a test can check how the bytes were split over writes and not
    // just their sum.
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  // Joins the writes, for tests that care about the bytes and not about the split.
  std::vector<uint8_t> All() const {
    std::vector<uint8_t> out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  size_t consumed() const { return pos_; }
  std::vector<std::vector<uint8_t>> writes;

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
};

// Type 01, the four address bytes C0 00 02 01, then the port 01BB, which is 443 with the high byte
// first.
const Addr kIPv4 = Hex("01 C0000201 01BB");  // 192.0.2.1:443

TEST(ShadowQuicWire, Vectors) {
  struct Case {
    const char* what;
    std::function<awaitable<Result<void>>(Conn&)> write;
    const char* want;
  };
  // Numbers are big-endian: 1000 is 03E8, 500 is 01F4, 400 is 0190 and 1252 is 04E4. The 12.5 ms
  // travel as an IEEE 754 double, 4029 followed by zeros. The arguments differ from one another,
  // so two swapped fields would show.
  const Case cases[] = {
      {"connect 192.0.2.1:443", [](Conn& c) -> awaitable<Result<void>> { co_return co_await WriteRequest(c, kCmdConnect, kIPv4); }, "01 01 C0000201 01BB"},
      {"association, datagram mode",
       [](Conn& c) -> awaitable<Result<void>> {
         // Kept in a local because it then lives in the coroutine's frame until the write has
         // finished.
         const Addr a = UnspecifiedAddr();
         co_return co_await WriteRequest(c, kCmdAssociateDatagram, a);
       }, "03 01 00000000 0000"},
      {"association, stream mode",
       [](Conn& c) -> awaitable<Result<void>> {
         const Addr a = UnspecifiedAddr();
         co_return co_await WriteRequest(c, kCmdAssociateStream, a);
       }, "04 01 00000000 0000"},
      {"control record, domain",
       [](Conn& c) -> awaitable<Result<void>> {
         const Addr a = Hex("03 08 646e732e74657374 0035");
         // The two bytes of the id differ, so a wrong byte order would give 0201 and fail.
         co_return co_await WriteUDPControl(c, a, 0x0102);
       },
       "03 08 646e732e74657374 0035 0102"},
      {"stream payload", [](Conn& c) -> awaitable<Result<void>> {
         const auto p = Hex("aabbcc");
         co_return co_await WritePacketStreamPayload(c, p);
       }, "0003 aabbcc"},
      {"empty stream payload", [](Conn& c) { return WritePacketStreamPayload(c, {}); }, "0000"},
      {"Brutal request, 1000 B/s",
       [](Conn& c) { return WriteBrutalNegotiationRequest(c, 1000); },
       "FF 64726176696B 0001 01 00 0008 00000000000003E8"},
      {"Brutal reply, no Brutal", [](Conn& c) { return WriteBrutalNegotiationResponse(c, 500, 1); },
       "01 01 0008 00000000000001F4"},
      {"statistics", [](Conn& c) { return WriteExtensionConnStatsResult(c, 3, 400, 1252, 12.5); },
       "00 0000001A 0000000000000003 0000000000000190 4029000000000000 04E4"},
      {"error, status 0", [](Conn& c) { return WriteExtensionErrorResult(c, 0, ""); }, "01 00"},
      {"error, status FF with text", [](Conn& c) { return WriteExtensionErrorResult(c, 0xFF, "no"); },
       "01 FF 00000002 6e6f"},
  };
  for (const auto& c : cases) {
    MemConn m;
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto r = co_await c.write(m);
      EXPECT_TRUE(r) << c.what;
    }));
    EXPECT_EQ(m.All(), Hex(c.want)) << c.what;
  }
  // The request has 21 bytes: command 1, opcode 8, version 1, flags 1, length 2 and rate 8. The
  // response leaves out command and opcode, which makes 12. Statistics are 5 bytes of header and
  // 26 of body.
  EXPECT_EQ(EncodeBrutalRequest(1).size(), 21u);
  EXPECT_EQ(EncodeBrutalResponse(1, 0).size(), 12u);
  EXPECT_EQ(EncodeConnStatsResult(0, 0, 0, 0).size(), 31u);
}

TEST(ShadowQuicWire, ConnectIsTwoWrites) {
  MemConn m;
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await WriteRequest(m, kCmdConnect, kIPv4)); }));
  // Vectors sees only the joined bytes; here the split counts, with the command byte alone first
  // and the address after it.
  ASSERT_EQ(m.writes.size(), 2u);
  EXPECT_EQ(m.writes[0], Hex("01"));
  EXPECT_EQ(m.writes[1], kIPv4);
}

TEST(ShadowQuicWire, Readers) {
  struct Case {
    const char* what;
    std::string in;
    int reader;  // 0 control, 1 Brutal frame, 2 opcode
    std::string err;  // empty: ok
    std::string want;  // the value read, as text
  };
  // A Brutal frame is version, flags, a two-byte length and a body that starts with the rate.
  // Length 000A leaves two bytes after the rate that are read but not reported; 0040 is 64, the
  // rate plus 56 zero bytes given as 112 digits. The case with length 65 brings no body at all, so
  // its error proves that the length is refused before the body is read: otherwise it would be
  // "unexpected EOF". Version 2 and length 7 come with complete bodies, so there too the refusal
  // is not due to missing input.
  const Case cases[] = {
      {"control, IPv4", "01 7F000001 0035 0007", 0, "", "127.0.0.1:53#7"},
      {"control, domain", "03 08 646e732e74657374 0035 FFFF", 0, "", "dns.test:53#65535"},
      {"control, IPv6", "04 00000000000000000000000000000001 0035 0001", 0, "", "[::1]:53#1"},
      {"control, short id", "01 7F000001 0035 00", 0, "unexpected EOF", ""},
      {"control, unknown type", "05 00", 0, "*", ""},
      {"Brutal frame, rate and flags", "01 01 0008 0000000000000064", 1, "", "100/1"},
      {"Brutal frame, longer body ignored", "01 00 000A 0000000000000032 FFFF", 1, "", "50/0"},
      {"Brutal frame, longest body", std::string("01 00 0040 0000000000000001").append(112, '0'), 1, "", "1/0"},
      {"Brutal frame, version 2", "02 00 0008 0000000000000064", 1, "shadowquic: unsupported brutal negotiation version", ""},
      {"Brutal frame, length 7", "01 00 0007 00000000000064", 1, "shadowquic: invalid brutal negotiation", ""},
      {"Brutal frame, length 65", "01 00 0041", 1, "shadowquic: invalid brutal negotiation", ""},
      {"Brutal frame, cut short", "01 00 0008 0000", 1, "unexpected EOF", ""},
      {"opcode", "64726176696B 0001", 2, "", "brutal"},
      {"opcode, short", "0000", 2, "unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    MemConn m(Hex(c.in));
    std::string err, got;
    ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      if (c.reader == 0) {
        auto r = co_await ReadUDPControl(m);
        if (!r) err = r.error().Message();
        else got = AddrToNetAddr(r->first).String() + "#" + std::to_string(r->second);
      } else if (c.reader == 1) {
        auto r = co_await readBrutalNegotiationFrame(m);
        if (!r) err = r.error().Message();
        else got = std::to_string(r->rate) + "/" + std::to_string(r->flags);
      } else {
        auto r = co_await ReadExtensionOpcode(m);
        if (!r) err = r.error().Message();
        else got = *r == kOpBrutal ? "brutal" : "other";
      }
    }));
    if (c.err.empty()) {
      EXPECT_EQ(err, "") << c.what;
      EXPECT_EQ(got, c.want) << c.what;
    } else if (c.err == "*") {
      // A star asks for some error without fixing its text.
      EXPECT_NE(err, "") << c.what;
    } else {
      EXPECT_EQ(err, c.err) << c.what;
    }
  }
}

TEST(ShadowQuicWire, QUICVersions) {
  struct Case {
    std::vector<std::string> names;
    std::vector<uint32_t> want;
    std::string err;
  };
  const uint32_t v1 = component::quic::kVersion1, v2 = component::quic::kVersion2;
  // Case, outer spaces, hyphens and underscores do not count, so "  rfc_9369 " is v2. A version
  // named twice is kept once, at its first place: v2, 1, RFC9000 gives v2, v1. One unknown name
  // fails the whole list, and the error quotes it with its special characters escaped. An empty
  // list is no error and gives an empty result.
  const Case cases[] = {
      {{"V2"}, {v2}, ""},
      {{"  rfc_9369 "}, {v2}, ""},
      {{"2"}, {v2}, ""},
      {{"RFC-9000", "rfc9369"}, {v1, v2}, ""},
      {{"v1", "1", "v2"}, {v1, v2}, ""},
      {{"v2", "1", "RFC9000"}, {v2, v1}, ""},
      {{"v1", "v3"}, {}, "unsupported QUIC version \"v3\" (supported: v1, v2)"},
      {{"h3"}, {}, "unsupported QUIC version \"h3\" (supported: v1, v2)"},
      {{"a\"b\n"}, {}, "unsupported QUIC version \"a\\\"b\\n\" (supported: v1, v2)"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseQUICVersions(c.names);
    // Calling front on an empty vector is undefined, and the last case has no names.
    std::string what = c.names.empty() ? "(none)" : c.names.front();
    if (c.err.empty()) {
      ASSERT_TRUE(r) << what << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << what;
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().Message(), c.err) << what;
    }
  }
}

TEST(ShadowQuicWire, Addresses) {
  struct Case {
    const char* what;
    NetAddr in;
    const char* want;  // hex, or the error
  };
  // A domain's length is a single byte, so the host of 300 letters cannot be encoded; an address
  // that was never set is refused too.
  const Case cases[] = {
      {"IPv4", NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 443)), "01 C0000201 01BB"},
      {"host", NetAddr::Host("udp", "dns.test", 53), "03 08 646e732e74657374 0035"},
      {"none", NetAddr(), "shadowquic: invalid address"},
      {"host without port text", NetAddr::Host("udp", std::string(300, 'a'), 1), "shadowquic: invalid address: *"},
  };
  for (const auto& c : cases) {
    auto r = AddrFromNetAddr(c.in);
    const std::string want = c.want;
    if (want.starts_with("shadowquic")) {
      ASSERT_FALSE(r) << c.what;
      // With a star only the start of the message is fixed; the error must then also be
      // recognisable as ErrInvalidAddress, which callers can test for without reading text.
      if (want.ends_with("*")) {
        EXPECT_TRUE(r.error().Message().starts_with(want.substr(0, want.size() - 1))) << c.what;
        EXPECT_TRUE(Is(r.error(), ErrInvalidAddress)) << c.what;
      } else {
        EXPECT_EQ(r.error().Message(), want) << c.what;
      }
    } else {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(*r, Hex(c.want)) << c.what;
      // The way back must give the same address under the network "udp". The inner NetAddr only
      // serves to find out whether the input held an IP; if not, the expected value is built from
      // host name and port.
      EXPECT_EQ(AddrToNetAddr(*r), NetAddr(c.in.Network(), c.in.AddrPortValue()).IsIP() ? NetAddr("udp", c.in.AddrPortValue()) : NetAddr::Host("udp", c.in.HostName(), c.in.Port())) << c.what;
    }
  }
  constant::Metadata m;
  // The same limit must hold for a target that comes as Metadata and not as a NetAddr.
  m.Host = std::string(300, 'a');
  m.DstPort = 0;
  auto bad = MetadataAddr(m);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInvalidAddress));
}

TEST(ShadowQuicBrutal, ClientChoice) {
  struct Case {
    uint64_t send, replyRate;
    bool noBrutal;
    // The first field is the choice of BBR, the second the Brutal rate, which is 0 whenever BBR is
    // chosen.
    BrutalChoice want;
  };
  const Case cases[] = {
      {100, 50, false, {false, 50}},   // the server's smaller rate
      {100, 200, false, {false, 100}}, // ours when the server's is above
      {100, 0, false, {false, 100}},   // ours when the server gives none
      {100, 50, true, {true, 0}},      // the server asks for BBR
      {0, 100, false, {true, 0}},      // nothing to send at: BBR
      {0, 0, false, {true, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clientBrutalChoice(c.send, c.replyRate, c.noBrutal), c.want) << c.send << " " << c.replyRate << " " << c.noBrutal;
  }
}

TEST(ShadowQuicBrutal, ServerChoice) {
  struct Case {
    uint64_t client, send, receive;
    bool ignore;
    ServerBrutalChoice want;
  };
  // Fields left out keep their defaults and the comparison covers all four, so {.rate = 100} also
  // demands no refusal, no BBR and flags 0. The rows with ignore set show that it refuses only
  // together with a client rate of 0 and a receive rate: at 100 and 500 the client still gets its
  // 100.
  const Case cases[] = {
      {100, 0, 0, false, {.rate = 100}},
      {100, 60, 0, false, {.rate = 60}},
      {100, 200, 0, false, {.rate = 100}},
      {0, 0, 0, false, {.bbr = true, .flags = 1}},
      {0, 0, 500, true, {.refused = true}},
      {100, 0, 0, true, {.bbr = true, .flags = 1}},
      {100, 0, 500, true, {.rate = 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serverBrutalChoice(c.client, c.send, c.receive, c.ignore), c.want)
        << c.client << " " << c.send << " " << c.receive << " " << c.ignore;
  }
}

TEST(ShadowQuicJLS, FakeRandomForFixedSeed) {
  // A hello whose random is 00..1f: the proof seals its first 16 bytes under
  // SHA-256(password, hello with the random zeroed) with the nonce SHA-256(user, same).
  utls::HandshakeState h;
  // Type 01, the three-byte length 2B (43), version 0303, and then the 32 random bytes at offsets
  // 6 to 37. Nine bytes follow: an empty session id, one cipher suite, one compression method and
  // no extensions.
  h.raw = Hex("0100002b0303000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f000002130101000000");
  // The random is held twice, in the raw hello and apart from it, and sealing is refused when the
  // two differ.
  std::copy(h.raw.begin() + 6, h.raw.begin() + 38, h.random.begin());
  h.offered_tls13 = true;
  // Stands in for the source of a new random. It returns an error, so a seal that asked for a
  // redraw could not pass unnoticed.
  auto never = [](std::span<uint8_t>) -> Result<void> { return NewError("no redraw expected"); };
  ASSERT_TRUE(sealClientHello(h, {"alice", "pw"}, never));
  // The 16 encrypted bytes and the 16-byte GCM tag together fill the 32 bytes of the random
  // exactly, so the hello keeps its length.
  const auto want = Hex("6022ae4230414d116789b04b5dd57c7d2b83daefc3b5bc3c2eb8e6225dfe1476");
  EXPECT_EQ(std::vector<uint8_t>(h.raw.begin() + 6, h.raw.begin() + 38), want);
  // Both copies must carry the proof, or the handshake state would no longer match the hello that
  // is sent.
  EXPECT_EQ(std::vector<uint8_t>(h.random.begin(), h.random.end()), want);
  // The bytes behind the random stay as they were.
  EXPECT_EQ(std::vector<uint8_t>(h.raw.begin() + 38, h.raw.end()), Hex("000002130101000000"));

  struct Case {
    const char* what;
    std::function<void(utls::HandshakeState&)> spoil;
  };
  // Each entry spoils one thing in a hello that was sealed successfully above, so a refusal can
  // only come from that change.
  const Case refused[] = {
      {"no TLS 1.3", [](utls::HandshakeState& x) { x.offered_tls13 = false; }},
      {"random not in the hello", [](utls::HandshakeState& x) { x.random[0] ^= 1; }},
      {"not a ClientHello", [](utls::HandshakeState& x) { x.raw[0] = 2; }},
  };
  for (const auto& c : refused) {
    utls::HandshakeState x;
    // Built anew for each case, so one case's damage does not reach the next.
    x.raw = Hex("0100002b0303000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f000002130101000000");
    std::copy(x.raw.begin() + 6, x.raw.begin() + 38, x.random.begin());
    x.offered_tls13 = true;
    c.spoil(x);
    EXPECT_FALSE(sealClientHello(x, {"alice", "pw"}, never)) << c.what;
  }
}

}  // namespace
}  // namespace engine::transport::shadowquic
