// The Hysteria 2 wire forms against bytes written out by hand from the protocol notes (the
// lengths cross the one-to-two-byte varint boundary at 63/64), the readers' bounds before any
// bytes are kept, reassembly, the rate rule and Salamander with a fixed salt.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/transport/hysteria2/protocol.h"
#include "core/engine/transport/hysteria2/salamander.h"

namespace engine::transport::hysteria2 {
namespace {

// Keeps only the hex digits of h, so literals can be spaced by field: "4401 3f" gives 44 01 3f. A
// leftover odd digit is dropped silently, so each byte needs two digits.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : h)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> Text(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Hysteria2Wire, EncodersMatchHandWrittenBytes) {
  // The port suffix is 4 bytes, so the addresses come to 59 + 4 = 63 and 60 + 4 = 64.
  const std::string a63 = std::string(59, 'x') + ":443", a64 = std::string(60, 'y') + ":443";
  const std::vector<uint8_t> pad64(64, 0x2e);
  std::vector<uint8_t> r63, r64, ok, bad;
  ASSERT_TRUE(AppendTCPRequest(r63, a63, {}));
  ASSERT_TRUE(AppendTCPRequest(r64, a64, pad64));
  ASSERT_TRUE(AppendTCPResponse(ok, true, "", {}));
  ASSERT_TRUE(AppendTCPResponse(bad, false, "no", Text("pp")));
  UDPMessage m;
  m.SessionID = 0x01020304;
  m.PacketID = 0x0506;
  m.FragID = 1;
  m.FragCount = 3;
  m.Addr = "1.2.3.4:53";
  const auto hi = Text("hi");
  m.Data = hi;
  struct Case {
    const char* what;
    std::vector<uint8_t> got, want;
  };
  const Case cases[] = {
      // type 0x401 as a two-byte varint, length 63 in one byte, no padding
      {"request 63", r63, Cat({Hex("4401 3f"), Text(a63), Hex("00")})},
      // length 64 needs two bytes (0x4040), padding 64 too
      {"request 64", r64, Cat({Hex("4401 4040"), Text(a64), Hex("4040"), pad64})},
      {"response ok", ok, Hex("00 00 00")},
      {"response error", bad, Hex("01 02 6e6f 02 7070")},
      // session, packet id, fragment 1 of 3, address length 10, address, payload
      {"UDP fragment", PackUDP(m), Hex("01020304 0506 01 03 0a 312e322e332e343a3533 6869")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  std::vector<uint8_t> x;
  // The encoder refuses what the reader below refuses: an empty address, one byte over the 2048
  // address limit and one byte over the 4096 padding limit.
  EXPECT_FALSE(AppendTCPRequest(x, "", {}));
  EXPECT_FALSE(AppendTCPRequest(x, std::string(2049, 'a'), {}));
  EXPECT_FALSE(AppendTCPRequest(x, "a:1", std::vector<uint8_t>(4097)));
}

// Each row goes through a fresh reader twice, and both runs must agree on address, byte count and
// error. The varints carry their size in the top two bits: 4801 is 0x0801, or 2049, and 5001 is
// 0x1001, or 4097.
TEST(Hysteria2Wire, RequestReaderTable) {
  const std::string a64 = std::string(60, 'y') + ":443";
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    std::string err;  // empty: whole
    std::string address = "";
    size_t consumed = 0;
  };
  const Case cases[] = {
      {"64-byte address, 64 padding, data after", Cat({Hex("4401 4040"), Text(a64), Hex("4040"), std::vector<uint8_t>(64), Text("DATA")}),
       "", a64, 2 + 2 + 64 + 2 + 64},
      {"2048 bytes is the limit", Cat({Hex("4401 4800"), std::vector<uint8_t>(2048, 'a'), Hex("00")}), "",
       std::string(2048, 'a'), 2 + 2 + 2048 + 1},
      // Refused at the length: none of the address has come, nothing is waited for.
      {"address of 2049", Hex("4401 4801"), "hysteria2: invalid address length"},
      {"address of 0", Hex("4401 00"), "hysteria2: invalid address length"},
      {"padding of 4097", Cat({Hex("4401 03"), Text("a:1"), Hex("5001")}), "hysteria2: invalid padding length"},
      {"padding of 4096", Cat({Hex("4401 03"), Text("a:1"), Hex("5000"), std::vector<uint8_t>(4096)}), "", "a:1", 2 + 1 + 3 + 2 + 4096},
      {"another frame type", Hex("4402 03"), "hysteria2: unexpected frame type 0x402"},
  };
  for (const auto& c : cases) {
    // Whole, and one byte at a time.
    for (bool bytewise : {false, true}) {
      TCPRequestReader r;
      Result<bool> done = false;
      size_t consumed = 0;
      if (!bytewise) {
        done = r.Feed(c.in);
        consumed = r.Consumed();
      } else {
        // Stops at the first error or once the request is whole, so the bytes behind it are not
        // fed. done is tested before it is dereferenced because an error holds no value.
        for (size_t i = 0; i < c.in.size() && done && !*done; i++) {
          done = r.Feed(std::span<const uint8_t>(c.in).subspan(i, 1));
          // Consumed() covers the latest Feed call alone, which is why the single-byte counts are
          // summed here while the whole run reads it once.
          if (done) consumed += r.Consumed();
        }
      }
      if (!c.err.empty()) {
        EXPECT_FALSE(done) << c.what;
        if (!done) {
          EXPECT_EQ(done.error().Message(), c.err) << c.what;
        }
        continue;
      }
      ASSERT_TRUE(done) << c.what << ": " << done.error().Message();
      EXPECT_TRUE(*done) << c.what;
      EXPECT_EQ(r.Address(), c.address) << c.what;
      EXPECT_EQ(consumed, c.consumed) << c.what << (bytewise ? " bytewise" : "");
    }
  }
}

TEST(Hysteria2Wire, ResponseReader) {
  struct Case {
    std::vector<uint8_t> in;
    bool ok;
    std::string message = "", err = "";
  };
  const Case cases[] = {
      {Hex("00 00 00"), true, "", ""},
      {Hex("01 02 6e6f 02 7070"), false, "no", ""},
      {Cat({Hex("01 4801")}), false, "", "hysteria2: invalid message length"},
      {Cat({Hex("00 00 5001")}), true, "", "hysteria2: invalid padding length"},
  };
  for (const auto& c : cases) {
    TCPResponseReader r;
    auto d = r.Feed(c.in);
    if (!c.err.empty()) {
      EXPECT_FALSE(d);
      if (!d) {
        EXPECT_EQ(d.error().Message(), c.err);
      }
      continue;
    }
    // A refusal by the server is still a response read in full: in the second row Feed succeeds
    // while ok is false and the message is "no".
    ASSERT_TRUE(d && *d);
    EXPECT_EQ(r.Response().ok, c.ok);
    EXPECT_EQ(r.Response().message, c.message);
    EXPECT_EQ(r.Consumed(), c.in.size());
  }
}

TEST(Hysteria2Wire, UnpackAndFragments) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    std::string err;
  };
  // The fields are session (4 bytes), packet id (2), fragment index, fragment count, address
  // length, address and payload. The last row has 3 bytes, fewer than the 8 that come before the
  // address length.
  const Case cases[] = {
      {"valid", Hex("00000001 0000 00 01 03 613a31 ff"), ""},
      {"no payload", Hex("00000001 0000 00 01 03 613a31"), "hysteria2: empty payload"},
      {"empty address", Hex("00000001 0000 00 01 00 ff"), "hysteria2: invalid address length"},
      {"address past the end", Hex("00000001 0000 00 01 09 613a31"), "hysteria2: invalid address length"},
      {"short", Hex("000000"), "hysteria2: invalid message"},
  };
  for (const auto& c : cases) {
    auto m = UnpackUDP(c.in);
    EXPECT_EQ(bool(m), c.err.empty()) << c.what;
    if (!m && !c.err.empty()) {
      EXPECT_EQ(m.error().Message(), c.err) << c.what;
    }
    if (m) {
      EXPECT_EQ(m->Addr, "a:1");
      // The valid row has a one-byte payload, so Data must point at the last byte of the input.
      // The message therefore needs the input buffer to stay alive.
      EXPECT_EQ(m->Data.data(), c.in.data() + c.in.size() - 1) << "no copy";
    }
  }
  std::vector<uint8_t> data(3000, 7);
  UDPMessage m;
  m.SessionID = 5;
  m.PacketID = 9;
  m.Addr = "192.0.2.1:53";  // 12 bytes: header 8 + 1 + 12
  m.Data = data;
  // 1200 - 21 leaves 1179 payload bytes per fragment, so 3000 bytes split into 1179, 1179 and 642.
  auto f = FragUDP(m, 1200);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 3u);  // ceil(3000 / 1179)
  EXPECT_EQ((*f)[0].Data.size(), 1179u);
  EXPECT_EQ((*f)[2].Data.size(), 3000u - 2 * 1179);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ((*f)[i].FragID, i);
    EXPECT_EQ((*f)[i].FragCount, 3);
    EXPECT_EQ((*f)[i].PacketID, 9);
    EXPECT_LE((*f)[i].Size(), 1200u);
  }
  // 21 bytes hold the header alone and leave no room for payload.
  EXPECT_FALSE(FragUDP(m, 21));
  // A limit of 32 leaves 11 payload bytes each, which makes 273 fragments, more than the one-byte
  // count can hold.
  EXPECT_FALSE(FragUDP(m, 22 + 10));  // 300 fragments
}

