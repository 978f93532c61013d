// The wire forms against bytes written out by hand from the protocol's tables, and the
// fragmentation and reassembly rules as tables of cases.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/hysteria/core/protocol.h"
#include "core/engine/transport/hysteria/obfs/obfs.h"
#include "core/engine/transport/hysteria/obfs/sha256.h"
#include "core/engine/transport/hysteria/utils/utils.h"

namespace engine::transport::hysteria::core {
namespace {

// Characters that are not hex digits are skipped, so the tables can use spaces to set the fields
// apart. A leftover single digit is dropped.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : h)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The records are built first and then compared as whole byte strings, so a wrong width, order or
// length field in any of them shows up.
TEST(HysteriaWire, EncodersMatchHandWrittenBytes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> got;
    std::vector<uint8_t> want;
  };
  std::vector<uint8_t> hello, udpReq, tcpReq, tcpName;
  // 12 500 000 leaves five leading zero bytes, and the second rate has eight different bytes, so a
  // swapped or missing byte cannot go unnoticed.
  ASSERT_TRUE(AppendClientHello(hello, 12'500'000, 0x0102030405060708ull, Bytes("abc")));
  // An empty host still writes its two length bytes, and port 0 its own two, which gives five
  // bytes in all.
  ASSERT_TRUE(AppendClientRequest(udpReq, true, "", 0));
  ASSERT_TRUE(AppendClientRequest(tcpReq, false, "192.0.2.1", 443));
  ASSERT_TRUE(AppendClientRequest(tcpName, false, "a.example", 80));
  udpMessage m;
  m.SessionID = 7;
  m.Host = "192.0.2.1";
  m.Port = 53;
  // Needs a name of its own: m and frag only point at these bytes, and a temporary would be gone
  // before Pack reads them.
  const auto hi = Bytes("hi");
  m.Data = hi;
  // Copies the span as well, so both messages share the payload and differ only in message id,
  // index and count.
  udpMessage frag = m;
  frag.MsgID = 0x1234;
  frag.FragID = 2;
  frag.FragCount = 3;
  const Case cases[] = {
      // version 3, send 12 500 000 = 0xBEBC20, receive, auth length 3, "abc"
      {"hello", hello, Hex("03 0000000000bebc20 0102030405060708 0003 616263")},
      {"UDP request", udpReq, Hex("01 0000 0000")},
      {"TCP request", tcpReq, Hex("00 0009 3139322e302e322e31 01bb")},
      {"TCP request by name", tcpName, Hex("00 0009 612e6578616d706c65 0050")},
      // session 7, host length 9, host, port 53, message id 0, index 0, count 1, 2 bytes
      {"UDP message", Pack(m), Hex("00000007 0009 3139322e302e322e31 0035 0000 00 01 0002 6869")},
      {"UDP fragment", Pack(frag), Hex("00000007 0009 3139322e302e322e31 0035 1234 02 03 0002 6869")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// One table serves both readers. The hello flag picks the reader, and the column that belongs to
// the other one stays 0.
TEST(HysteriaWire, ReadersOfServerBytes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    bool hello;
    bool ok;
    uint64_t recvBPS;
    uint32_t session;
    std::string message;
  };
  const Case cases[] = {
      {"hello accepted", Hex("01 0000000000000064 00000000000003e8 0000"), true, true, 1000, 0, ""},
      {"hello refused", Hex("00 0000000000000000 0000000000000000 0003 6d7367"), true, false, 0, 0, "msg"},
      {"hello any other value refuses", Hex("02 0000000000000000 0000000000000000 0000"), true, false, 0, 0, ""},
      {"response accepted", Hex("01 0000002a 0000"), false, true, 0, 42, ""},
      {"response refused", Hex("00 00000005 0003 626164"), false, false, 0, 5, "bad"},
  };
  for (const auto& c : cases) {
    // The lambda captures c by reference, so it has to finish within this pass of the loop.
    RunUntilComplete([&]() -> awaitable<void> {
      auto conn = std::make_shared<ScriptedConn>(c.in);
      if (c.hello) {
        auto h = co_await ReadServerHello(*conn);
        EXPECT_TRUE(h) << c.what;
        // ASSERT macros expand to a plain return, which a coroutine does not allow, so a failed
        // read is reported by EXPECT and left with co_return.
        if (!h) co_return;
        EXPECT_EQ(h->OK, c.ok) << c.what;
        EXPECT_EQ(h->RecvBPS, c.recvBPS) << c.what;
        EXPECT_EQ(h->Message, c.message) << c.what;
      } else {
        auto r = co_await ReadServerResponse(*conn);
        EXPECT_TRUE(r) << c.what;
        if (!r) co_return;
        EXPECT_EQ(r->OK, c.ok) << c.what;
        EXPECT_EQ(r->UDPSessionID, c.session) << c.what;
        EXPECT_EQ(r->Message, c.message) << c.what;
      }
    });
  }
  // Cut short: the reader fails instead of inventing the rest.
  RunUntilComplete([&]() -> awaitable<void> {
    // The 19 header bytes are complete, but the length promises 5 bytes of text and only 2 follow,
    // so it is the second read that fails.
    auto conn = std::make_shared<ScriptedConn>(Hex("01 0000000000000064 00000000000003e8 0005 6f6b"));
    auto h = co_await ReadServerHello(*conn);
    EXPECT_FALSE(h);
  });
}

TEST(HysteriaWire, UnpackTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    std::string err;  // empty: valid
    std::string host = "";
    uint16_t port = 0, msgID = 0;
    uint8_t fragID = 0, fragCount = 0;
    std::string data = "";
  };
  // The short rows hit different checks. Two bytes fail the first minimum of 6; the eight-byte row
  // passes it but fails the second, as a 9-byte host needs 14 + 9 = 23. The two length rows claim
  // 3 and 1 where 2 bytes follow.
  const Case cases[] = {
      {"whole", Hex("00000007 0009 3139322e302e322e31 0035 0000 00 01 0002 6869"), "", "192.0.2.1", 53, 0, 0, 1, "hi"},
      {"fragment", Hex("00000001 0001 61 0001 ffff 04 05 0000"), "", "a", 1, 0xffff, 4, 5, ""},
      {"length above the bytes", Hex("00000007 0000 0035 0000 00 01 0003 6869"), "invalid data length"},
      {"length below the bytes", Hex("00000007 0000 0035 0000 00 01 0001 6869"), "invalid data length"},
      {"too short for the host", Hex("00000007 0009 3139"), "invalid message"},
      {"too short for anything", Hex("0000"), "invalid message"},
  };
  for (const auto& c : cases) {
    auto m = Unpack(c.in);
    if (!c.err.empty()) {
      EXPECT_FALSE(m) << c.what;
      // The text is compared too, because a row that failed for the other reason would otherwise
      // pass.
      if (!m) {
        EXPECT_EQ(m.error().Message(), c.err) << c.what;
      }
      continue;
    }
    ASSERT_TRUE(m) << c.what << ": " << m.error().Message();
    // Compares only the lowest byte of the session id, which is enough for the ids 7 and 1 of the
    // valid rows.
    EXPECT_EQ(m->SessionID, c.in[3]) << c.what;
    EXPECT_EQ(m->Host, c.host) << c.what;
    EXPECT_EQ(m->Port, c.port) << c.what;
    EXPECT_EQ(m->MsgID, c.msgID) << c.what;
    EXPECT_EQ(m->FragID, c.fragID) << c.what;
    EXPECT_EQ(m->FragCount, c.fragCount) << c.what;
    EXPECT_EQ(std::string(m->Data.begin(), m->Data.end()), c.data) << c.what;
    // No copy: the data lies in the input.
    if (!m->Data.empty()) {
      // The data ends the datagram, so it starts its own length before the end: in the 25-byte row
      // with 2 bytes of data, at offset 23.
      EXPECT_EQ(m->Data.data(), c.in.data() + c.in.size() - c.data.size()) << c.what;
    }
  }
}

TEST(HysteriaWire, FragmentationTable) {
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7);
  udpMessage m;
  m.SessionID = 9;
  m.Host = "192.0.2.1";
  m.Port = 53;
  m.MsgID = 777;
  // Only a reference, so data must stay alive and keep its size while the cases run.
  m.Data = data;
  struct Case {
    const char* what;
    size_t host, dataLen, maxSize;
    std::vector<size_t> sizes;  // data bytes per fragment; empty: error
  };
  // The limits sit on the edges for a header of 14 and a host of 9. 3023 holds the message
  // exactly, and 3022 leaves room for 2999, so one byte spills over. 23 leaves no room at all.
  // With no host, 15 leaves room for one byte, so 255 bytes give 255 fragments, the largest count
  // allowed.
  const Case cases[] = {
      // ceil(3000 / (1200 - 14 - 9)) = 3
      {"3000 bytes at 1200", 9, 3000, 1200, {1177, 1177, 646}},
      {"fits as it is", 9, 3000, 3023, {3000}},
      {"one byte over", 9, 3000, 3022, {2999, 1}},
      {"no room for data", 9, 3000, 23, {}},
      {"256 fragments needed", 9, 3000, 34, {}},  // room 11: 273 fragments
      {"255 fragments", 0, 255, 15, std::vector<size_t>(255, 1)},
  };
  for (const auto& c : cases) {
    udpMessage in = m;
    in.Host = std::string(c.host, 'h');
    // The row with a 9-byte host uses the real address; the filler string only matters for other
    // lengths.
    if (c.host == 9) in.Host = "192.0.2.1";
    in.Data = std::span<const uint8_t>(data).first(c.dataLen);
    auto f = fragUDPMessage(in, c.maxSize);
    if (c.sizes.empty()) {
      EXPECT_FALSE(f) << c.what;
      continue;
    }
    ASSERT_TRUE(f) << c.what << ": " << f.error().Message();
    ASSERT_EQ(f->size(), c.sizes.size()) << c.what;
    // Sums the data seen so far, which is also where the next fragment has to begin.
    size_t off = 0;
    for (size_t i = 0; i < f->size(); i++) {
      const auto& x = (*f)[i];
      EXPECT_EQ(x.Data.size(), c.sizes[i]) << c.what << " #" << i;
      // Equal pointers prove both that nothing was copied and that the pieces follow one another
      // without gap or overlap.
      EXPECT_EQ(x.Data.data(), in.Data.data() + off) << c.what << " refers to the caller's data";
      EXPECT_LE(x.Size(), c.maxSize) << c.what;
      EXPECT_EQ(x.SessionID, 9u);
      EXPECT_EQ(x.MsgID, 777);
      // A message that fits is handed back with its own index and count, so these are checked only
      // after a real split.
      if (f->size() > 1) {
        EXPECT_EQ(x.FragID, i) << c.what;
        EXPECT_EQ(x.FragCount, f->size()) << c.what;
      }
      off += x.Data.size();
    }
    // Catches a missing tail, which the checks on single fragments would not show.
    EXPECT_EQ(off, c.dataLen) << c.what;
  }
}

// Builds a fragment that owns its bytes, as if it had just been unpacked. Data is set after
// storage is filled, since filling it later could move the buffer.
heldMessage Frag(uint16_t id, uint8_t index, uint8_t count, std::string data, uint32_t session = 1) {
  heldMessage h;
  h.storage = Bytes(data);
  h.msg.SessionID = session;
  h.msg.Host = "198.51.100.1";
  h.msg.Port = 5353;
  h.msg.MsgID = id;
  h.msg.FragID = index;
  h.msg.FragCount = count;
  h.msg.Data = h.storage;
  return h;
}

TEST(HysteriaWire, ReassemblyTable) {
  struct Step {
    uint16_t id;
    uint8_t index, count;
    std::string data;
    std::string out;  // the joined message; empty: nothing comes out
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // In the second case each change of id empties the table, so the last fragment of 6 finds its
  // partner gone and neither message is joined. Index 4 of 4 fails against its own count before
  // any table exists; index 3 of 5 passes that and fails against the two slots. In the duplicate
  // case the first copy wins, giving "ab" and not "Ab".
  const Case cases[] = {
      {"order 2, 0, 1", {{5, 2, 3, "cc", ""}, {5, 0, 3, "aa", ""}, {5, 1, 3, "bb", "aabbcc"}}},
      {"another id between discards the first",
       {{5, 0, 3, "aa", ""}, {6, 0, 2, "xx", ""}, {5, 1, 3, "bb", ""}, {5, 2, 3, "cc", ""}, {6, 1, 2, "yy", ""}}},
      {"the second message after the first", {{5, 0, 2, "a", ""}, {6, 0, 2, "x", ""}, {6, 1, 2, "y", "xy"}}},
      {"index 4 of 4 dropped", {{5, 4, 4, "zz", ""}, {5, 0, 2, "a", ""}, {5, 1, 2, "b", "ab"}}},
      {"index outside the table dropped", {{5, 0, 2, "a", ""}, {5, 3, 5, "q", ""}, {5, 1, 2, "b", "ab"}}},
      {"duplicate dropped", {{5, 0, 2, "a", ""}, {5, 0, 2, "A", ""}, {5, 1, 2, "b", "ab"}}},
      {"copies after completion are duplicates", {{5, 0, 2, "a", ""}, {5, 1, 2, "b", "ab"}, {5, 1, 2, "b", ""}}},
      {"whole messages pass", {{0, 0, 1, "w", "w"}, {9, 0, 0, "z", "z"}}},
      // The first collection is for id 0, with no table yet: its fragments have nowhere to go.
      {"id 0 fragments before any other", {{0, 0, 2, "a", ""}, {0, 1, 2, "b", ""}}},
  };
  for (const auto& c : cases) {
    // A new one for each case, because the id and table outlive a completed message and would turn
    // the next case's fragments into duplicates.
    defragger d;
    for (size_t i = 0; i < c.steps.size(); i++) {
      const auto& s = c.steps[i];
      auto out = d.Feed(Frag(s.id, s.index, s.count, s.data));
      // Empty stands for no result, so a row cannot ask for a joined message without data.
      if (s.out.empty()) {
        EXPECT_FALSE(out) << c.what << " step " << i;
        continue;
      }
      ASSERT_TRUE(out) << c.what << " step " << i;
      EXPECT_EQ(std::string(out->msg.Data.begin(), out->msg.Data.end()), s.out) << c.what;
      EXPECT_EQ(out->msg.FragID, 0) << c.what;
      // A joined message has count 1; whole ones (0 or 1) pass as they are.
      EXPECT_EQ(out->msg.FragCount, s.count > 1 ? 1 : s.count) << c.what;
      EXPECT_EQ(out->msg.Host, "198.51.100.1") << c.what;
      EXPECT_EQ(out->msg.Port, 5353) << c.what;
    }
  }
}

TEST(HysteriaWire, SplitHostPortTable) {
  struct Case {
    const char* in;
    bool ok;
    std::string host = "";
    uint16_t port = 0;
  };
  // The ports 65535 and 65536 lie on both sides of the 16-bit limit. An IPv6 address is accepted
  // only in brackets, as without them its last group and a port look alike.
  const Case cases[] = {
      {"192.0.2.1:53", true, "192.0.2.1", 53},
      {"[2001:db8::1]:443", true, "2001:db8::1", 443},
      {"example.com:65535", true, "example.com", 65535},
      {"example.com:65536", false},
      {"example.com:http", false},
      {"example.com", false},
      {"2001:db8::1:443", false},
  };
  for (const auto& c : cases) {
    auto r = utils::SplitHostPort(c.in);
    EXPECT_EQ(bool(r), c.ok) << c.in;
    // Both are tested so that a wrongly refused address is reported above and its missing result
    // is not read here.
    if (r && c.ok) {
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
}

TEST(HysteriaXPlus, InjectedSaltGivesTheHandComputedBytes) {
  // SHA-256("key" || 00 01 .. 0f) XORed over 40 bytes of 'A': the digest repeats after 32.
  int draws = 0;
  // A fixed salt makes the output repeatable, and the counter shows how often a salt is asked for.
  obfs::XPlusObfuscator x(Bytes("key"), [&](std::span<uint8_t> salt) {
    draws++;
    for (size_t i = 0; i < salt.size(); i++) salt[i] = uint8_t(i);
  });
  std::vector<uint8_t> in(40, 0x41), out(100);
  const auto want = Hex(
      "000102030405060708090a0b0c0d0e0f6ce537b968874dcba03bfbbed94354769631dfca7795fc82e0e56d5aeb8406ef6ce537b968874dcb");
  // 16 bytes of salt and 40 of payload; the return value counts what was written, not the 100
  // bytes available in out.
  ASSERT_EQ(x.Obfuscate(in, out), 56u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 56), want);
  EXPECT_EQ(draws, 1);
  std::vector<uint8_t> back(40);
  // The salt is read from the packet itself, so opening draws none.
  ASSERT_EQ(x.Deobfuscate(want, back), 40u);
  EXPECT_EQ(back, in);

  // The in-place forms a batch uses give the same bytes where the packet lies, behind its
  // 16 bytes of room, and open them where they lie.
  ASSERT_EQ(x.Headroom(), std::optional<size_t>(16));
  // The room is filled with 0xee so that a salt left unwritten would show in the comparison.
  std::vector<uint8_t> slot(16, 0xee);
  slot.insert(slot.end(), in.begin(), in.end());
  // The pointer is to the start of the room, while the length counts the payload alone.
  ASSERT_TRUE(x.ObfuscateInPlace(slot.data(), in.size()));
  EXPECT_EQ(slot, want);
  // The in-place form takes a salt of its own. The bytes still match because the injected function
  // gives the same salt each time.
  EXPECT_EQ(draws, 2);
  const auto opened = x.DeobfuscateInPlace(slot);
  EXPECT_EQ(opened.data(), slot.data() + 16);
  EXPECT_EQ(std::vector<uint8_t>(opened.begin(), opened.end()), in);
  // 17 bytes is the smallest packet that opens, with one byte left behind the salt.
  std::vector<uint8_t> saltOnly(16, 1), oneByte(17, 1);
  EXPECT_TRUE(x.DeobfuscateInPlace(saltOnly).empty()) << "16 bytes: only a salt";
  EXPECT_EQ(x.DeobfuscateInPlace(oneByte).size(), 1u);
}

TEST(HysteriaXPlus, EdgeTable) {
  obfs::XPlusObfuscator x(Bytes("secret"));
  const std::vector<uint8_t> in = Bytes("a QUIC packet");
  std::vector<uint8_t> a(64), b(64), tiny(5), out(64);
  const size_t na = x.Obfuscate(in, a), nb = x.Obfuscate(in, b);
  EXPECT_EQ(na, in.size() + 16);
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + na), std::vector<uint8_t>(b.begin(), b.begin() + nb))
      << "a new salt every time";
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    size_t outLen, want;
  };
  // An output one byte too short gives 0 and not a shortened packet; the exact length is enough.
  const Case cases[] = {
      {"16 bytes: only a salt", std::vector<uint8_t>(16, 1), 64, 0},
      {"17 bytes", std::vector<uint8_t>(17, 1), 64, 1},
      {"out too short", std::vector<uint8_t>(a.begin(), a.begin() + na), in.size() - 1, 0},
      {"out just long enough", std::vector<uint8_t>(a.begin(), a.begin() + na), in.size(), in.size()},
  };
  for (const auto& c : cases) EXPECT_EQ(x.Deobfuscate(c.in, std::span<uint8_t>(out).first(c.outLen)), c.want) << c.what;
  EXPECT_EQ(x.Obfuscate(in, tiny), 0u) << "no room for the salt";
  obfs::DummyObfuscator d;
  EXPECT_EQ(d.Headroom(), std::optional<size_t>(0));
  EXPECT_EQ(d.Obfuscate(in, tiny), 5u);
  EXPECT_EQ(d.Deobfuscate(in, tiny), 0u);
  EXPECT_EQ(d.Deobfuscate(in, out), in.size());
}

