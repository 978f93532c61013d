/*
 * Checks the VLESS client byte for byte in both directions. The header and add-on encoders are
 * compared with hand-written vectors, while the stream and datagram tests call NewConn over a
 * ScriptedConn, which is loaded with the server's bytes and records what the client writes.
 * Coroutine calls run under RunFor with a ten-second limit; results needed later are captured by
 * reference and examined after it returns. Inside the coroutines the checks are EXPECT, because a
 * fatal ASSERT expands to a plain return, which a coroutine can't contain.
 */
#include "core/engine/transport/vless/vless.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"

namespace engine::transport::vless {
namespace {

using Bytes = std::vector<uint8_t>;

// Sixteen different values, so a swapped, dropped or repeated id byte shows up in the comparisons.
const UUIDBytes kVlessTestID = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

Bytes VlessTestCat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes VlessTestID() { return Bytes(kVlessTestID.begin(), kVlessTestID.end()); }

// 0x0A is the tag of field 1 with wire type 2 (1 << 3 | 2), and 0x10 is the length of the 16-byte
// flow name. The whole message is therefore 18 bytes.
Bytes VlessTestFlowAddons() {
  Bytes a = {0x0A, 0x10};
  a.insert(a.end(), XRV.begin(), XRV.end());
  return a;
}

TEST(VlessRequest, HeaderVectors) {
  struct Case {
    const char* name;
    bool udp, mux;
    std::string host;
    IP ip;
    uint16_t port;
    bool flow;
    Bytes want;  // after version and id
  };
  // Ports are big-endian: 443 is 01 BB, 80 is 00 50, 53 is 00 35. The first byte of each row is
  // the add-ons length, zero except in the Vision row, where 0x12 counts the 18 bytes of the
  // message. The XUDP row ends at command 3, with no port or address after it, and the mux flag
  // changes the command only together with udp.
  const Case cases[] = {
      {"tcp ipv4 443", false, false, "", IP::V4(1, 2, 3, 4), 443, false,
       {0x00, 0x01, 0x01, 0xBB, 0x01, 0x01, 0x02, 0x03, 0x04}},
      {"tcp 3-byte name", false, false, "abc", IP(), 80, false, {0x00, 0x01, 0x00, 0x50, 0x02, 0x03, 'a', 'b', 'c'}},
      {"udp ipv4", true, false, "", IP::V4(8, 8, 8, 8), 53, false,
       {0x00, 0x02, 0x00, 0x35, 0x01, 0x08, 0x08, 0x08, 0x08}},
      {"xudp command 3", true, true, "", IP::V4(8, 8, 8, 8), 53, false, {0x00, 0x03}},
      {"mux ignored for tcp", false, true, "", IP::V4(1, 2, 3, 4), 443, false,
       {0x00, 0x01, 0x01, 0xBB, 0x01, 0x01, 0x02, 0x03, 0x04}},
      {"vision addons", false, false, "", IP::V4(1, 2, 3, 4), 443, true,
       VlessTestCat({{0x12}, VlessTestFlowAddons(), {0x01, 0x01, 0xBB, 0x01, 0x01, 0x02, 0x03, 0x04}})},
  };
  for (const auto& c : cases) {
    auto d = MakeDstAddr(c.udp, c.mux, c.host, c.ip, c.port);
    ASSERT_TRUE(d) << c.name;
    std::optional<Addons> addons;
    if (c.flow) addons = Addons{std::string(XRV), {}};
    auto h = EncodeRequestHeader(kVlessTestID, addons, *d);
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(*h, VlessTestCat({{0x00}, VlessTestID(), c.want})) << c.name;
  }
  // The first vector is 26 bytes in all.
  auto d = MakeDstAddr(false, false, "", IP::V4(1, 2, 3, 4), 443);
  // 1 version + 16 id + 1 add-ons length + 1 command + 2 port + 1 address type + 4 address = 26.
  EXPECT_EQ(EncodeRequestHeader(kVlessTestID, std::nullopt, *d)->size(), 26u);
}

TEST(VlessRequest, AddressForms) {
  // A mapped address must keep its 16-byte form; shortening it to 4 bytes would change both the
  // type and the length on the wire.
  auto mapped = IP::Parse("::ffff:1.2.3.4");
  ASSERT_TRUE(mapped);
  auto d = MakeDstAddr(false, false, "", *mapped, 80);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->AddrType, kAtypIPv6);
  EXPECT_EQ(d->Addr.size(), 16u);
  auto ten = MakeDstAddr(false, false, "0123456789", IP(), 80);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->AddrType, kAtypDomainName);
  EXPECT_EQ(ten->Addr, VlessTestCat({{10}, Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}}));
  // With neither a host nor an IP the domain form is used, so the address is a single zero length
  // byte and not an error.
  auto empty = MakeDstAddr(false, false, "", IP(), 80);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Addr, Bytes{0});
  // 255 is the largest length one byte can hold. A length of 256 would wrap to 0, so it has to be
  // refused.
  EXPECT_TRUE(MakeDstAddr(false, false, std::string(255, 'a'), IP(), 80));
  auto tooLong = MakeDstAddr(false, false, std::string(256, 'a'), IP(), 80);
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().Message().find("host too long"), std::string::npos);
}

