// The carriers: the port list, XPlus and the video-call header over real loopback sockets,
// the hopping connection's sockets, ports and late answers, and the carrier choice.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/hysteria/conns/udp/udp.h"
#include "core/engine/transport/hysteria/conns/wechat/wechat.h"
#include "core/engine/transport/hysteria/core/testdialer_test.h"
#include "core/engine/transport/hysteria/transport/transport.h"

namespace engine::transport::hysteria {
namespace {

using namespace std::chrono_literals;
using conns::udp::ObfsUDPHopClientPacketConn;
using testing::LoopbackDialer;

std::vector<uint8_t> Text(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Port 0 lets the kernel pick a free port, so tests don't collide; the port it chose is read back
// through LocalAddr().
UDPConnPtr Loopback() {
  auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(u);
  return *u;
}

NetAddr AddrOf(const PacketConn& c) { return NetAddr("udp", c.LocalAddr().AddrPortValue()); }

TEST(HysteriaPorts, ParseTable) {
  struct Case {
    const char* in;
    std::vector<uint16_t> want;
    const char* err;
  };
  // A dash decides which error a bad item gives: "65536" is an invalid port, but "1-65536" and
  // "-5" are invalid ranges. A reversed range comes out ascending, repeats stay, and an empty
  // item, as after the comma in "443,", fails the whole list. Signs and spaces are not accepted.
  const Case cases[] = {
      {"1000-1002,443", {1000, 1001, 1002, 443}, nullptr},
      {"1002-1000", {1000, 1001, 1002}, nullptr},
      {"443,443,80", {443, 443, 80}, nullptr},
      {"0,65535", {0, 65535}, nullptr},
      {"7-7", {7}, nullptr},
      {"1000-", {}, "invalid port range"},
      {"1-2-3", {}, "invalid port range"},
      {"-5", {}, "invalid port range"},
      {"1-65536", {}, "invalid port range"},
      {"", {}, "invalid port"},
      {"a", {}, "invalid port"},
      {"65536", {}, "invalid port"},
      {" 443", {}, "invalid port"},
      {"443,", {}, "invalid port"},
      {"+443", {}, "invalid port"},
  };
  for (const auto& c : cases) {
    auto r = conns::udp::parsePorts(c.in);
    if (c.err) {
      EXPECT_FALSE(r) << c.in;
      // The error is read only when there is one, and EXPECT lets the remaining rows run after a
      // mismatch.
      if (!r) {
        EXPECT_EQ(r.error().Message(), c.err) << c.in;
      }
    } else {
      EXPECT_TRUE(r) << c.in;
      if (r) {
        EXPECT_EQ(*r, c.want) << c.in;
      }
    }
  }
}

// A datagram that opens to nothing must not surface as an empty read or an error: the one ReadFrom
// below has to pass over it and return the packet sent after it.
TEST(HysteriaCarriers, XPlusConnDropsShortDatagramsAndReadsTheNext) {
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto key = std::make_shared<obfs::XPlusObfuscator>(Text("k"));
    auto a = Loopback(), b = Loopback();
    auto oa = std::make_shared<conns::udp::ObfsUDPConn>(a, key);
    auto ob = std::make_shared<conns::udp::ObfsUDPConn>(b, key);
    // Raw: 16 bytes (a salt and nothing), then a proper packet.
    std::vector<uint8_t> salt(16, 9);
    // This goes first so that it is queued ahead of the real packet; sent afterwards, it would
    // still be unread when ReadFrom returned and the drop would go untested.
    HY_REQUIRE(co_await a->WriteTo(salt, AddrOf(*b)), "raw send");
    const auto msg = Text("through xplus");
    auto w = co_await oa->WriteTo(msg, AddrOf(*b));
    HY_REQUIRE(w && *w == msg.size(), "obfuscated send");
    std::vector<uint8_t> buf(2000);
    auto r = co_await ob->ReadFrom(buf);
    HY_REQUIRE(r, r.error().Message());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r->n), msg);
    EXPECT_EQ(r->addr.AddrPortValue(), a->LocalAddr().AddrPortValue());
    // On the wire it is 16 bytes longer.
    (void)co_await oa->WriteTo(msg, AddrOf(*b));
    // Reading from b itself, not through ob, shows the datagram as it is on the wire, with the
    // 16-byte salt still in front.
    auto raw = co_await b->ReadFrom(buf);
    HY_REQUIRE(raw, "raw read");
    EXPECT_EQ(raw->n, msg.size() + 16);
    (void)oa->Close();
    (void)ob->Close();
  }));
}