// The digests taken side by side against the library's SHA-256 of the whole message: key
// lengths on both sides of the boundaries where the salt and padding need a second block
// (39/40 bytes past a whole block) and where the key fills whole blocks, every width, and
// counts that leave lanes unused.
TEST(HysteriaXPlus, SaltedDigestsMatchTheLibrary) {
  using Lanes = obfs::SaltedSHA256::Lanes;
  // SHA-256 padding takes at least 9 bytes, one marker and an 8-byte length. With the 16-byte salt
  // that is 25, so a key of 39 just fills a 64-byte block and 40 spills into a second. 103 and 104
  // are the same edge one block later.
  const size_t keyLens[] = {0, 1, 3, 16, 38, 39, 40, 47, 48, 55, 63, 64, 65, 103, 104, 127, 128, 200};
  const Lanes widths[] = {Lanes::kBest, Lanes::kScalar, Lanes::k4, Lanes::k8, Lanes::k8Rotate};
  // 5, 9, 13 and 17 are one past a multiple of four, which leaves a single salt for the last
  // round; 17 is also the number of salts prepared.
  const size_t counts[] = {1, 2, 3, 4, 5, 8, 9, 13, 17};
  for (size_t kl : keyLens) {
    std::vector<uint8_t> key(kl);
    // Mixing in the length gives keys of different lengths different bytes, so they are not
    // prefixes of one another.
    for (size_t i = 0; i < kl; i++) key[i] = uint8_t(i * 7 + kl);
    const obfs::SaltedSHA256 h(key);
    std::vector<uint8_t> salts(16 * 17);
    for (size_t i = 0; i < salts.size(); i++) salts[i] = uint8_t(i * 13 + 5);
    std::vector<const uint8_t*> at;
    // These point into salts, which must not grow from here on.
    for (size_t i = 0; i < 17; i++) at.push_back(salts.data() + 16 * i);
    std::vector<std::array<uint8_t, 32>> want(17);
    for (size_t i = 0; i < 17; i++) {
      // The reference hashes the key first and the salt after it; the other order would give other
      // digests.
      std::vector<uint8_t> m = key;
      m.insert(m.end(), at[i], at[i] + 16);
      unsigned len = 0;
      ASSERT_EQ(EVP_Digest(m.data(), m.size(), want[i].data(), &len, EVP_sha256(), nullptr), 1);
    }
    uint8_t one[32];
    // The single form is checked on its own, so a failure tells it apart from the batch form
    // below.
    h.Digest(at[0], one);
    EXPECT_EQ(std::vector<uint8_t>(one, one + 32), std::vector<uint8_t>(want[0].begin(), want[0].end())) << kl;
    for (Lanes w : widths) {
      for (size_t n : counts) {
        std::vector<std::array<uint8_t, 32>> got(n);
        h.Digests(std::span(at).first(n), got, w);
        for (size_t i = 0; i < n; i++) {
          EXPECT_EQ(got[i], want[i]) << "key of " << kl << " bytes, width " << int(w) << ", " << n << " salts, #" << i;
        }
      }
    }
  }
}