TEST(VlessAddons, EncodeDecode) {
  EXPECT_TRUE(EncodeAddons({}).empty());
  auto flow = EncodeAddons({std::string(XRV), {}});
  EXPECT_EQ(flow, VlessTestFlowAddons());
  Addons both{"f", {1, 2, 3}};
  auto enc = EncodeAddons(both);
  // 0x12 is the tag of field 2 with wire type 2 (2 << 3 | 2), followed by the length 3 and the
  // seed bytes.
  EXPECT_EQ(enc, (Bytes{0x0A, 1, 'f', 0x12, 3, 1, 2, 3}));
  auto dec = DecodeAddons(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, both);
  // An unknown varint field and an unknown fixed32 are skipped.
  auto skipped = DecodeAddons(Bytes{0x18, 0x96, 0x01, 0x25, 1, 2, 3, 4, 0x0A, 1, 'x'});
  // 0x18 is field 3 as a varint, taking 96 01; 0x25 is field 4 as fixed32, taking four bytes. Flow
  // comes after both, so it reads as "x" only if each skip had the right length.
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->Flow, "x");
  // In order: a tag with no length, a length of 5 with one byte left, wire type 3 (a group start),
  // a varint that never ends, and field number 0.
  const Bytes bad[] = {{0x0A}, {0x0A, 5, 'a'}, {0x0B}, {0x80}, {0x02, 0x00}};
  for (const auto& b : bad) EXPECT_FALSE(DecodeAddons(b)) << b.size();
}

struct VlessConnResult {
  Result<size_t> first{size_t{0}};
  Bytes firstData;
  Bytes output;
};

TEST(VlessConn, ResponseCases) {
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
    Bytes data;
  };
  const Case cases[] = {
      {"no addons", {0x00, 0x00, 'h', 'i'}, true, {'h', 'i'}},
      {"skipped addons", {0x00, 0x03, 'x', 'y', 'z', 'd', 'a', 't', 'a'}, true, {'d', 'a', 't', 'a'}},
      {"version 01", {0x01, 0x00, 'h', 'i'}, false, {}},
      {"cut header", {0x00}, false, {}},
  };
  for (const auto& c : cases) {
    auto raw = std::make_shared<ScriptedConn>(c.input);
    auto d = MakeDstAddr(false, false, "", IP::V4(1, 2, 3, 4), 443);
    auto conn = NewConn(raw, Client{kVlessTestID, std::nullopt}, *d);
    ASSERT_TRUE(conn) << c.name;
    auto* vc = dynamic_cast<Conn*>(conn->get());
    ASSERT_NE(vc, nullptr);
    EXPECT_TRUE(vc->NeedHandshake());
    EXPECT_FALSE(vc->ReaderReplaceable());
    Result<size_t> r = size_t{0};
    Bytes buf(64);
    ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> {
      // An empty write still sends the request header and reports 0, which lets a caller open the
      // stream before it has any payload.
      auto w = co_await (*conn)->Write({});
      EXPECT_TRUE(w) << c.name;
      if (w) {
        EXPECT_EQ(*w, 0u);
      }
      r = co_await (*conn)->Read(buf);
    }));
    EXPECT_FALSE(vc->NeedHandshake());
    EXPECT_TRUE(vc->WriterReplaceable());
    EXPECT_EQ(raw->output.size(), 26u) << c.name;  // the header alone
    if (c.ok) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *r), c.data) << c.name;
      EXPECT_TRUE(vc->ReaderReplaceable());
    } else {
      // A failed response leaves the reader non-replaceable, so nobody is told to bypass this Conn
      // before the header has been stripped.
      EXPECT_FALSE(r) << c.name;
      EXPECT_FALSE(vc->ReaderReplaceable());
    }
  }
  // The version error's text.
  auto raw = std::make_shared<ScriptedConn>(Bytes{0x01, 0x00});
  // This read has no write before it; the scripted bytes are there at once, so the version check
  // alone decides the result.
  auto conn = NewConn(raw, Client{kVlessTestID, std::nullopt}, *MakeDstAddr(false, false, "a", IP(), 1));
  Result<size_t> r = size_t{0};
  Bytes buf(8);
  ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> { r = co_await (*conn)->Read(buf); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unexpected response version");
}