TEST(HysteriaCarriers, VideoCallHeaderAndSequence) {
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto a = Loopback(), b = Loopback();
    auto w = conns::wechat::NewObfsWeChatUDPConn(a, std::make_shared<obfs::DummyObfuscator>());
    const uint32_t first = w->SN();
    EXPECT_LE(first, 65535u) << "the sequence starts from 16 random bits";
    std::vector<uint8_t> buf(2000);
    for (uint32_t i = 0; i < 3; i++) {
      const auto msg = Text("call " + std::to_string(i));
      HY_REQUIRE(co_await w->WriteTo(msg, AddrOf(*b)), "send");
      auto r = co_await b->ReadFrom(buf);
      HY_REQUIRE(r, "raw read");
      HY_REQUIRE(r->n == 13 + msg.size(), r->n);
      // The start fits 16 bits but the counter has 32: a start of 65534 gives 65534, 65535 and
      // then 65536, whose bytes are 00 01 00 00. The expected header is therefore built from all
      // four bytes of the sum.
      const uint32_t sn = first + i;
      const std::vector<uint8_t> want = {0xa1, 0x08, uint8_t(sn >> 24), uint8_t(sn >> 16), uint8_t(sn >> 8), uint8_t(sn),
                                         0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 13), want) << i;
      EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 13, buf.begin() + r->n), msg);
    }
    // The sequence wraps at 2^32.
    auto wrap = std::make_shared<conns::wechat::ObfsWeChatUDPConn>(a, std::make_shared<obfs::DummyObfuscator>(),
                                                                   0xffffffffu);
    // The constructor takes the sequence number directly, so the wrap can be reached in two
    // writes: the first carries 0xffffffff, the second 0.
    for (uint32_t want : {0xffffffffu, 0u}) {
      HY_REQUIRE(co_await wrap->WriteTo(Text("x"), AddrOf(*b)), "send");
      auto r = co_await b->ReadFrom(buf);
      HY_REQUIRE(r && r->n == 14, "raw read");
      // The casts keep the shifts unsigned; a bare uint8_t is promoted to int, where 0xff << 24
      // does not fit as a positive value.
      EXPECT_EQ(uint32_t(buf[2]) << 24 | uint32_t(buf[3]) << 16 | uint32_t(buf[4]) << 8 | buf[5], want);
    }
    // Reading: 13 bytes or fewer give 0 bytes and no error; the header is skipped unchecked.
    auto rb = conns::wechat::NewObfsWeChatUDPConn(b, std::make_shared<obfs::DummyObfuscator>());
    struct Case {
      std::vector<uint8_t> raw;
      std::string want;
    };
    // The first two rows end within or exactly at the header. In the third, "0123456789abc" is 13
    // characters long and stands where the header would be, so "payload" is what remains even
    // though none of the header bytes match.
    const Case cases[] = {
        {std::vector<uint8_t>(10, 0xee), ""},
        {std::vector<uint8_t>(13, 0xee), ""},
        {Text("0123456789abcpayload"), "payload"},
    };
    for (const auto& c : cases) {
      HY_REQUIRE(co_await a->WriteTo(c.raw, AddrOf(*b)), "raw send");
      auto r = co_await rb->ReadFrom(buf);
      HY_REQUIRE(r, r.error().Message());
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + r->n), c.want) << c.raw.size();
    }
    (void)a->Close();
    (void)b->Close();
  }));
}