// The batch forms give the bytes of the copying forms, salt for salt, over counts that fill
// the digest lanes, leave some unused and pass one call's worth (64); opening skips what is
// only a salt and leaves it empty.
TEST(HysteriaXPlus, BatchFormsMatchTheSingleForms) {
  // Two counters that advance alike give packet number i the same salt in both objects. The six
  // cases draw 155 salts in all, so the 8-bit value does not repeat.
  uint8_t draw = 0, refDraw = 0;
  obfs::XPlusObfuscator x(Bytes("a longer key for the batch forms"),
                          [&](std::span<uint8_t> salt) { std::fill(salt.begin(), salt.end(), ++draw); });
  obfs::XPlusObfuscator ref(Bytes("a longer key for the batch forms"),
                            [&](std::span<uint8_t> salt) { std::fill(salt.begin(), salt.end(), ++refDraw); });
  struct Case {
    size_t segment, count, last;
  };
  // Every packet of a case has the segment size except the last, which has its own, shorter or
  // equal.
  const Case cases[] = {{100, 1, 33}, {100, 3, 1}, {1252, 8, 1252}, {64, 9, 64}, {200, 64, 17}, {31, 70, 5}};
  for (const auto& c : cases) {
    // Each packet lies behind 16 bytes of room for its salt, so {100, 3, 1} has a stride of 116
    // and a buffer of 2 * 116 + 17 = 249 bytes.
    const size_t stride = 16 + c.segment;
    std::vector<uint8_t> buf((c.count - 1) * stride + 16 + c.last);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = uint8_t(i * 31 + c.count);
    // Taken before the batch runs, since that overwrites the payloads where they lie.
    const auto plain = buf;
    ASSERT_TRUE(x.ObfuscateBatchInPlace(buf.data(), c.segment, c.count, c.last));
    std::vector<std::span<uint8_t>> ds;
    for (size_t i = 0; i < c.count; i++) {
      const size_t len = i + 1 < c.count ? c.segment : c.last;
      std::vector<uint8_t> want(16 + len);
      // The reference has to take the packets in batch order, or the two counters would pair
      // different salts with the same packet.
      ASSERT_EQ(ref.Obfuscate(std::span(plain).subspan(i * stride + 16, len), want), 16 + len);
      ASSERT_EQ(std::vector<uint8_t>(buf.begin() + ptrdiff_t(i * stride), buf.begin() + ptrdiff_t(i * stride + 16 + len)),
                want)
          << c.count << " packets, #" << i;
      ds.push_back(std::span(buf).subspan(i * stride, 16 + len));
      // Covers the salt of the packet just added, so ds holds more entries than there are packets,
      // and the empty ones fall between full ones.
      if (i % 4 == 1) ds.push_back(std::span(buf).subspan(i * stride, 16));  // only a salt
    }
    x.DeobfuscateBatchInPlace(ds);
    size_t k = 0;
    // i counts packets and k entries of ds; k takes an extra step below wherever a salt alone was
    // put in.
    for (size_t i = 0; i < c.count; i++, k++) {
      const size_t len = i + 1 < c.count ? c.segment : c.last;
      // The call narrows each span to its opened bytes, so it now begins 16 further on in the same
      // buffer.
      ASSERT_EQ(ds[k].data(), buf.data() + i * stride + 16) << "opened where it lies";
      EXPECT_EQ(std::vector<uint8_t>(ds[k].begin(), ds[k].end()),
                std::vector<uint8_t>(plain.begin() + ptrdiff_t(i * stride + 16), plain.begin() + ptrdiff_t(i * stride + 16 + len)))
          << c.count << " packets, #" << i;
      if (i % 4 == 1) {
        EXPECT_TRUE(ds[++k].empty()) << "a salt alone does not open";
      }
    }
  }
}

