#include "core/engine/component/sniffer/quic.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/sniffer/testutil_test.h"

namespace engine::component::sniffer {
namespace {

using testutil::Bytes;
using testutil::Hex;
using testutil::Concat;
using testutil::Crypto;
using testutil::InitialSpec;
using testutil::SealInitial;
using testutil::Version;

// The ClientHello of the client Initial in RFC 9001 appendix A.2 (and RFC 9369 appendix A.2),
// as its CRYPTO frame.
const char kRFCCryptoFrame[] =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff";
const char kRFCConnID[] = "8394c8f03e515708";

std::string HexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// A sender over a recording inner sender; the replace function records the name it gets.
struct Session {
  std::shared_ptr<testutil::RecordingSender> inner = std::make_shared<testutil::RecordingSender>();
  std::string replaced;
  std::shared_ptr<quicPacketSender> sender = std::make_shared<quicPacketSender>(
      inner, [this](constant::Metadata& m, const std::string& host) {
        replaced = host;
        m.Host = host;
      });
  constant::MetadataPtr metadata = std::make_shared<constant::Metadata>();

  void Send(const Bytes& datagram) {
    RunUntilComplete([&]() -> awaitable<void> { co_await sender->Send(testutil::Packet(datagram, metadata)); });
  }
};

TEST(QUICKeys, RFCVectors) {
  struct Case {
    uint32_t ver;
    const char *hp, *key, *iv;
  };
  const Case cases[] = {
      {0x00000001, "9f50449e04a0e810283a1e9933adedd2", "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c"},
      {0x6b3343cf, "45b95e15235d6f45a6b19cbcb0294ba9", "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f"},
  };
  for (const auto& c : cases) {
    quicLabels l = expandLabels(Hex(kRFCConnID), Version(c.ver));
    EXPECT_EQ(HexOf(l.hp), c.hp) << std::hex << c.ver;
    EXPECT_EQ(HexOf(l.key), c.key) << std::hex << c.ver;
    EXPECT_EQ(HexOf(l.iv), c.iv) << std::hex << c.ver;
  }
}

// The protected header and the header-protection sample of the RFC's client Initial come out
// of our keys and the RFC's plaintext, and the sender reads the server name from the packet.
TEST(QUICSender, RFCClientInitials) {
  struct Case {
    uint32_t ver;
    const char* unprotected;
    const char* protected_header;
    const char* sample;
  };
  const Case cases[] = {
      {0x00000001, "c300000001088394c8f03e5157080000449e00000002", "c000000001088394c8f03e5157080000449e7b9aec34",
       "d1b1c98dd7689fb8ec11d242b123dc9b"},
      {0x6b3343cf, "d36b3343cf088394c8f03e5157080000449e00000002", "d76b3343cf088394c8f03e5157080000449ea0c95e82",
       "ffe67b6abcdb4298b485dd04de806071"},
  };
  for (const auto& c : cases) {
    Bytes header;
    Bytes packet = SealInitial({&Version(c.ver), Hex(kRFCConnID), 2, Hex(kRFCCryptoFrame), 1162, {}, &header});
    ASSERT_EQ(packet.size(), 1200u);
    EXPECT_EQ(HexOf(header), c.unprotected) << std::hex << c.ver;
    EXPECT_EQ(HexOf(std::span(packet).first(22)), c.protected_header) << std::hex << c.ver;
    EXPECT_EQ(HexOf(std::span(packet).subspan(22, 16)), c.sample) << std::hex << c.ver;

    Session s;
    s.Send(packet);
    EXPECT_TRUE(s.sender->Closed());
    EXPECT_EQ(s.sender->Sniffed(), "example.com") << std::hex << c.ver;
    ASSERT_EQ(s.inner->sent.size(), 1u);
    EXPECT_EQ(s.inner->sent[0], packet);
  }
}

TEST(QUICSender, Draft29Initial) {
  Bytes hello = testutil::ClientHello("draft.example.net");
  Session s;
  s.Send(SealInitial({&Version(0xff00001d), Hex("0011223344556677"), 0, Crypto(0, hello), 1162}));
  EXPECT_EQ(s.sender->Sniffed(), "draft.example.net");
}

// A ClientHello split over two Initials in two datagrams is found after the second; DoSniff,
// started after the first, returns as soon as the second has been parsed.
TEST(QUICSender, ClientHelloAcrossTwoDatagrams) {
  Bytes hello = testutil::ClientHello("split.example.com", {.padding = 1500});
  const auto& v1 = Version(1);
  Bytes dcid = Hex("a1a2a3a4a5a6a7a8");
  Bytes first = SealInitial({&v1, dcid, 0, Crypto(0, std::span(hello).first(1000)), 1100});
  Bytes second = SealInitial({&v1, dcid, 1, Crypto(1000, std::span(hello).subspan(1000)), 1100});

  Session s;
  bool sniffed = false;
  bool done_early = false;
  auto wait_sniff = [&]() -> awaitable<void> {
    auto r = co_await s.sender->DoSniff(s.metadata);
    EXPECT_TRUE(r.has_value());
    sniffed = true;
  };
  ASSERT_TRUE(RunFor(std::chrono::seconds(5), [&]() -> awaitable<void> {
    co_await s.sender->Send(testutil::Packet(first, s.metadata));
    EXPECT_FALSE(s.sender->Closed());
    Spawn(wait_sniff());
    for (int i = 0; i < 5; i++) co_await Yield();
    done_early = sniffed;
    co_await s.sender->Send(testutil::Packet(second, s.metadata));
    // DoSniff wakes through the loop, well before its 3 s limit.
    for (int i = 0; i < 100 && !sniffed; i++) co_await Yield();
  }));
  EXPECT_FALSE(done_early);
  EXPECT_TRUE(sniffed);
  EXPECT_EQ(s.replaced, "split.example.com");
  EXPECT_EQ(s.metadata->Host, "split.example.com");
  EXPECT_EQ(s.inner->sniffs, 1);
  EXPECT_EQ(s.inner->sent, (std::vector<Bytes>{first, second}));
}

// The first datagram's outcome for datagrams built around one Initial.
TEST(QUICSender, DatagramShapes) {
  const auto& v1 = Version(1);
  Bytes dcid = Hex("0102030405060708");
  Bytes hello = testutil::ClientHello("shape.example.com", {.padding = 1300});
  Bytes whole = SealInitial({&v1, dcid, 0, Crypto(0, hello), 1200});
  // A 0-RTT packet (type 1 in v1) with a 2-byte length field of 30 bytes.
  Bytes zero_rtt = Concat({{0xd0, 0, 0, 0, 1, 8}, dcid, {0, 0x40, 30}, Bytes(30, 0x5a)});
  Bytes retry = Concat({{0xf0, 0, 0, 0, 1, 8}, dcid, {0}, Bytes(40, 0x33)});
  Bytes short_header = Concat({{0x40}, dcid, Bytes(40, 0x11)});
  Bytes unknown_version = whole;
  unknown_version[1] = 0x0a;  // a reserved version
  struct Case {
    const char* name;
    Bytes datagram;
    std::string want;  // the name found, empty for none
    bool closed;
  };
  const Case cases[] = {
      {"initial then 0-RTT", Concat({whole, zero_rtt}), "shape.example.com", true},
      {"initial then retry", Concat({whole, retry}), "shape.example.com", true},
      {"initial then short header", Concat({whole, short_header}), "shape.example.com", true},
      {"short header first", Concat({short_header, whole}), "", true},
      {"unsupported version", unknown_version, "", true},
      {"truncated initial", Bytes(whole.begin(), whole.begin() + 600), "", true},
      {"crypto frame at 65000", SealInitial({&v1, dcid, 0, Crypto(65000, Bytes(1000, 1)), 1162}), "", true},
      {"not a client hello", SealInitial({&v1, dcid, 0, Crypto(0, Bytes(40, 2)), 1162}), "", true},
      {"unknown frame", SealInitial({&v1, dcid, 0, Bytes{0x08, 0, 0}, 1162}), "", true},
      {"first half only", SealInitial({&v1, dcid, 0, Crypto(0, std::span(hello).first(700)), 1162}), "", false},
  };
  for (const auto& c : cases) {
    Session s;
    s.Send(c.datagram);
    EXPECT_EQ(s.sender->Sniffed(), c.want) << c.name;
    EXPECT_EQ(s.sender->Closed(), c.closed) << c.name;
    // Whatever the parse did, the datagram went on unchanged.
    ASSERT_EQ(s.inner->sent.size(), 1u) << c.name;
    EXPECT_EQ(s.inner->sent[0], c.datagram) << c.name;
  }
}

TEST(QUICSender, OutOfOrderCrypto) {
  const auto& v1 = Version(1);
  Bytes dcid = Hex("1112131415161718");
  Bytes hello = testutil::ClientHello("order.example.com", {.padding = 1500});
  Session s;
  s.Send(SealInitial({&v1, dcid, 1, Crypto(1200, std::span(hello).subspan(1200)), 1100}));
  EXPECT_FALSE(s.sender->Closed());
  EXPECT_EQ(s.sender->Sniffed(), "");
  // A retransmission of the later part changes nothing; the gap is still open.
  s.Send(SealInitial({&v1, dcid, 2, Crypto(1200, std::span(hello).subspan(1200)), 1100}));
  EXPECT_FALSE(s.sender->Closed());
  s.Send(SealInitial({&v1, dcid, 0, Crypto(0, std::span(hello).first(1200)), 1300}));
  EXPECT_EQ(s.sender->Sniffed(), "order.example.com");
  // After the end every datagram is only passed on.
  s.Send(Bytes{0x40, 1, 2, 3});
  EXPECT_EQ(s.inner->sent.size(), 4u);
}

// A packet that no key opens is ignored; sniffing goes on with the next datagram, also when the
// client changes its destination connection id.
TEST(QUICSender, UnopenedPacketIgnoredAndNewConnID) {
  const auto& v1 = Version(1);
  Bytes dcid = Hex("2122232425262728");
  Bytes hello = testutil::ClientHello("keys.example.com", {.padding = 1500});
  Bytes garbage = SealInitial({&v1, dcid, 0, Crypto(0, std::span(hello).first(800)), 1100});
  garbage[garbage.size() - 1] ^= 0xff;  // breaks the tag
  Session s;
  s.Send(garbage);
  EXPECT_FALSE(s.sender->Closed());
  // Too large to open in the 16 KiB working buffer: skipped like a packet that does not open.
  s.Send(SealInitial({&v1, dcid, 5, Crypto(0, std::span(hello).first(800)), 17000}));
  EXPECT_FALSE(s.sender->Closed());
  s.Send(SealInitial({&v1, dcid, 1, Crypto(0, std::span(hello).first(800)), 1100}));
  EXPECT_FALSE(s.sender->Closed());
  // After a Retry the client uses the server's connection id: a second key.
  s.Send(SealInitial({&v1, Hex("99989796959493929190"), 2, Crypto(800, std::span(hello).subspan(800)), 1100}));
  EXPECT_EQ(s.sender->Sniffed(), "keys.example.com");
}

TEST(QUICSender, DoSniffGivesUpAfterThreeSeconds) {
  const auto& v1 = Version(1);
  Bytes hello = testutil::ClientHello("late.example.com", {.padding = 1500});
  Session s;
  s.metadata->Host = "original";
  s.Send(SealInitial({&v1, Hex("3132333435363738"), 0, Crypto(0, std::span(hello).first(900)), 1100}));
  const auto started = SteadyClock::now();
  ASSERT_TRUE(RunFor(std::chrono::seconds(6), [&]() -> awaitable<void> {
    auto r = co_await s.sender->DoSniff(s.metadata);
    EXPECT_TRUE(r.has_value());
  }));
  EXPECT_GE(SteadyClock::now() - started, std::chrono::milliseconds(2900));
  EXPECT_TRUE(s.sender->Closed());
  EXPECT_EQ(s.inner->sniffs, 1);
  EXPECT_EQ(s.metadata->Host, "original");
  // A name completed after DoSniff gave up is never applied.
  s.Send(SealInitial({&v1, Hex("3132333435363738"), 1, Crypto(900, std::span(hello).subspan(900)), 1100}));
  EXPECT_EQ(s.replaced, "");
}

TEST(QUICSender, CloseEndsSniffing) {
  Session s;
  s.sender->Close();
  EXPECT_TRUE(s.inner->closed);
  EXPECT_TRUE(s.sender->Closed());
  Bytes hello = testutil::ClientHello("closed.example.com");
  s.Send(SealInitial({&Version(1), Hex("4142434445464748"), 0, Crypto(0, hello), 1162}));
  EXPECT_EQ(s.sender->Sniffed(), "");
  EXPECT_EQ(s.inner->sent.size(), 1u);
}

TEST(QUICPieces, PacketNumberDecoding) {
  struct Case {
    int64_t largest;
    uint64_t truncated;
    unsigned bits;
    int64_t want;
  };
  const Case cases[] = {
      {0xa82f30ea, 0x9b32, 16, 0xa82f9b32},  // RFC 9000 appendix A.3
      {-1, 2, 32, 2},
      {0xff, 0x01, 8, 0x101},
      {0x100, 0xff, 8, 0xff},
  };
  for (const auto& c : cases) EXPECT_EQ(decodePacketNumber(c.largest, c.truncated, c.bits), c.want) << c.truncated;
}

TEST(QUICPieces, Bitmap) {
  bitmap b;
  EXPECT_EQ(b.firstUnset(0, 100), 0u);
  b.setRange(0, 10);
  EXPECT_EQ(b.wordCount(), 1u);
  EXPECT_EQ(b.firstUnset(0, 100), 10u);
  b.setRange(64, 200);  // grows to a power of two of words covering offset 199
  EXPECT_EQ(b.wordCount(), 4u);
  EXPECT_EQ(b.firstUnset(64, 300), 200u);
  EXPECT_EQ(b.firstUnset(64, 150), 150u);
  b.setRange(10, 64);
  EXPECT_EQ(b.firstUnset(0, 1000), 200u);
  b.setRange(200, 260);
  EXPECT_EQ(b.firstUnset(5, 256), 256u);  // past the stored words counts as unmarked
  EXPECT_EQ(b.firstUnset(0, 4000), 260u);
}

TEST(QUICPieces, Varint) {
  struct Case {
    const char* hex;
    std::optional<uint64_t> want;
    size_t len;
  };
  const Case cases[] = {
      {"25", 37, 1},
      {"7bbd", 15293, 2},
      {"9d7f3e7d", 494878333, 4},
      {"c2197c5eff14e88c", 151288809941952652ull, 8},
      {"7b", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Bytes b = Hex(c.hex);
    size_t pos = 0;
    EXPECT_EQ(readVarint(b, &pos), c.want) << c.hex;
    EXPECT_EQ(pos, c.len) << c.hex;
  }
}

}  // namespace
}  // namespace engine::component::sniffer

namespace engine::component::sniffer {
namespace {

// Initials whose frames are damaged before protection: the frame reader and the reassembly
// only ever end sniffing or go on, and every datagram still reaches the inner sender.
TEST(QUICSender, DamagedFrames) {
  const auto& v1 = testutil::Version(1);
  Bytes hello = testutil::ClientHello("frames.example.com", {.padding = 600});
  Bytes frames = testutil::Concat({Bytes{0x02, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00}, Bytes{0x01},
                                   testutil::Crypto(100, std::span(hello).subspan(100)),
                                   testutil::Crypto(0, std::span(hello).first(100)), Bytes{0x1c, 0, 0, 1, 'x'}});
  uint64_t state = 0x2545f4914f6cdd1dull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int found = 0;
  for (int round = 0; round < 400; round++) {
    Bytes f = frames;
    if (round > 0) {
      const int edits = 1 + static_cast<int>(next() % 3);
      for (int e = 0; e < edits; e++) f[next() % f.size()] = static_cast<uint8_t>(next());
    }
    Session s;
    Bytes datagram = SealInitial({&v1, Hex("6162636465666768"), 0, f, 1162});
    s.Send(datagram);
    s.Send(datagram);
    EXPECT_EQ(s.inner->sent.size(), 2u);
    if (!s.sender->Sniffed().empty()) found++;
    if (round == 0) {
      EXPECT_EQ(s.sender->Sniffed(), "frames.example.com");
    }
  }
  EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace engine::component::sniffer