// Runs the carrier choice once per row and checks which class comes back and how many sockets were
// asked for on the way. The class is found by dynamic_cast, so a carrier type added to the choice
// needs a branch here too, or it is reported as "socket".
TEST(HysteriaCarriers, ChoiceByProtocol) {
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto server = Loopback();
    const NetAddr to = AddrOf(*server);
    auto key = std::make_shared<obfs::XPlusObfuscator>(Text("k"));
    struct Case {
      const char* protocol;
      const char* ports;
      bool xplus;
      const char* err;
      const char* kind;
      int listens;
    };
    // Ports turn "udp" into the hopping connection, while "wechat-video" gives the same carrier
    // with or without them. The protocol is case-sensitive, so "UDP" is refused. The failing rows
    // expect 0 listens: a bad protocol or port list must be found before a socket is opened.
    const Case cases[] = {
        {"", "", false, nullptr, "socket", 1},
        {"udp", "", true, nullptr, "xplus", 1},
        {"udp", "1000-1002", false, nullptr, "hop", 1},
        {"wechat-video", "1000-1002", false, nullptr, "wechat", 1},
        {"wechat-video", "", true, nullptr, "wechat", 1},
        {"faketcp", "", false, "faketcp is not supported on this platform", nullptr, 0},
        {"UDP", "", false, "unsupported protocol: UDP", nullptr, 0},
        {"udp", "1000-", false, "invalid port range", nullptr, 0},
    };
    for (const auto& c : cases) {
      // A new dialer for each row makes its listen count start from zero.
      auto d = std::make_shared<LoopbackDialer>();
      obfs::ObfuscatorPtr o;
      if (c.xplus) o = key;
      auto pc = co_await transport::quicPacketConn(c.protocol, to, c.ports, o, 10s, d);
      if (c.err) {
        EXPECT_FALSE(pc) << c.protocol;
        if (!pc) {
          EXPECT_EQ(pc.error().Message(), c.err) << c.protocol;
        }
        EXPECT_EQ(d->listens, c.listens) << c.protocol;
        continue;
      }
      HY_REQUIRE(pc, c.protocol << ": " << pc.error().Message());
      // The three classes are final and unrelated to each other, so at most one cast succeeds and
      // their order doesn't matter; "socket" is whatever is left.
      const std::string kind = dynamic_cast<ObfsUDPHopClientPacketConn*>(pc->get())          ? "hop"
                               : dynamic_cast<conns::wechat::ObfsWeChatUDPConn*>(pc->get()) ? "wechat"
                               : dynamic_cast<conns::udp::ObfsUDPConn*>(pc->get())          ? "xplus"
                                                                                             : "socket";
      EXPECT_EQ(kind, c.kind) << c.protocol << " " << c.ports;
      EXPECT_EQ(d->listens, c.listens) << c.protocol;
      // Every carrier asks for its socket towards the resolved server address.
      if (!d->listenedFor.empty()) {
        EXPECT_EQ(d->listenedFor[0], to) << c.protocol;
      }
      (void)(*pc)->Close();
    }
    (void)server->Close();
  }));
}

// A batch laid out as the QUIC connection lays it out: datagram i behind `room` bytes, at a
// stride of room + segment, each filled with its own byte.
std::vector<uint8_t> BatchOf(size_t room, size_t segment, size_t count, size_t last) {
  // Only the last datagram may be shorter, and nothing pads it. With room 16, segment 1200, count
  // 3 and last 500 the size is 2 * 1216 + 16 + 500 = 2948 bytes.
  std::vector<uint8_t> b((count - 1) * (room + segment) + room + last, 0);
  for (size_t i = 0; i < count; i++) {
    const size_t len = i + 1 < count ? segment : last;
    std::fill_n(b.begin() + ptrdiff_t(i * (room + segment) + room), len, uint8_t(0x30 + i));
  }
  return b;
}

TEST(HysteriaCarriers, BatchesGoOutAsSeparateObfuscatedDatagrams) {
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    // The salt of the n-th packet is sixteen bytes of n, so every datagram on the wire can
    // be compared with the copying form of the same packet.
    uint8_t draw = 0;
    auto fixed = [&](std::span<uint8_t> salt) { std::fill(salt.begin(), salt.end(), ++draw); };
    // The generator captures draw by reference and is shared by the rows below, so the salts keep
    // counting up from one row to the next instead of starting over.
    auto xplus = std::make_shared<obfs::XPlusObfuscator>(Text("batch key"), fixed);
    uint8_t refDraw = 0;
    obfs::XPlusObfuscator ref(Text("batch key"), [&](std::span<uint8_t> salt) { std::fill(salt.begin(), salt.end(), ++refDraw); });
    struct Case {
      const char* what;
      bool obfuscated;
      size_t segment, count, last;
    };
    const Case cases[] = {
        {"three, the last shorter", true, 1200, 3, 500},
        {"a full batch of full packets", true, 1252, 32, 1252},
        {"one packet", true, 1252, 1, 40},
        {"two, the last of one byte", true, 1252, 2, 1},
        {"no obfuscator: as they are", false, 1200, 4, 7},
    };
    auto a = Loopback(), b = Loopback();
    std::vector<uint8_t> buf(4000);
    for (const auto& c : cases) {
      auto conn = std::make_shared<conns::udp::ObfsUDPConn>(a, c.obfuscated ? obfs::ObfuscatorPtr(xplus) : nullptr);
      const size_t room = c.obfuscated ? 16 : 0;
      EXPECT_EQ(conn->BatchHeadroom(), std::optional<size_t>(room)) << c.what;
      auto batch = BatchOf(room, c.segment, c.count, c.last);
      const auto plain = batch;
      auto w = co_await conn->WriteBatch(batch, c.segment, c.count, c.last, AddrOf(*b));
      HY_REQUIRE(w, c.what << ": " << w.error().Message());
      for (size_t i = 0; i < c.count; i++) {
        const size_t len = i + 1 < c.count ? c.segment : c.last;
        auto r = co_await b->ReadFrom(buf);
        HY_REQUIRE(r, r.error().Message());
        // Each datagram must arrive on its own and in order, even if the whole batch went to the
        // kernel as a single send.
        HY_REQUIRE(r->n == room + len, c.what << ": datagram " << i << " has " << r->n << " bytes");
        const std::span<const uint8_t> packet(plain.data() + i * (room + c.segment) + room, len);
        std::vector<uint8_t> want(room + len);
        if (c.obfuscated) {
          // The reference draws the same salt as the batch did for this packet, so the in-place
          // and the copying form must agree in every byte.
          HY_REQUIRE(ref.Obfuscate(packet, want) == room + len, "reference form");
        } else {
          std::copy(packet.begin(), packet.end(), want.begin());
        }
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(r->n)), want) << c.what << " " << i;
      }
      // The connection is new in each row, so its counters cover just this batch. Whether the
      // kernel takes segmentation offload depends on the machine; a refusal is accepted as long as
      // the datagrams above arrived.
      if (c.count > 1) {
        EXPECT_TRUE(conn->Stats().batchSends == 1 || conn->Stats().offloadRefused) << c.what << ": one send";
      }
    }
    // Malformed batches are refused before anything is touched.
    auto conn = std::make_shared<conns::udp::ObfsUDPConn>(a, xplus);
    struct Bad {
      size_t segment, count, last, size;
    };
    // In order: no datagrams, an empty last one, a last one longer than the segment, a buffer too
    // small, and one datagram over kMaxBatch. Each row breaks one rule. The fourth would need 2 *
    // 116 + 16 + 50 = 298 bytes and has 100, while the fifth needs 64 * 116 + 16 + 100 = 7540 and
    // has 8000, so there only the count is wrong.
    const Bad bad[] = {{100, 0, 10, 200}, {100, 2, 0, 300}, {100, 2, 101, 300}, {100, 3, 50, 100}, {100, 65, 100, 8000}};
    for (const auto& c : bad) {
      std::vector<uint8_t> junk(c.size, 7);
      const auto before = junk;
      auto w = co_await conn->WriteBatch(junk, c.segment, c.count, c.last, AddrOf(*b));
      EXPECT_FALSE(w) << c.count << "/" << c.last << "/" << c.size;
      EXPECT_EQ(junk, before);
    }
    (void)a->Close();
    (void)b->Close();
  }));
}