// Salts come from a pool, and a forked child must not hand out its parent's: each draws anew.
TEST(HysteriaXPlus, ForkedChildDrawsOtherSalts) {
  obfs::XPlusObfuscator x(Bytes("k"));
  const std::vector<uint8_t> in = Bytes("packet");
  std::vector<uint8_t> out(64);
  ASSERT_EQ(x.Obfuscate(in, out), in.size() + 16);  // the pool is filled now
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child makes no test assertions, as their results would stay in its own copy of the
  // process; it reports through the pipe and its exit code.
  if (child == 0) {
    close(fds[0]);
    std::vector<uint8_t> o(64);
    // The first 16 bytes of the output are the salt, and they are all the parent needs.
    const bool ok = x.Obfuscate(in, o) == in.size() + 16 && write(fds[1], o.data(), 16) == 16;
    // _exit skips the exit handlers and buffered output inherited from the parent, which would
    // otherwise run or be written twice.
    _exit(ok ? 0 : 1);
  }
  // Without this the parent would hold a write end itself, and the read below would wait for ever
  // if the child died before writing.
  close(fds[1]);
  // The parent's next salt after the fork is the one a child with an unchanged copy of the pool
  // would hand out too.
  ASSERT_EQ(x.Obfuscate(in, out), in.size() + 16);
  uint8_t theirs[16];
  size_t got = 0;
  // A pipe may deliver fewer bytes than asked for, so reading goes on until all 16 are in or the
  // stream ends.
  while (got < sizeof theirs) {
    const ssize_t r = read(fds[0], theirs + got, sizeof theirs - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fds[0]);
  int status = 0;
  // Waits for the child so that its exit code can be read and no zombie is left.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Must hold before the comparison, because after a short read the rest of theirs is
  // uninitialised.
  ASSERT_EQ(got, sizeof theirs);
  EXPECT_NE(std::vector<uint8_t>(theirs, theirs + 16), std::vector<uint8_t>(out.begin(), out.begin() + 16));
}

}  // namespace
}  // namespace engine::transport::hysteria::core
