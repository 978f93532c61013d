// Version 5 commands against byte strings written by hand from the wire layout: every command
// both ways, the address forms (none, unknown type, longest name), the SOCKS5 conversion, the
// text form, the token's exporter inputs and the reader's errors.

#include <gtest/gtest.h>

#include <string>

#include "core/engine/transport/tuic/v5/protocol.h"

namespace engine::transport::tuic::v5 {
namespace {

std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  // The high digit waiting for its partner, or -1 when the next digit starts a new byte.
  int hi = -1;
  for (char c : h) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    // Skips the spaces that group the fields. Uppercase letters are skipped as well, so the
    // strings must use lowercase.
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      // For "1f", hi is 1 and v is 15, which gives 0x1f. An unpaired last digit would be dropped.
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

Address Domain(std::string name, uint16_t port) {
  Address a;
  a.TYPE = types::kAddrDomain;
  // ADDR holds the name with its length byte in front, as on the wire: "ab" becomes 02 61 62.
  a.ADDR.push_back(uint8_t(name.size()));
  a.ADDR.insert(a.ADDR.end(), name.begin(), name.end());
  a.PORT = port;
  return a;
}

TEST(TuicV5Commands, EncodeTable) {
  Authenticate auth;
  // UUID and TOKEN get separate ranges, 00 to 0f and a0 to bf, so swapped or shifted fields show
  // in the output.
  for (int i = 0; i < 16; i++) auth.UUID[i] = uint8_t(i);
  for (int i = 0; i < 32; i++) auth.TOKEN[i] = uint8_t(0xa0 + i);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> write;
    std::string want;
  };
  const Case cases[] = {
      {"authenticate", [&](auto& o) { WriteAuthenticate(o, auth); },
       "05 00 000102030405060708090a0b0c0d0e0f"
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"},
      {"connect domain", [](auto& o) { WriteConnect(o, Domain("ab", 443)); }, "05 01 00 02 6162 01bb"},
      {"connect ipv4", [](auto& o) { WriteConnect(o, types::NewAddressAddrPort(AddrPort(IP::V4(1, 2, 3, 4), 80))); },
       "05 01 01 01020304 0050"},
      {"connect ipv6",
       [](auto& o) { WriteConnect(o, types::NewAddressAddrPort(AddrPort(IP::MustParse("::1"), 8080))); },
       "05 01 02 00000000000000000000000000000001 1f90"},
      {"packet", [](auto& o) {
         const uint8_t d[] = {'x', 'y', 'z'};
         WritePacket(o, 0x1234, 0x5678, 1, 0, Domain("ab", 53), d);
       }, "05 02 1234 5678 01 00 0003 00 02 6162 0035 78797a"},
      {"fragment without address", [](auto& o) {
         // Fragment 1 of 2: the address shrinks to the single byte ff and the data follows
         // directly.
         const uint8_t d[] = {'A', 'B'};
         WritePacket(o, 7, 9, 2, 1, types::NoneAddress(), d);
       }, "05 02 0007 0009 02 01 0002 ff 4142"},
      {"dissociate", [](auto& o) { WriteDissociate(o, 7); }, "05 03 0007"},
      {"heartbeat", [](auto& o) { WriteHeartbeat(o); }, "05 04"},
  };
  // Total lengths in the order of the cases above; a new case needs its entry at the same
  // position. The packet's 19 are 10 bytes up to SIZE, 6 of address and 3 of data.
  const size_t sizes[] = {50, 8, 9, 21, 19, 13, 4, 2};
  size_t i = 0;
  for (const auto& c : cases) {
    std::vector<uint8_t> got;
    c.write(got);
    EXPECT_EQ(got, Hex(c.want)) << c.what;
    EXPECT_EQ(got.size(), sizes[i++]) << c.what;
  }
}

TEST(TuicV5Commands, DecodeTable) {
  {
    auto b = Hex("05 00 000102030405060708090a0b0c0d0e0f a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
    Reader r(b);
    auto h = ReadCommandHead(r);
    ASSERT_TRUE(h);
    auto a = ReadAuthenticateWithHead(*h, r);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->UUID[15], 0x0f);
    EXPECT_EQ(a->TOKEN[0], 0xa0);
    EXPECT_EQ(a->TOKEN[31], 0xbf);
    // All of it is consumed: 2 bytes of head, 16 of UUID and 32 of token.
    EXPECT_EQ(r.Offset(), 50u);
  }
  {
    // One byte more than the packet needs, to show that SIZE and not the end of input bounds the
    // data.
    auto b = Hex("05 02 1234 5678 01 00 0003 00 02 6162 0035 78797a ee");
    Reader r(b);
    auto p = ReadPacket(r);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ASSOC_ID, 0x1234);
    EXPECT_EQ(p->PKT_ID, 0x5678);
    EXPECT_EQ(p->FRAG_TOTAL, 1);
    EXPECT_EQ(p->SIZE, 3);
    EXPECT_EQ(p->ADDR.String(), "ab:53");
    EXPECT_EQ(std::string(p->DATA.begin(), p->DATA.end()), "xyz");
    EXPECT_EQ(r.Offset(), 19u);  // the trailing byte is not the packet's
  }
  {
    auto b = Hex("05 02 0007 0009 02 01 0002 ff 4142");
    Reader r(b);
    auto p = ReadPacket(r);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ADDR.TYPE, 0xff);
    EXPECT_EQ(p->FRAG_ID, 1);
    // The fields up to SIZE take 10 bytes, the address 1 and the data 2. Reading a port after ff
    // would have moved the end.
    EXPECT_EQ(r.Offset(), 13u);
  }
  {
    auto b = Hex("05 03 0007");
    Reader r(b);
    auto h = ReadCommandHead(r);
    auto d = ReadDissociateWithHead(*h, r);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ASSOC_ID, 7);
  }
  {
    auto b = Hex("05 01 01 01020304 0050");
    Reader r(b);
    auto c = ReadConnect(r);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ADDR.String(), "1.2.3.4:80");
    // For IPv4 the SOCKS5 form has the same bytes as the TUIC one; names and IPv6 addresses change
    // their type byte.
    EXPECT_EQ(c->ADDR.SocksAddr(), Hex("01 01020304 0050"));
  }
}