TEST(HysteriaCarriers, ReadBatchTakesWhatCameAndDropsWhatDoesNotOpen) {
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto key = std::make_shared<obfs::XPlusObfuscator>(Text("k"));
    auto a = Loopback(), b = Loopback();
    auto oa = std::make_shared<conns::udp::ObfsUDPConn>(a, key);
    auto ob = std::make_shared<conns::udp::ObfsUDPConn>(b, key);
    using Received = component::quic::BatchPacketConn::Received;
    std::vector<std::vector<uint8_t>> slotsMem(8, std::vector<uint8_t>(2048));
    std::vector<Received> slots(8);
    auto reset = [&] {
      // After a read, a slot's data covers only the packet it received. Before the slots are used
      // again, each must get its full 2048 bytes back, or the next read would have too little
      // space.
      for (size_t i = 0; i < slots.size(); i++) slots[i] = {slotsMem[i], {}, 0};
    };
    reset();
    EXPECT_EQ(ob->ReadBatch(slots), 0u) << "nothing there";
    struct Item {
      bool obfuscated;
      std::vector<uint8_t> bytes;
      bool kept;
    };
    const std::vector<Item> items = {
        {true, Text("first"), true},
        {false, std::vector<uint8_t>(16, 9), false},  // a salt and nothing
        {true, Text("second"), true},
        {false, std::vector<uint8_t>(3000, 1), false},  // larger than its slot
        {true, std::vector<uint8_t>(1200, 0x55), true},
    };
    for (const auto& it : items) {
      // Not a conditional expression with an await in each branch, which GCC 12 compiles wrong.
      Result<size_t> w = size_t{0};
      if (it.obfuscated) {
        w = co_await oa->WriteTo(it.bytes, AddrOf(*b));
      } else {
        w = co_await a->WriteTo(it.bytes, AddrOf(*b));
      }
      HY_REQUIRE(w, w.error().Message());
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Loopback delivers during the send: all five are queued now.
    const size_t n = ob->ReadBatch(slots);
    // Five datagrams were taken from the socket but three are returned: dropped ones leave no gap,
    // so the kept packets fill the slots from the front, which is why k advances only for kept
    // items.
    HY_REQUIRE(n == 3, n);
    size_t k = 0;
    for (const auto& it : items) {
      if (!it.kept) continue;
      EXPECT_EQ(std::vector<uint8_t>(slots[k].data.begin(), slots[k].data.end()), it.bytes) << k;
      EXPECT_EQ(slots[k].from, a->LocalAddr().AddrPortValue()) << k;
      // The arrival time is on the system clock, not the steady one. The wide margins, 10 s back
      // and 1 s ahead, leave room for a slow run and small clock differences.
      EXPECT_GT(slots[k].realtime_ns, now - 10'000'000'000) << "the kernel's arrival time";
      EXPECT_LE(slots[k].realtime_ns, now + 1'000'000'000);
      k++;
    }
    reset();
    EXPECT_EQ(ob->ReadBatch(slots), 0u) << "drained";
    // Dropped datagrams are not counted, and neither are the calls that found nothing.
    EXPECT_EQ(ob->Stats().batchReads, 3u);
    // Over anything but a UDP socket there is nothing to take without waiting.
    auto counted = std::make_shared<testing::CountedPacketConn>(b, std::make_shared<int>(0));
    auto over = std::make_shared<conns::udp::ObfsUDPConn>(counted, key);
    // With this datagram waiting at b, the 0 below comes from the wrapper in between and not from
    // an empty socket.
    HY_REQUIRE(co_await oa->WriteTo(Text("third"), AddrOf(*b)), "send");
    EXPECT_EQ(over->ReadBatch(slots), 0u);
    (void)a->Close();
    (void)b->Close();
  }));
}