TEST(VlessConn, HeaderRidesWithFirstPayloadOnly) {
  auto raw = std::make_shared<ScriptedConn>(Bytes{});
  auto d = MakeDstAddr(false, false, "", IP::V4(1, 2, 3, 4), 443);
  auto conn = NewConn(raw, Client{kVlessTestID, std::nullopt}, *d);
  ASSERT_TRUE(conn);
  const Bytes p1 = {'G', 'E', 'T'}, p2 = {'!', '!'};
  ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> {
    auto w1 = co_await (*conn)->Write(p1);
    // The count covers the caller's payload only. Adding the 26 header bytes would report more
    // than was passed in.
    EXPECT_TRUE(w1 && *w1 == 3);
    auto w2 = co_await (*conn)->Write(p2);
    EXPECT_TRUE(w2 && *w2 == 2);
  }));
  // Two writes in all: the header shares the first with its payload, and the second carries p2
  // unchanged.
  ASSERT_EQ(raw->writes.size(), 2u);
  EXPECT_EQ(raw->writes[0], VlessTestCat({*EncodeRequestHeader(kVlessTestID, std::nullopt, *d), p1}));
  EXPECT_EQ(raw->writes[1], p2);
}

TEST(VlessPacketConn, ShortBufferConsumesTheDatagram) {
  // The script holds the response header, a 200-byte datagram and a 3-byte one, each datagram
  // behind its two length bytes.
  Bytes input = {0x00, 0x00};  // the response header
  input.push_back(0x00);
  input.push_back(200);
  input.insert(input.end(), 200, 0xAA);
  input.push_back(0x00);
  input.push_back(3);
  input.insert(input.end(), {1, 2, 3});
  auto raw = std::make_shared<ScriptedConn>(input);
  auto d = MakeDstAddr(true, false, "", IP::V4(8, 8, 8, 8), 53);
  auto conn = NewConn(raw, Client{kVlessTestID, std::nullopt}, *d);
  ASSERT_TRUE(conn);
  const NetAddr rAddr("udp", AddrPort(IP::V4(8, 8, 8, 8), 53));
  PacketConn pc(*conn, rAddr);
  Result<Datagram> first = Datagram{}, second = Datagram{};
  Bytes small(100), big(65535);
  const Bytes out = {9, 9};
  ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> {
    auto w = co_await pc.WriteTo(out, NetAddr());
    EXPECT_TRUE(w && *w == 2);
    // 200 bytes don't fit in 100, so this read fails but must still consume all of them. Leaving
    // the rest would make the next read take AA AA as a length.
    first = co_await pc.ReadFrom(small);
    second = co_await pc.ReadFrom(big);
  }));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "short buffer");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->n, 3u);
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 3), (Bytes{1, 2, 3}));
  // The stream carries no sender address, so the one given to the constructor is reported.
  EXPECT_EQ(second->addr, rAddr);
  // The first datagram rode behind the request header, in one write.
  ASSERT_EQ(raw->writes.size(), 1u);
  auto h = *EncodeRequestHeader(kVlessTestID, std::nullopt, *d);
  EXPECT_EQ(raw->writes[0], VlessTestCat({h, {0x00, 0x02, 9, 9}}));
}

TEST(VlessPacketConn, WriteLimitsAndWaitRead) {
  // After the response header come a 4-byte datagram, an empty one, and a length of 5 with only
  // one byte behind it.
  Bytes input = {0x00, 0x00, 0x00, 0x04, 'a', 'b', 'c', 'd', 0x00, 0x00, 0x00, 0x05, 'x'};
  auto raw = std::make_shared<ScriptedConn>(input);
  auto d = MakeDstAddr(true, false, "", IP::V4(8, 8, 8, 8), 53);
  auto conn = NewConn(raw, Client{kVlessTestID, std::nullopt}, *d);
  const NetAddr rAddr("udp", AddrPort(IP::V4(8, 8, 8, 8), 53));
  PacketConn pc(*conn, rAddr);
  // One byte over 65535, the most the 16-bit length can express.
  Bytes huge(65536, 1);
  ASSERT_TRUE(RunFor(std::chrono::seconds(10), [&]() -> awaitable<void> {
    auto w = co_await pc.WriteTo(huge, NetAddr());
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().Message(), "datagram too long");
    }
    auto p = co_await pc.WaitReadFrom();
    EXPECT_TRUE(p);
    if (p) {
      EXPECT_EQ(Bytes(p->data.begin(), p->data.end()), (Bytes{'a', 'b', 'c', 'd'}));
      EXPECT_EQ(p->addr, rAddr);
      // The release function may be unset, hence the test. It is called after the data has been
      // compared, because the bytes lie in the pooled buffer it gives back.
      if (p->release) p->release();
    }
    // A zero length is a valid empty datagram and must not be taken for the end of the stream.
    auto empty = co_await pc.WaitReadFrom();
    EXPECT_TRUE(empty && empty->data.empty());
    auto cut = co_await pc.WaitReadFrom();
    EXPECT_FALSE(cut);
  }));
  EXPECT_TRUE(raw->output.empty());  // the refused write wrote nothing, not even the header
}

}  // namespace
}  // namespace engine::transport::vless