TEST(Hysteria2Wire, ReassemblyTable) {
  struct Step {
    uint32_t session;
    uint16_t id;
    uint8_t index, count;
    // An empty out means that this step must not complete a packet.
    std::string data, out;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // Collections are told apart by session and packet id together. In the duplicate row the first
  // copy wins, giving "ab" and not "Ab"; in the row after it index 2 of 2 is out of range because
  // indexes start at 0.
  const Case cases[] = {
      {"order 2, 0, 1", {{1, 7, 2, 3, "c", ""}, {1, 7, 0, 3, "a", ""}, {1, 7, 1, 3, "b", "abc"}}},
      {"two ids interleaved both complete",
       {{1, 7, 0, 2, "a", ""}, {1, 8, 0, 2, "x", ""}, {1, 7, 1, 2, "b", "ab"}, {1, 8, 1, 2, "y", "xy"}}},
      {"sessions apart", {{1, 7, 0, 2, "a", ""}, {2, 7, 0, 2, "x", ""}, {2, 7, 1, 2, "y", "xy"}, {1, 7, 1, 2, "b", "ab"}}},
      {"duplicate dropped", {{1, 7, 0, 2, "a", ""}, {1, 7, 0, 2, "A", ""}, {1, 7, 1, 2, "b", "ab"}}},
      {"index beyond count", {{1, 7, 2, 2, "a", ""}}},
      {"count changes within a packet", {{1, 7, 0, 2, "a", ""}, {1, 7, 1, 3, "b", ""}}},
      // Four newer ids push the first out: its second half starts a new collection.
      {"only the newest ids are kept",
       {{1, 1, 0, 2, "a", ""}, {1, 2, 0, 2, "", ""}, {1, 3, 0, 2, "", ""}, {1, 4, 0, 2, "", ""}, {1, 5, 0, 2, "", ""},
        {1, 1, 1, 2, "b", ""}}},
      {"whole", {{1, 0, 0, 1, "w", "w"}}},
  };
  for (const auto& c : cases) {
    Defragger d;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const auto& s = c.steps[i];
      UDPMessage m;
      m.SessionID = s.session;
      m.PacketID = s.id;
      m.FragID = s.index;
      m.FragCount = s.count;
      m.Addr = "a:1";
      // bytes dies at the end of each step, so a row that completes later passes only if the
      // Defragger holds its own copy of the earlier fragments. Steps with no data get "-", so that
      // no fragment is empty.
      const auto bytes = Text(s.data.empty() ? "-" : s.data);
      m.Data = bytes;
      auto w = d.Feed(m);
      if (s.out.empty()) {
        EXPECT_FALSE(w) << c.what << " step " << i;
      } else {
        ASSERT_TRUE(w) << c.what << " step " << i;
        EXPECT_EQ(std::string(w->msg.Data.begin(), w->msg.Data.end()), s.out) << c.what;
        EXPECT_EQ(w->msg.FragCount, 1) << c.what;
      }
    }
    EXPECT_LE(d.Collecting(1), Defragger::kPacketsPerSession) << c.what;
  }
}