// Returns what the kernel reports, which need not be what was set: Linux doubles the requested
// value. Callers should compare two reported sizes with each other, not with the number they asked
// for.
int ReceiveBuffer(const UDPConnPtr& u) {
  int v = 0;
  socklen_t l = sizeof v;
  getsockopt(u->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &v, &l);
  return v;
}

TEST(HysteriaHopping, LateAnswersSocketsAndPorts) {
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    // Three server sockets; the port list names them.
    std::vector<UDPConnPtr> servers = {Loopback(), Loopback(), Loopback()};
    std::string ports;
    for (auto& s : servers) ports += (ports.empty() ? "" : ",") + std::to_string(s->LocalAddr().Port());
    auto d = std::make_shared<LoopbackDialer>();
    const std::string server = "127.0.0.1:" + std::to_string(servers[0]->LocalAddr().Port());
    // With an interval of one hour the hop task stays idle for the whole test, so each hop is one
    // the test calls itself and the listen and close counts are exact.
    auto h = co_await ObfsUDPHopClientPacketConn::New(server, ports, 1h, nullptr, d);
    HY_REQUIRE(h, h.error().Message());
    auto hop = *h;
    EXPECT_EQ(hop->ServerAddrs().size(), 3u);
    EXPECT_EQ(d->listens, 1);
    EXPECT_TRUE(hop->SetReadDeadline(SteadyClock::now()));  // accepted, no effect

    std::vector<uint8_t> buf(2000);
    // A send reaches the port addrIndex names, whatever address the caller gives.
    auto sendAndSee = [&](std::string text) -> awaitable<Result<NetAddr>> {
      // The destination given here belongs to none of the servers; the text arrives only if the
      // connection ignores it and uses its own current port.
      auto w = co_await hop->WriteTo(Text(text), NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 9)));
      if (!w) co_return w.error();
      // No hop runs between the write and this line, so AddrIndex() still names the port that was
      // written to.
      const uint16_t port = hop->ServerAddrs()[hop->AddrIndex()].Port();
      for (auto& s : servers) {
        if (s->LocalAddr().Port() != port) continue;
        auto r = co_await s->ReadFrom(buf);
        if (!r) co_return r.error();
        if (std::string(buf.begin(), buf.begin() + r->n) != text) co_return NewError("wrong bytes");
        // The sender's address as the server sees it identifies the client's local socket, which
        // lets the caller tell one hop's socket from the next.
        co_return r->addr;
      }
      co_return NewError("no such port");
    };
    auto first = co_await sendAndSee("one");
    HY_REQUIRE(first, first.error().Message());

    const int before = ReceiveBuffer(d->sockets[0]->Socket());
    // Applied to the socket that is already open, and remembered: the check after the hop expects
    // the same size on a socket that didn't exist yet.
    HY_REQUIRE(hop->SetReadBuffer(4096), "SetReadBuffer");
    const int applied = ReceiveBuffer(d->sockets[0]->Socket());
    EXPECT_NE(applied, before);

    co_await hop->hop();
    EXPECT_EQ(d->listens, 2);
    // The first hop has no older socket to retire, so sockets[0] becomes the previous one and
    // nothing closes.
    EXPECT_EQ(d->closes, 0) << "the previous socket stays open";
    EXPECT_EQ(ReceiveBuffer(d->sockets[1]->Socket()), applied) << "the buffer size goes to later sockets";
    auto second = co_await sendAndSee("two");
    HY_REQUIRE(second, second.error().Message());
    EXPECT_NE(second->AddrPortValue(), first->AddrPortValue()) << "a new local socket";

    // A late answer to the previous socket still arrives, from the udp-hop address.
    HY_REQUIRE(co_await servers[0]->WriteTo(Text("late"), *first), "late send");
    auto late = co_await hop->ReadFrom(buf);
    HY_REQUIRE(late, late.error().Message());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + late->n), "late");
    EXPECT_EQ(late->addr.Network(), "udp-hop");
    // The address is the one given to New, not that of the server socket that answered, so the
    // caller sees one stable peer across hops.
    EXPECT_EQ(late->addr.String(), server);
    HY_REQUIRE(co_await servers[1]->WriteTo(Text("new"), *second), "send to the new socket");
    auto fresh = co_await hop->ReadFrom(std::span<uint8_t>(buf).first(2));
    HY_REQUIRE(fresh, fresh.error().Message());
    EXPECT_EQ(fresh->n, 2u) << "a short buffer takes what fits";

    // A failed socket skips the hop.
    d->failNext = true;
    co_await hop->hop();
    // The failed attempt counts as a listen but changes nothing else: sockets[0] is still the
    // previous socket and sockets[1] the current one. If a failure moved them along, the
    // connection would lose a working socket for nothing.
    EXPECT_EQ(d->listens, 3);
    EXPECT_EQ(d->closes, 0);
    // The next hop closes the first socket.
    co_await hop->hop();
    // Now sockets[0] is retired, sockets[1] becomes the previous one and the new socket the
    // current one.
    EXPECT_EQ(d->listens, 4);
    EXPECT_EQ(d->closes, 1);
    EXPECT_TRUE(d->sockets[0]->Closed());
    EXPECT_FALSE(d->sockets[1]->Closed());

    EXPECT_TRUE(hop->Close());
    EXPECT_TRUE(hop->Close()) << "a second close succeeds";
    // Four listens, one of them failed, opened three sockets. The last hop closed one, Close the
    // other two, and the second Close added none.
    EXPECT_EQ(d->closes, 3);
    auto after = co_await hop->ReadFrom(buf);
    HY_REQUIRE(!after, "a read after Close");
    EXPECT_EQ(after.error(), ErrNetClosing);
    for (auto& s : servers) (void)s->Close();
  }));
}

