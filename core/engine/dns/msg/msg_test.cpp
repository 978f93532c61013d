/*
 * Checks the DNS message codec against recorded wire bytes and against messages built in the
 * tests. The captures go through Unpack, Pack and Unpack again, and their values are then read
 * field by field with the option, client-subnet and SVCB helpers. The built messages cover what
 * the captures leave out, such as truncation, malformed input and an extended rcode. The tests
 * share only the constant capture table, so they can run in any order.
 */
#include "core/engine/dns/msg/msg.h"

#include <gtest/gtest.h>

namespace engine::dns::msg {
namespace {

// Turns two digits at a time into one byte, so "c00c" gives 0xC0 0x0C; a lone last digit is
// dropped.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Messages recorded between dig / kdig and unbound (local-data zone example.test.).
struct Capture {
  const char* what;
  const char* hex;
};
// ReadsCapturedFields picks entries by index (0, 1, 2 and 4), so a new capture belongs at the end.
const Capture kCaptures[] = {
    {"dig +subnet=192.0.2.0/24 A query",
     "aa0b01200001000000000001076578616d706c650474657374000001000100002904d00000000000170008000700011800c00002000a0008ae"
     "b2f962a1300cdd"},
    {"unbound A reply, two records",
     "aa0b85800001000200000001076578616d706c6504746573740000010001c00c000100010000012c0004c0000201c00c000100010000012c"
     "0004c000020700002904d0000000000000"},
    {"kdig +subnet=2001:db8:1234::/56 AAAA query",
     "069101200001000000000001076578616d706c65047465737400001c0001000029100000000000000f0008000b0002380020010db8123400"},
    {"dig HTTPS query with cookie",
     "c1ae0120000100000000000103737663076578616d706c650474657374000041000100002904d000000000000c000a0008c176de2328403e"
     "f8"},
    {"unbound HTTPS reply with alpn, ipv4hint, ech, ipv6hint",
     "c1ae8580000100010000000103737663076578616d706c6504746573740000410001c00c004100010000012c0074000100000100060268330"
     "2683200040004c0000201000500470045fe0d0041a5002000207f435959e1b24fdc85df4bd78ef0506db157ff86a25e26ff102745ad62bb"
     "65130004000100010012636c6f7564666c6172652d6563682e636f6d00000006001020010db8000000000000000000000001000029"
     "04d0000000000000"},
};

TEST(Codec, RoundTripsCapturedMessages) {
  for (const auto& c : kCaptures) {
    auto wire = Hex(c.hex);
    auto m = Unpack(wire);
    ASSERT_TRUE(m) << c.what << ": " << m.error().Message();
    auto packed = Pack(*m);
    ASSERT_TRUE(packed) << c.what;
    // Byte equality holds only if packing compresses names just as the sender did and keeps the
    // order of records, options and parameters.
    EXPECT_EQ(*packed, wire) << c.what;
    auto again = Unpack(*packed);
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(*again, *m) << c.what;
  }
}

TEST(Codec, ReadsCapturedFields) {
  auto q = *Unpack(Hex(kCaptures[0].hex));
  EXPECT_EQ(q.id, 0xaa0b);
  EXPECT_TRUE(q.recursion_desired);
  EXPECT_TRUE(q.authenticated_data);
  ASSERT_EQ(q.question.size(), 1u);
  EXPECT_EQ(q.question[0].String(), "example.test.\tIN\tA");
  const RR* opt = q.IsEdns0();
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->cls, 1232);
  auto opts = OptOptions(*opt);
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[0].code, EDNS0Subnet);
  auto cs = DecodeClientSubnet(opts[0].data);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->family, 1);
  EXPECT_EQ(cs->source_netmask, 24);
  EXPECT_EQ(cs->address, IP::MustParse("192.0.2.0"));

  auto v6 = *Unpack(Hex(kCaptures[2].hex));
  auto cs6 = DecodeClientSubnet(OptOptions(*v6.IsEdns0())[0].data);
  ASSERT_TRUE(cs6);
  EXPECT_EQ(cs6->family, 2);
  EXPECT_EQ(cs6->source_netmask, 56);
  EXPECT_EQ(cs6->address, IP::MustParse("2001:db8:1234::"));

  auto r = *Unpack(Hex(kCaptures[1].hex));
  ASSERT_EQ(r.answer.size(), 2u);
  EXPECT_EQ(r.answer[0].name, "example.test.");
  EXPECT_EQ(r.answer[0].ttl, 300u);
  EXPECT_EQ(RRAddress(r.answer[1]), IP::MustParse("192.0.2.7"));

  auto h = *Unpack(Hex(kCaptures[4].hex));
  ASSERT_EQ(h.answer.size(), 1u);
  EXPECT_EQ(TypeToString(h.answer[0].type), "HTTPS");
  auto svcb = DecodeSVCB(h.answer[0].rdata);
  ASSERT_TRUE(svcb);
  EXPECT_EQ(svcb->priority, 1);
  EXPECT_EQ(svcb->target, ".");
  ASSERT_EQ(svcb->params.size(), 4u);
  EXPECT_EQ(SvcAlpn(svcb->params[0].value), (std::vector<std::string>{"h3", "h2"}));
  EXPECT_EQ(svcb->params[1].key, SVCBKeyIPv4Hint);
  EXPECT_EQ(SvcIPHints(svcb->params[1].value, false), std::vector<IP>{IP::MustParse("192.0.2.1")});
  EXPECT_EQ(svcb->params[2].key, SVCBKeyECH);
  // The parameter length is 0x0047, or 71: a two-byte list length of 0x0045, or 69, and the 69
  // bytes after it.
  EXPECT_EQ(svcb->params[2].value.size(), 71u);
  EXPECT_EQ(SvcIPHints(svcb->params[3].value, true), std::vector<IP>{IP::MustParse("2001:db8::1")});
  EXPECT_EQ(EncodeSVCB(*svcb), h.answer[0].rdata);
}