// A rate comes back when own is non-zero, the server's text is a whole non-zero number and ignore
// is false; it is then the smaller of the two. The last row shows that a number with trailing text
// is not read as 5.
TEST(Hysteria2Rates, ExchangeTable) {
  struct Case {
    uint64_t own;
    const char* server;
    bool ignore;
    std::optional<uint64_t> want;  // none: BBR
  };
  const Case cases[] = {
      {100, "50", false, 50},                  // lowered
      {100, "200", false, 100},                // never raised
      {100, "100", false, 100},
      {100, "auto", false, std::nullopt},      // the server asks for BBR
      {0, "50", false, std::nullopt},          // no own rate
      {100, "0", false, std::nullopt},         // a 0 result
      {100, "50", true, std::nullopt},         // the server ignores the client's rate
      {100, "", false, std::nullopt},
      {100, "5x", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiatedRate(c.own, c.server, c.ignore), c.want) << c.own << " " << c.server;
}

// The salt callback fills in 00 to 07, which makes the output repeatable. The 40-byte packet is
// longer than the key, so its last 8 bytes use the start of the key again.
TEST(Hysteria2Salamander, FixedSaltGivesTheHandComputedBytes) {
  // BLAKE2b-256("test" || 00 .. 07) XORed over 00 .. 27: the key repeats after 32 bytes.
  auto s = SalamanderObfuscator::New(Text("test"), [](std::span<uint8_t> salt) {
    for (size_t i = 0; i < salt.size(); i++) salt[i] = uint8_t(i);
  });
  ASSERT_TRUE(s);
  std::vector<uint8_t> in(40), out(100), back(40);
  for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i);
  // The first 8 bytes are the salt in clear. Key byte 0 is d4: packet byte 0 gives d4 ^ 00 = d4,
  // and packet byte 32 gives d4 ^ 20 = f4.
  const auto want = Hex(
      "0001020304050607d4631808f49d92dbff837d70ac3bdf12c2d052979390a6749f6b43a83355d055f4433828d4bdb2fb");
  ASSERT_EQ((*s)->Obfuscate(in, out), 48u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 48), want);
  ASSERT_EQ((*s)->Deobfuscate(want, back), 40u);
  EXPECT_EQ(back, in);
  // In place, as a batch has it: the packet behind 8 bytes of room becomes the same bytes.
  ASSERT_EQ((*s)->Headroom(), std::optional<size_t>(8));
  std::vector<uint8_t> slot(8, 0xee);
  slot.insert(slot.end(), in.begin(), in.end());
  ASSERT_TRUE((*s)->ObfuscateInPlace(slot.data(), in.size()));
  EXPECT_EQ(slot, want);
  // The result is a view into slot behind the salt, so slot has to outlive it.
  const auto opened = (*s)->DeobfuscateInPlace(slot);
  EXPECT_EQ(opened.data(), slot.data() + 8);
  EXPECT_EQ(std::vector<uint8_t>(opened.begin(), opened.end()), in);
  std::vector<uint8_t> saltOnly(8, 1), oneByte(9, 1);
  EXPECT_TRUE((*s)->DeobfuscateInPlace(saltOnly).empty());
  EXPECT_EQ((*s)->DeobfuscateInPlace(oneByte).size(), 1u);
  struct Case {
    size_t inLen, outLen, want;
  };
  const Case cases[] = {{8, 100, 0}, {9, 100, 1}, {48, 39, 0}, {48, 40, 40}};
  for (const auto& c : cases) {
    std::vector<uint8_t> i(c.inLen, 1), o(c.outLen);
    EXPECT_EQ((*s)->Deobfuscate(i, o), c.want) << c.inLen << "/" << c.outLen;
  }
  EXPECT_FALSE(SalamanderObfuscator::New(Text("abc"))) << "a key of at least 4 bytes";
  auto r = SalamanderObfuscator::New(Text("abcd"));
  ASSERT_TRUE(r);
  // Both buffers hold 64 bytes and the packet takes 48. The rest stays zero in both, so the
  // difference has to come from the written bytes.
  std::vector<uint8_t> a(64), b(64);
  (*r)->Obfuscate(in, a);
  (*r)->Obfuscate(in, b);
  EXPECT_NE(a, b) << "a new salt every packet";
}

}  // namespace
}  // namespace engine::transport::hysteria2