// Batches through the hopping connection: they go to the current socket and port, and what
// every socket reads is taken many at a time, reported from the udp-hop address.
TEST(HysteriaHopping, BatchesFollowTheHops) {
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    std::vector<UDPConnPtr> servers = {Loopback(), Loopback()};
    std::string ports;
    for (auto& s : servers) ports += (ports.empty() ? "" : ",") + std::to_string(s->LocalAddr().Port());
    auto d = std::make_shared<LoopbackDialer>();
    d->raw = true;
    auto key = std::make_shared<obfs::XPlusObfuscator>(Text("hop key"));
    const std::string server = "127.0.0.1:" + std::to_string(servers[0]->LocalAddr().Port());
    auto h = co_await ObfsUDPHopClientPacketConn::New(server, ports, 1h, key, d);
    HY_REQUIRE(h, h.error().Message());
    auto hop = *h;
    EXPECT_EQ(hop->BatchHeadroom(), std::optional<size_t>(16));
    std::vector<uint8_t> buf(4000), plain(4000);
    // Sends a batch of three and reads them at the server socket of the current port: the
    // local address they came from.
    auto batchAndSee = [&]() -> awaitable<Result<NetAddr>> {
      // Two datagrams of 300 bytes and one of 20, each behind the 16 bytes of room that the salt
      // needs.
      auto batch = BatchOf(16, 300, 3, 20);
      auto w = co_await hop->WriteBatch(batch, 300, 3, 20, NetAddr("udp", AddrPort(IP::V4(192, 0, 2, 1), 9)));
      if (!w) co_return w.error();
      const uint16_t port = hop->ServerAddrs()[hop->AddrIndex()].Port();
      NetAddr from;
      for (auto& s : servers) {
        if (s->LocalAddr().Port() != port) continue;
        for (size_t i = 0; i < 3; i++) {
          auto r = co_await s->ReadFrom(buf);
          if (!r) co_return r.error();
          const size_t n = key->Deobfuscate(std::span<const uint8_t>(buf.data(), r->n), plain);
          // Both the length and the fill byte are checked: datagrams 0 and 1 have 300 bytes of
          // 0x30 and 0x31, datagram 2 has 20 bytes of 0x32, so a swapped or merged datagram is
          // noticed.
          if (n != (i < 2 ? 300u : 20u) || plain[0] != uint8_t(0x30 + i)) co_return Errorf("datagram %d wrong", int(i));
          from = r->addr;
        }
      }
      if (!from) co_return NewError("no such port");
      co_return from;
    };
    auto first = co_await batchAndSee();
    HY_REQUIRE(first, first.error().Message());
    co_await hop->hop();
    auto second = co_await batchAndSee();
    HY_REQUIRE(second, second.error().Message());
    EXPECT_NE(second->AddrPortValue(), first->AddrPortValue()) << "the new socket";

    // Answers to both sockets: the first by a read, the rest without waiting.
    std::multiset<std::string> sent, got;
    for (int i = 0; i < 6; i++) {
      const std::string text = "answer " + std::to_string(i);
      std::vector<uint8_t> wire(64);
      const size_t n = key->Obfuscate(Text(text), wire);
      // Odd answers go to the previous socket and even ones to the current, three each, so the
      // test passes only if both are still read.
      HY_REQUIRE(co_await servers[0]->WriteTo(std::span<const uint8_t>(wire.data(), n), i % 2 ? *first : *second), "send");
      sent.insert(text);
    }
    // This read waits until something has come; ReadBatch never waits and could find the queue
    // still empty.
    auto r = co_await hop->ReadFrom(buf);
    HY_REQUIRE(r, r.error().Message());
    got.insert(std::string(buf.begin(), buf.begin() + ptrdiff_t(r->n)));
    using Received = component::quic::BatchPacketConn::Received;
    std::vector<std::vector<uint8_t>> mem(4, std::vector<uint8_t>(2048));
    std::vector<Received> slots(4);
    // Five answers remain for four slots, so at least two calls are needed. The loop is bounded at
    // 500 rounds, about 2.5 s of sleeping, so a lost packet fails the comparison below instead of
    // hanging the test.
    for (int round = 0; round < 500 && got.size() < sent.size(); round++) {
      for (size_t i = 0; i < slots.size(); i++) slots[i] = {mem[i], {}, 0};
      const size_t n = hop->ReadBatch(slots);
      for (size_t i = 0; i < n; i++) {
        got.insert(std::string(slots[i].data.begin(), slots[i].data.end()));
        EXPECT_EQ(slots[i].from, hop->ServerAddr().AddrPortValue()) << "from the udp-hop address";
      }
      // Sleeping suspends this coroutine and gives the receive tasks time to queue more.
      if (n == 0) co_await SleepFor(5ms);
    }
    EXPECT_EQ(got, sent);
    (void)hop->Close();
    for (size_t k = 0; k < slots.size(); k++) slots[k] = {mem[k], {}, 0};
    EXPECT_EQ(hop->ReadBatch(slots), 0u) << "closed";
    for (auto& s : servers) (void)s->Close();
  }));
}