TEST(Codec, ClientSubnetIsCutToItsPrefix) {
  struct Case {
    const char* addr;
    uint8_t bits;
    const char* want_hex;
  };
  // The address takes the prefix bits divided by 8, rounded up, in bytes, and the spare bits must
  // be zero. For /20 that is three bytes, where the third byte 0x02 keeps only its top four bits
  // and becomes 0x00; /0 sends no address bytes at all.
  const Case cases[] = {
      {"192.0.2.77", 24, "00011800c00002"},
      {"192.0.2.77", 32, "00012000c000024d"},
      {"192.0.2.255", 20, "00011400c00000"},
      {"2001:db8:1234:5678::1", 56, "0002380020010db8123456"},
      {"10.1.2.3", 0, "00010000"},
  };
  for (const auto& c : cases) {
    ClientSubnet cs;
    cs.address = IP::MustParse(c.addr);
    cs.family = cs.address.Is4() ? 1 : 2;
    cs.source_netmask = c.bits;
    auto wire = EncodeClientSubnet(cs);
    ASSERT_TRUE(wire) << c.addr;
    EXPECT_EQ(*wire, Hex(c.want_hex)) << c.addr << "/" << int(c.bits);
  }
}

TEST(Codec, PacksNamesWithCompressionAndKeepsCase) {
  Msg m = Msg::Query("www.example.com.", TypeA);
  m.SetReply(m);
  m.answer.push_back(NewCNAME("www.example.com.", 60, "cdn.example.com."));
  m.answer.push_back(NewA("cdn.example.com.", 60, IP::MustParse("198.51.100.4")));
  auto wire = Pack(m);
  ASSERT_TRUE(wire);
  auto back = Unpack(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // The owner of the first answer points at the question name.
  EXPECT_EQ((*wire)[12 + 17 + 4], 0xC0);
  // The bound is the exact size without compression, 12 + 21 + 54 + 17 + 4 = 108 bytes, so a
  // smaller size proves that names were shortened.
  EXPECT_LT(wire->size(), 12u + 21 + 2 * (17 + 10) + 17 + 4);

  Msg mixed = Msg::Query("WwW.Example.COM.", TypeA);
  auto m2 = Unpack(*Pack(mixed));
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->question[0].name, "WwW.Example.COM.");
}

