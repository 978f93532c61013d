// The DHCPv4 codec against bytes written by hand from RFC 2131/2132, and discovery against a
// scripted responder on loopback: datagrams that must be skipped before the right OFFER, an
// OFFER without servers, silence, and the socket closed on every path.

#include "core/engine/component/dhcp/dhcp.h"

#include <gtest/gtest.h>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"

namespace engine::component::dhcp {
namespace {

using namespace std::chrono_literals;

// Turns hex text into bytes. Spaces may stand between bytes but not inside one, and each group
// needs an even number of digits, since two are read at a time. Setting bit 0x20 accepts both
// letter cases: "3F" gives 3 << 4 | 15 = 0x3f.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(uint8_t(v(s[i]) << 4 | v(s[i + 1])));
    i += 2;
  }
  return out;
}
std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The same six bytes are spelled out as 02005e100001 in the hand-written messages, so a change
// here has to be made there too.
const std::vector<uint8_t> kHw = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};

// A BOOTREPLY header for xid offering 10.77.0.50, then the cookie and the given options.
std::vector<uint8_t> Reply(std::string_view xid, std::string_view options) {
  // The parts before the cookie add up to 4 + 4 + 4 + 16 + 16 + 64 + 128 = 236 bytes, the fixed
  // header ParseReply expects; the options therefore start at offset 240. xid must be eight hex
  // digits or everything behind it shifts.
  return Cat({Hex("02 01 06 00"), Hex(xid), Hex("0000 8000"), Hex("00000000 0a4d0032 0a4d0001 00000000"),
              Hex("02005e100001"), Zeros(10), Zeros(64), Zeros(128), Hex("63825363"), Hex(options)});
}

TEST(DHCPCodec, DiscoverBytes) {
  // Spelled out byte by byte instead of with the codec's constants, so a wrong constant shows up
  // as a difference.
  const std::vector<uint8_t> want = Cat({
      Hex("01 01 06 00"),          // BOOTREQUEST, Ethernet, 6-byte address, no hops
      Hex("12345678"),             // xid
      Hex("0000 8000"),            // secs, the broadcast flag
      Zeros(16),                   // ciaddr, yiaddr, siaddr, giaddr
      Hex("02005e100001"), Zeros(10),  // chaddr
      Zeros(64), Zeros(128),       // sname, file
      Hex("63825363"),             // magic cookie
      Hex("35 01 01"),             // DHCPDISCOVER
      Hex("37 04 01 03 0f 06"),    // parameters: mask, router, domain name, DNS servers
      Hex("ff"),
  });
  std::vector<uint8_t> padded = want;
  // The message proper is 250 bytes long; the remaining 50 are zero padding behind the end option.
  padded.resize(300, 0);
  EXPECT_EQ(NewDiscover(kHw, 0x12345678), padded);
  // An address longer than chaddr is cut to its 16 bytes.
  std::vector<uint8_t> long_hw(20, 0xab);
  auto d = NewDiscover(long_hw, 1);
  EXPECT_EQ(d[2], 16);
  // The address field begins at offset 28 and ends before 44, so this checks all 16 bytes that
  // were kept.
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 28, d.begin() + 44), std::vector<uint8_t>(16, 0xab));
}