TEST(TuicV5Commands, WrongTypesAndShortInput) {
  struct Case {
    const char* what;
    std::string bytes;
    std::function<Error(Reader&)> read;
    std::string want;
  };
  // These wrappers reduce readers with different result types to a plain Error, so one table can
  // hold them all. An empty Error means success.
  auto connect = [](Reader& r) { auto c = ReadConnect(r); return c ? Error() : c.error(); };
  auto packet = [](Reader& r) { auto c = ReadPacket(r); return c ? Error() : c.error(); };
  auto auth = [](Reader& r) {
    auto h = ReadCommandHead(r);
    if (!h) return h.error();
    auto a = ReadAuthenticateWithHead(*h, r);
    return a ? Error() : a.error();
  };
  // The first four inputs consist of a head alone, so they also show that the type is checked
  // before the body is read. Of the rest, input that ends before the first byte gives "EOF", and
  // input that ends inside a command gives "unexpected EOF". The short name promises 5 bytes and
  // has 2; the short data promises 4 and has 2.
  const Case cases[] = {
      {"packet as connect", "05 02", connect, "error command type: Packet"},
      {"heartbeat as packet", "05 04", packet, "error command type: Heartbeat"},
      {"unknown type", "05 07", connect, "error command type: UnknowCommand: 0x7"},
      {"unknown high type", "05 ab", auth, "error command type: UnknowCommand: 0xab"},
      {"empty", "", connect, "EOF"},
      {"short head", "05", connect, "unexpected EOF"},
      {"short token", "05 00 0001", auth, "unexpected EOF"},
      {"short name", "05 01 00 05 6162", connect, "unexpected EOF"},
      {"short data", "05 02 0001 0001 01 00 0004 01 7f000001 0035 6162", packet, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto b = Hex(c.bytes);
    Reader r(b);
    Error e = c.read(r);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e.Message(), c.want) << c.what;
  }
}