// A batch (or datagram) that waits for room in a socket a hop then retires is lost, as it
// would be on the way; a failure of the socket still in use is reported.
TEST(HysteriaHopping, WritesCaughtByAHopAreLost) {
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto s = Loopback();
    auto d = std::make_shared<LoopbackDialer>();
    // A write on the dialer's sockets waits until it gets a value from this channel, so the test
    // decides what happens to the socket while the write is pending.
    d->gate = std::make_shared<Channel<int>>(16);
    const std::string server = "127.0.0.1:" + std::to_string(s->LocalAddr().Port());
    auto key = std::make_shared<obfs::XPlusObfuscator>(Text("k"));
    auto h = co_await ObfsUDPHopClientPacketConn::New(server, std::to_string(s->LocalAddr().Port()), 1h, key, d);
    HY_REQUIRE(h, h.error().Message());
    auto hop = *h;
    struct Case {
      const char* what;
      bool batch;
      int hops;  // while the write waits
      bool closeCurrent;
      bool wantOk;
    };
    // One hop makes the writing socket the previous one, which is still open, so the write goes
    // through. A second hop closes it, and the write then counts as sent although it is lost. A
    // socket closed without a hop is still the current one, so its error must reach the caller;
    // otherwise a dead connection would look healthy.
    const Case cases[] = {
        {"batch, its socket retired", true, 2, false, true},
        {"datagram, its socket retired", false, 2, false, true},
        {"batch, its socket now the previous one", true, 1, false, true},
        {"batch, its socket closed while current", true, 0, true, false},
        {"datagram, its socket closed while current", false, 0, true, false},
    };
    for (const auto& c : cases) {
      std::optional<bool> ok;
      auto batch = std::make_shared<std::vector<uint8_t>>(BatchOf(16, 100, 2, 10));
      // The lambda captures nothing and takes all it needs as parameters. Parameters are copied
      // into the coroutine's frame, whereas captures live in the lambda object, a temporary that
      // is gone while the task still waits. The shared pointers keep the connection and the batch
      // alive just as long.
      Spawn([](std::shared_ptr<ObfsUDPHopClientPacketConn> hop, std::shared_ptr<std::vector<uint8_t>> batch, bool asBatch,
               std::optional<bool>* ok) -> awaitable<void> {
        if (asBatch) {
          auto w = co_await hop->WriteBatch(*batch, 100, 2, 10, NetAddr());
          *ok = bool(w);
        } else {
          // A datagram lost to a hop must still report its full length, 3 for "one", as a
          // delivered one does.
          auto w = co_await hop->WriteTo(Text("one"), NetAddr());
          *ok = w && *w == 3;
        }
      }(hop, batch, c.batch, &ok));
      co_await SleepFor(1ms);
      // An empty optional means that the write has not returned. Without this check a write that
      // never waited would finish before the hops and the case would prove nothing.
      HY_REQUIRE(!ok, c.what << ": the write waits at the gate");
      // Taken before the hops, because each of them adds a newer socket at the back.
      auto waiting = d->sockets.back();
      for (int i = 0; i < c.hops; i++) co_await hop->hop();
      if (c.closeCurrent) (void)waiting->Close();
      // Every waiting write goes through the gate now.
      for (int i = 0; i < 4; i++) (void)d->gate->TrySend(0);
      for (int i = 0; i < 400 && !ok; i++) co_await SleepFor(5ms);
      HY_REQUIRE(ok, c.what << ": the write ended");
      EXPECT_EQ(*ok, c.wantOk) << c.what;
      // Values left in the gate would let the next case's write pass at once, before its hops or
      // its close.
      while (d->gate->TryReceive()) {
      }
      if (c.closeCurrent) co_await hop->hop();  // a working socket for the next case
    }
    (void)hop->Close();
    (void)s->Close();
  }));
}