TEST(DHCPCodec, ParseReplyTable) {
  // The defaults of type and dns serve the rejected cases, which are never compared beyond ok, and
  // the accepted ones that carry no servers.
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    bool ok;
    uint8_t type = 0;
    std::vector<std::string> dns = {};
  };
  const std::vector<uint8_t> offer = Reply("cafebabe", "35 01 02 36 04 0a4d0001 06 08 c0000235 c0000236 ff");
  std::vector<uint8_t> short_by_one = offer;
  // One byte below the smallest length accepted, 236 + 4 = 240.
  short_by_one.resize(239);
  std::vector<uint8_t> bad_cookie = offer;
  // Offset 236 is the first cookie byte, 0x63 in a valid message.
  bad_cookie[236] = 0x64;
  std::vector<uint8_t> request = offer;
  request[0] = 1;
  // A DNS option whose length does not divide by 4 still parses and just yields no servers, while
  // broken framing rejects the whole message. The two zeros after ff in the split option show that
  // nothing behind the end is read. With no options at all the loop never runs, and the missing
  // end is the error.
  const Case cases[] = {
      {"offer with two servers", offer, true, 2, {"192.0.2.53", "192.0.2.54"}},
      {"ack", Reply("cafebabe", "35 01 05 06 04 c0000235 ff"), true, 5, {"192.0.2.53"}},
      {"pads before options", Reply("cafebabe", "00 00 35 01 02 00 06 04 c0000235 ff"), true, 2, {"192.0.2.53"}},
      {"option 6 in two parts", Reply("cafebabe", "06 02 c000 35 01 02 06 02 0235 ff 00 00"), true, 2, {"192.0.2.53"}},
      {"no option 6", Reply("cafebabe", "35 01 02 ff"), true, 2},
      {"option 6 of 5 bytes", Reply("cafebabe", "35 01 02 06 05 c000023501 ff"), true, 2},
      {"option 6 empty", Reply("cafebabe", "35 01 02 06 00 ff"), true, 2},
      {"no message type", Reply("cafebabe", "06 04 c0000235 ff"), true, 0, {"192.0.2.53"}},
      {"header only", Cat({Reply("cafebabe", "")}), false},
      {"shorter than header and cookie", short_by_one, false},
      {"bad magic cookie", bad_cookie, false},
      {"a request", request, false},
      {"option runs past the end", Reply("cafebabe", "35 01 02 06 08 c0000235"), false},
      {"option length byte missing", Reply("cafebabe", "35 01 02 06"), false},
      {"no end option", Reply("cafebabe", "35 01 02 06 04 c0000235"), false},
      {"message type of two bytes", Reply("cafebabe", "35 02 02 00 ff"), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ParseReply(c.wire);
    ASSERT_EQ(bool(r), c.ok) << (r ? "" : r.error().Message());
    // A rejected message has no value to compare.
    if (!r) continue;
    EXPECT_EQ(r->xid, 0xcafebabe);
    EXPECT_EQ(r->message_type, c.type);
    std::vector<std::string> dns;
    for (const auto& ip : r->dns) dns.push_back(ip.String());
    EXPECT_EQ(dns, c.dns);
  }
}

// A client socket on loopback whose broadcasts go to the responder instead; it notes its close.
class Redirected final : public PacketConn {
 public:
  Redirected(UDPConnPtr pc, AddrPort responder, bool* closed) : pc_(std::move(pc)), to_(responder), closed_(closed) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override { return pc_->ReadFrom(b); }
  // Records the address the caller asked for before sending to the responder, so a test can check
  // the broadcast target without a real broadcast.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    sent_to = addr.String();
    return pc_->WriteTo(b, NetAddr("udp", to_));
  }
  Result<void> Close() override {
    *closed_ = true;
    return pc_->Close();
  }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return pc_->SetWriteDeadline(t); }
  std::string sent_to;

 private:
  UDPConnPtr pc_;
  AddrPort to_;
  // Points at Scripted::closed, so the Scripted must outlive every call to Close.
  bool* closed_;
};

// Holds both ends of one exchange and an Environment wired to them. The default interface is veth0
// with kHw as its address; passing an error instead makes the interface lookup fail.
struct Scripted {
  // Port 0 lets the system pick a free port, which env.listen reads back through LocalAddr.
  UDPConnPtr responder = *ListenUDP(*AddrPort::Parse("127.0.0.1:0"));
  bool closed = false;
  std::shared_ptr<Redirected> client;
  std::vector<uint8_t> discover;  // what the responder got
  Environment env;

  explicit Scripted(Result<iface::InterfacePtr> ifi = std::make_shared<const iface::Interface>(iface::Interface{
                        3, 1500, "veth0", kHw, iface::FlagUp, {}})) {
    // Captures this, so a Scripted has to stay where it was built for as long as env is in use.
    env.listen = [this](Context, std::string name) -> awaitable<Result<PacketConnPtr>> {
      EXPECT_EQ(name, "veth0");
      client = std::make_shared<Redirected>(*ListenUDP(*AddrPort::Parse("127.0.0.1:0")),
                                            responder->LocalAddr().AddrPortValue(), &closed);
      co_return PacketConnPtr(client);
    };
    env.resolve_interface = [ifi](const std::string&) { return ifi; };
    // A fixed xid lets the replies be written in advance with cafebabe.
    env.xid = [] { return 0xcafebabeu; };
  }
  // Takes the DISCOVER, then sends the replies in order to where it came from.
  static awaitable<void> Answer(Scripted* s, std::vector<std::vector<uint8_t>> replies) {
    std::vector<uint8_t> buf(2048);
    // The client's port is chosen by the system too, so the responder learns where to answer only
    // from this datagram.
    auto d = co_await s->responder->ReadFrom(buf);
    if (!d) co_return;
    s->discover.assign(buf.begin(), buf.begin() + d->n);
    for (const auto& r : replies) (void)co_await s->responder->WriteTo(r, d->addr);
  }
};