TEST(TuicAddress, ReadForms) {
  std::string name255(255, 'n');
  // Type 00 and length ff, the longest name one length byte can announce. The two bytes pushed at
  // the end are port 0x01bb, or 443.
  std::vector<uint8_t> long_name = Hex("00 ff");
  long_name.insert(long_name.end(), name255.begin(), name255.end());
  long_name.push_back(0x01);
  long_name.push_back(0xbb);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool noneForm;
    // Bytes the reader should take, which may be fewer than the case supplies.
    size_t consumed;
    uint8_t type;
    size_t addrLen;
    uint16_t port;
    std::vector<uint8_t> socks;
  };
  // The same bytes ff 1234 read differently by flag: with the none form only ff is taken and the
  // port stays 0, without it 0x1234 is the port. An unknown type has no address bytes, just a
  // port. The 255-byte name takes 1 + 1 + 255 + 2 = 259 bytes, and its ADDR is 256 long because
  // the length byte is included. In SOCKS5 form, a name's type 00 becomes 03 and IPv6's 02 becomes
  // 04.
  const Case cases[] = {
      {"none form of v5", Hex("ff 1234"), true, 1, 0xff, 0, 0, Hex("00 0000")},
      {"0xff in v4 reads a port", Hex("ff 1234"), false, 3, 0xff, 0, 0x1234, Hex("00 1234")},
      {"unknown type 0x05", Hex("05 0050 99"), true, 3, 0x05, 0, 80, Hex("00 0050")},
      {"empty name", Hex("00 00 0050"), true, 4, 0x00, 1, 80, Hex("03 00 0050")},
      {"255-byte name", long_name, true, 259, 0x00, 256, 443, {}},
      {"ipv4", Hex("01 0a000001 0035"), false, 7, 0x01, 4, 53, Hex("01 0a000001 0035")},
      {"ipv6", Hex("02 20010db8000000000000000000000001 0035"), true, 19, 0x02, 16, 53,
       Hex("04 20010db8000000000000000000000001 0035")},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto a = types::ReadAddress(r, c.noneForm);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(r.Offset(), c.consumed) << c.what;
    EXPECT_EQ(a->TYPE, c.type) << c.what;
    EXPECT_EQ(a->ADDR.size(), c.addrLen) << c.what;
    EXPECT_EQ(a->PORT, c.port) << c.what;
    // An empty list means that the SOCKS5 form is not compared, as for the 255-byte name.
    if (!c.socks.empty()) {
      EXPECT_EQ(a->SocksAddr(), c.socks) << c.what;
    }
  }
}

TEST(TuicAddress, FromTargets) {
  struct Case {
    const char* what;
    std::string host;
    IP ip;
    uint16_t port;
    std::string want;  // the written form
  };
  // A host name takes precedence over an IP given with it, and an IPv4 address mapped into IPv6 is
  // written as plain IPv4. With neither, the result is a name of length 0 followed by the port:
  // 8080 is 1f90.
  const Case cases[] = {
      {"host name wins", "example.com", IP::V4(1, 1, 1, 1), 443, "00 0b 6578616d706c652e636f6d 01bb"},
      {"ipv4", "", IP::V4(10, 0, 0, 1), 53, "01 0a000001 0035"},
      {"mapped ipv4", "", IP::MustParse("::ffff:127.0.0.1"), 80, "01 7f000001 0050"},
      {"ipv6", "", IP::MustParse("2001:db8::1"), 80, "02 20010db8000000000000000000000001 0050"},
      {"neither", "", IP(), 8080, "00 00 1f90"},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.Host = c.host;
    m.DstIP = c.ip;
    m.DstPort = c.port;
    auto a = types::NewAddress(m);
    ASSERT_TRUE(a) << c.what;
    std::vector<uint8_t> out;
    a->WriteTo(out);
    EXPECT_EQ(out, Hex(c.want)) << c.what;
  }
  constant::Metadata big;
  // The length must fit in one byte, so 256 characters are refused and 255 are the most accepted.
  big.Host = std::string(256, 'h');
  big.DstPort = 1;
  EXPECT_FALSE(types::NewAddress(big));
  big.Host.resize(255);
  EXPECT_TRUE(types::NewAddress(big));

  struct NetCase {
    NetAddr addr;
    std::string want;
  };
  // A host that is really an IP in text form must come out as an IPv4 address and not as a name;
  // "dns.test" stays a name of 8 bytes.
  const NetCase nets[] = {
      {NetAddr("udp", AddrPort(IP::MustParse("::ffff:127.0.0.1"), 53)), "01 7f000001 0035"},
      {NetAddr::Host("udp", "dns.test", 53), "00 08 646e732e74657374 0035"},
      {NetAddr::Host("udp", "10.0.0.2", 7), "01 0a000002 0007"},
  };
  for (const auto& c : nets) {
    auto a = types::NewAddressNetAddr(c.addr);
    ASSERT_TRUE(a) << c.addr.String();
    std::vector<uint8_t> out;
    a->WriteTo(out);
    EXPECT_EQ(out, Hex(c.want)) << c.addr.String();
  }
}