TEST(Codec, TruncateDropsWhatDoesNotFitAndSetsTC) {
  Msg m = Msg::Query("big.example.", TypeTXT);
  m.SetReply(m);
  // With its owner name compressed, a record takes 113 bytes: 2 for the name, 10 fixed, 1 length
  // byte and 100 of text. Header, question and OPT need 40, so at most 4 of the 20 records fit in
  // 512.
  for (int i = 0; i < 20; i++) m.answer.push_back(NewTXT("big.example.", 60, {std::string(100, 'a' + i % 26)}));
  m.extra.push_back(NewOPT(4096));
  Msg t = m;
  Truncate(t, 512);
  EXPECT_TRUE(t.truncated);
  EXPECT_LT(t.answer.size(), m.answer.size());
  EXPECT_GT(t.answer.size(), 0u);
  ASSERT_NE(t.IsEdns0(), nullptr);
  EXPECT_LE(Pack(t)->size(), 512u);
  EXPECT_EQ(t.answer[0], m.answer[0]);

  Msg small = m;
  small.answer.resize(2);
  Truncate(small, 512);
  EXPECT_FALSE(small.truncated);
  EXPECT_EQ(small.answer.size(), 2u);
}

TEST(Codec, RejectsMalformedInput) {
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
  };
  auto ok = Hex(kCaptures[1].hex);
  // 40 bytes end right after the first answer's TTL, before its data length: 12 of header, 18 of
  // question and 10 of the record.
  std::vector<uint8_t> cut(ok.begin(), ok.begin() + 40);
  // The question name at offset 12 is the pointer c00c, which points at offset 12 itself, so a
  // decoder that just followed it would never finish.
  std::vector<uint8_t> loop = Hex("000081800001000000000000c00c00010001");
  const Case cases[] = {
      {"short header", {1, 2, 3}},
      {"cut record", cut},
      {"pointer loop in question", loop},
  };
  for (const auto& c : cases) EXPECT_FALSE(Unpack(c.wire)) << c.what;
}

TEST(Codec, TwoQuestionsAndTexts) {
  Msg m;
  m.question = {{"a.example.", TypeA, ClassINET}, {"b.example.", TypeAAAA, ClassINET}};
  auto back = Unpack(*Pack(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->question, m.question);
  EXPECT_EQ(TypeToString(65), "HTTPS");
  EXPECT_EQ(TypeToString(65280), "TYPE65280");
  EXPECT_EQ(RcodeToString(5), "REFUSED");
  EXPECT_TRUE(IsKnownType(65));
  EXPECT_TRUE(IsKnownType(1));
  EXPECT_FALSE(IsKnownType(65280));
  EXPECT_EQ(Fqdn("a.b"), "a.b.");
  EXPECT_EQ(Fqdn("a.b."), "a.b.");
  // The last dot is escaped and belongs to the label, so a real closing dot is still added.
  EXPECT_EQ(Fqdn("a.b\\."), "a.b\\..");
}

TEST(Codec, ExtendedRcodeTravelsInOpt) {
  Msg m = Msg::Query("x.example.", TypeA);
  m.extra.push_back(NewOPT(1232));
  // 23 is 0x17: the header holds the low four bits, 7, and the OPT record the upper part, 1, so
  // the value needs the OPT added above to survive.
  m.rcode = 23;  // BADCOOKIE
  auto back = Unpack(*Pack(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rcode, 23);
}

}  // namespace
}  // namespace engine::dns::msg