TEST(HysteriaHopping, ReadWaitingAtCloseEndsAndTicksHop) {
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    auto s = Loopback();
    auto d = std::make_shared<LoopbackDialer>();
    const std::string server = "127.0.0.1:" + std::to_string(s->LocalAddr().Port());
    auto h = co_await ObfsUDPHopClientPacketConn::New(server, std::to_string(s->LocalAddr().Port()), 50ms, nullptr, d);
    HY_REQUIRE(h, h.error().Message());
    // The hop task opens sockets on its own.
    for (int i = 0; i < 400 && d->listens < 3; i++) co_await SleepFor(50ms);
    EXPECT_GE(d->listens, 3);
    bool ended = false;
    Spawn([](std::shared_ptr<ObfsUDPHopClientPacketConn> c, bool* ended) -> awaitable<void> {
      std::vector<uint8_t> b(100);
      auto r = co_await c->ReadFrom(b);
      EXPECT_FALSE(r);
      *ended = true;
    }(*h, &ended));
    // Gives the spawned read time to start waiting, so that Close has to wake it and not merely
    // refuse a later read.
    co_await SleepFor(20ms);
    (void)(*h)->Close();
    for (int i = 0; i < 200 && !ended; i++) co_await SleepFor(10ms);
    EXPECT_TRUE(ended);
    const int listens = d->listens;
    // Four times the hop interval: a hop task that outlived Close would have opened a socket by
    // now.
    co_await SleepFor(200ms);
    EXPECT_EQ(d->listens, listens) << "no hops after Close";
    // The sum covers the sockets retired by hops as well as the previous and current ones that
    // Close had to shut.
    EXPECT_EQ(d->closes, d->listens) << "every socket closed";
    (void)s->Close();
  }));
}

TEST(HysteriaHopping, BadInput) {
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    struct Case {
      const char* server;
      const char* ports;
      const char* err;
    };
    // The first two rows fail in the port list, an empty one included, and the last in the
    // dialer's name lookup, whose error is passed on unchanged.
    const Case cases[] = {
        {"127.0.0.1:1", "", "invalid port"},
        {"127.0.0.1:1", "1-", "invalid port range"},
        {"name.invalid:1", "1", "test: cannot resolve name.invalid:1"},
    };
    for (const auto& c : cases) {
      auto d = std::make_shared<LoopbackDialer>();
      auto h = co_await ObfsUDPHopClientPacketConn::New(c.server, c.ports, 1s, nullptr, d);
      EXPECT_FALSE(h) << c.ports;
      if (!h) {
        EXPECT_EQ(h.error().Message(), c.err);
      }
      // Both the ports and the name must be settled before a socket is requested, so a failed New
      // leaves nothing to close.
      EXPECT_EQ(d->listens, 0);
    }
  }));
}

}  // namespace
}  // namespace engine::transport::hysteria