TEST(TuicAddress, TextForm) {
  struct Case {
    Address a;
    std::string want;
  };
  Address v6 = types::NewAddressAddrPort(AddrPort(IP::MustParse("2001:db8::1"), 443));
  Address odd;
  // A type that is none of the known ones prints like an empty AddrPort, so the port 9 set here
  // does not appear.
  odd.TYPE = 0x05;
  odd.PORT = 9;
  // A name containing a colon gets brackets, as an IPv6 address does, to keep its colon apart from
  // the one before the port.
  const Case cases[] = {
      {Domain("a:b", 1), "[a:b]:1"},
      {Domain("example.com", 80), "example.com:80"},
      {types::NewAddressAddrPort(AddrPort(IP::V4(1, 2, 3, 4), 5)), "1.2.3.4:5"},
      {v6, "[2001:db8::1]:443"},
      {odd, AddrPort().String()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.String(), c.want);
}

TEST(TuicV5Token, ExporterInputs) {
  component::tls::utls::ConnectionState st;
  std::string gotLabel;
  std::vector<uint8_t> gotContext;
  size_t gotLength = 0;
  st.export_keying_material = [&](std::string_view label, std::span<const uint8_t> context,
                                  size_t length) -> Result<std::vector<uint8_t>> {
    gotLabel = std::string(label);
    gotContext.assign(context.begin(), context.end());
    gotLength = length;
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; i++) out[i] = uint8_t(0x40 + i);
    return out;
  };
  std::array<uint8_t, 16> uuid{};
  // The bytes f0 to ff are not printable text, so a label built from the UUID's written form could
  // not match.
  for (int i = 0; i < 16; i++) uuid[i] = uint8_t(0xf0 + i);
  auto tok = GenToken(st, uuid, "pw");
  ASSERT_TRUE(tok);
  EXPECT_EQ(gotLabel, std::string(reinterpret_cast<const char*>(uuid.data()), 16));
  // The password goes in as the context, byte for byte: "pw" is 70 77.
  EXPECT_EQ(gotContext, Hex("7077"));
  EXPECT_EQ(gotLength, 32u);
  std::vector<uint8_t> cmd;
  // Takes the token on into the command, where the exporter's 32 bytes must follow the UUID
  // unchanged.
  WriteAuthenticate(cmd, Authenticate{uuid, *tok});
  EXPECT_EQ(cmd, Hex("0500 f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
                     "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"));

  // An exporter that is present but fails: its message must come back as it is, with no prefix
  // added by GenToken.
  st.export_keying_material = [](std::string_view, std::span<const uint8_t>, size_t) -> Result<std::vector<uint8_t>> {
    return NewError("no exporter yet");
  };
  auto bad = GenToken(st, uuid, "pw");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no exporter yet");
}

}  // namespace
}  // namespace engine::transport::tuic::v5