TEST(DHCPDiscovery, SkipsForeignAckAndMalformedDatagramsBeforeTheOffer) {
  Scripted s;
  // Starts as an error, so a run that never reaches the assignment fails the check below.
  Result<std::vector<IP>> got = NewError("not run");
  // The 20s limit is longer than the context's 15s, so a discovery that hangs ends by its own
  // timeout first.
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    std::vector<uint8_t> malformed = Reply("cafebabe", "35 01 02 06 08 c0000235");
    // The reader has to pass over the first four, for a foreign xid, a wrong type, an option cut
    // short and a length of 2 bytes, and then stop at the fifth.
    Spawn(Scripted::Answer(&s, {
                                   Reply("deadbeef", "35 01 02 06 04 c0000201 ff"),  // another client's
                                   Reply("cafebabe", "35 01 05 06 04 c0000202 ff"),  // an ACK
                                   malformed,
                                   Hex("0102"),
                                   Reply("cafebabe", "35 01 02 06 04 c0000235 ff"),
                                   Reply("cafebabe", "35 01 02 06 04 c0000299 ff"),  // too late
                               }));
    got = co_await ResolveDNSFromDHCP(WithTimeout(Context(), 15s).first, "veth0", s.env);
  }));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].String(), "192.0.2.53");
  EXPECT_EQ(s.discover, NewDiscover(kHw, 0xcafebabe));
  EXPECT_EQ(s.client->sent_to, "255.255.255.255:67");
  EXPECT_TRUE(s.closed);
}

TEST(DHCPDiscovery, FailuresAndTheirTexts) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> replies;
    // The context's timeout. The first two cases end as soon as their OFFER is read, so 15s is
    // only a ceiling; the last one has to wait it out, hence 300ms.
    Duration wait;
    std::string error;
  };
  const Case cases[] = {
      {"an offer without servers", {Reply("cafebabe", "35 01 02 ff")}, 15s, "DNS option not found"},
      {"an offer with a broken server list", {Reply("cafebabe", "35 01 02 06 03 c00002 ff")}, 15s, "DNS option not found"},
      // Only an ACK comes, so the discovery's end is its context's.
      {"no offer", {Reply("cafebabe", "35 01 05 06 04 c0000235 ff")}, 300ms, "DHCP not responding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that closed and the sockets do not carry over.
    Scripted s;
    Result<std::vector<IP>> got = NewError("not run");
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      Spawn(Scripted::Answer(&s, c.replies));
      got = co_await ResolveDNSFromDHCP(WithTimeout(Context(), c.wait).first, "veth0", s.env);
    }));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_TRUE(s.closed);
  }
}

TEST(DHCPDiscovery, AMissingInterfaceClosesTheSocket) {
  // Discover looks the interface up only after the socket is open, so this failure still has a
  // socket to close. It returns before anything is sent, so no Answer is spawned.
  Scripted s(iface::ErrIfaceNotFound);
  Result<std::vector<IP>> got = NewError("not run");
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    got = co_await ResolveDNSFromDHCP(WithTimeout(Context(), 5s).first, "veth0", s.env);
  }));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "interface not found");
  EXPECT_TRUE(s.closed);
}

TEST(DHCPDiscovery, ASocketThatCannotOpenIsTheError) {
  Environment env;
  // When listen fails, Discover is never entered and the error comes back unchanged. The default
  // interface lookup left in env is therefore not reached.
  env.listen = [](Context, std::string) -> awaitable<Result<PacketConnPtr>> { co_return NewError("bind: permission denied"); };
  Result<std::vector<IP>> got = NewError("not run");
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    got = co_await ResolveDNSFromDHCP(WithTimeout(Context(), 5s).first, "veth0", env);
  }));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "bind: permission denied");
}

}  // namespace
}  // namespace engine::component::dhcp
