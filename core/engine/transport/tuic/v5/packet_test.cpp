// The version 5 relay's fragmentation and reassembly: the fragments a write makes (sizes,
// counts, the address in the first only), the bound of 255 fragments, reassembly in any order,
// duplicates, bad indices, a changed total, ageing on a fake clock and the bound on partial
// datagrams.

#include <gtest/gtest.h>

#include <chrono>

#include "core/engine/transport/tuic/v5/packet.h"

namespace engine::transport::tuic::v5 {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // 7 and 256 share no factor, so the pattern repeats only after 256 bytes, and a chunk joined at
  // the wrong place shows up unless it is shifted by a multiple of 256.
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + seed);
  return v;
}

// The datagrams a fragmented write sends, decoded.
std::vector<Packet> Fragments(const std::vector<std::vector<uint8_t>>& sent) {
  std::vector<Packet> out;
  for (const auto& d : sent) {
    Reader r(d);
    auto p = ReadPacket(r);
    EXPECT_TRUE(p);
    if (!p) continue;
    // The command must end exactly where the datagram does, with no stray bytes behind DATA.
    EXPECT_EQ(r.Offset(), d.size());
    p->storage = d;
    // DATA is the last field on the wire, so it is the final SIZE bytes of the copy. The view is
    // taken from the packet's own storage, which moves along with it into out.
    p->DATA = std::span<const uint8_t>(p->storage).subspan(d.size() - p->SIZE);
    out.push_back(std::move(*p));
  }
  return out;
}

TEST(TuicV5Relay, FragmentTable) {
  struct Case {
    size_t size;
    int fragSize;
    std::vector<size_t> want;  // fragment payloads
  };
  // An exact fit, one byte over, an even split, the largest UDP size and the largest fragment
  // count.
  const Case cases[] = {
      {1170, 1170, {1170}},
      {1171, 1170, {1170, 1}},
      {3000, 1000, {1000, 1000, 1000}},
      {65535, 1170, std::vector<size_t>(57, 1170)},  // fixed below: the last is shorter
      {255, 1, std::vector<size_t>(255, 1)},
  };
  for (auto c : cases) {
    // 56 full fragments carry 65520 bytes, which leaves 15 for the 57th. The loop takes c by value
    // so that this entry can be changed.
    if (c.size == 65535) c.want.back() = 65535 - 56 * 1170;
    auto data = Bytes(c.size, 3);
    std::vector<std::vector<uint8_t>> sent;
    std::vector<uint8_t> scratch;
    auto addr = types::NewAddressAddrPort(AddrPort(IP::V4(9, 9, 9, 9), 53));
    auto r = fragWriteNative([&](std::span<const uint8_t> d) -> Result<void> {
      // The bytes must be copied here: d views scratch, which is cleared and refilled for the next
      // fragment.
      sent.emplace_back(d.begin(), d.end());
      return Ok();
    }, scratch, c.fragSize, 0x0102, 0x0304, addr, data);
    ASSERT_TRUE(r) << c.size;
    auto frags = Fragments(sent);
    ASSERT_EQ(frags.size(), c.want.size()) << c.size;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < frags.size(); i++) {
      EXPECT_EQ(frags[i].SIZE, c.want[i]) << c.size << " #" << i;
      EXPECT_EQ(frags[i].FRAG_ID, i) << c.size;
      EXPECT_EQ(frags[i].FRAG_TOTAL, c.want.size()) << c.size;
      EXPECT_EQ(frags[i].PKT_ID, 0x0304);
      EXPECT_EQ(frags[i].ASSOC_ID, 0x0102);
      EXPECT_EQ(frags[i].ADDR.TYPE, i == 0 ? types::kAddrIPv4 : types::kAddrNone) << c.size << " #" << i;
      joined.insert(joined.end(), frags[i].DATA.begin(), frags[i].DATA.end());
    }
    EXPECT_EQ(joined, data) << c.size;
  }
}

TEST(TuicV5Relay, FragmentSizesRefused) {
  struct Case {
    size_t size;
    int fragSize;
  };
  // 256 bytes at 1 each and 65535 at 256 each both come to 256 fragments, one more than FRAG_TOTAL
  // can hold. The sizes 0 and -27 leave no room for data at all.
  const Case cases[] = {{256, 1}, {1000, 0}, {10, -27}, {65535, 256}};
  for (const auto& c : cases) {
    auto data = Bytes(c.size, 1);
    int sends = 0;
    std::vector<uint8_t> scratch;
    auto r = fragWriteNative([&](std::span<const uint8_t>) -> Result<void> {
      sends++;
      return Ok();
    }, scratch, c.fragSize, 1, 1, types::NewAddressAddrPort(AddrPort(IP::V4(1, 1, 1, 1), 1)), data);
    EXPECT_FALSE(r) << c.size << "/" << c.fragSize;
    // A refusal comes before the first send, so the peer never gets part of such a datagram.
    EXPECT_EQ(sends, 0) << c.size << "/" << c.fragSize;
  }
}

// A fragment of a datagram split into `total` parts of `data`.
Packet Frag(uint16_t pktId, uint8_t total, uint8_t id, std::string_view data, bool withAddr = true) {
  Packet p;
  p.ASSOC_ID = 1;
  p.PKT_ID = pktId;
  p.FRAG_TOTAL = total;
  p.FRAG_ID = id;
  p.ADDR = withAddr && id == 0 ? types::NewAddressAddrPort(AddrPort(IP::V4(8, 8, 8, 8), 53)) : types::NoneAddress();
  p.storage.assign(data.begin(), data.end());
  // Moving a Packet hands over the vector's heap block, so this view stays good on the way through
  // Step and into Feed. A copy would still view the original's bytes.
  p.DATA = p.storage;
  p.SIZE = uint16_t(data.size());
  return p;
}

std::string Data(const Packet& p) { return std::string(p.DATA.begin(), p.DATA.end()); }

TEST(TuicV5Relay, ReassemblyTable) {
  // The time is not reset between cases. Each case has its own deFragger, so only the advances
  // within a case matter.
  auto now = std::chrono::system_clock::time_point(1000s);
  auto clock = [&now] { return now; };
  struct Step {
    Packet p;
    std::optional<std::string> want;  // none: nothing comes back
    std::chrono::seconds advance{0};  // the clock moves before this step
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  std::vector<Case> cases;
  {
    Case c{"order 2, 0, 1", {}};
    c.steps.push_back({Frag(5, 3, 2, "cc"), std::nullopt});
    c.steps.push_back({Frag(5, 3, 0, "aa"), std::nullopt});
    // Fragments are joined by index, not by arrival.
    c.steps.push_back({Frag(5, 3, 1, "bb"), std::string("aabbcc")});
    cases.push_back(std::move(c));
  }
  {
    Case c{"not a fragment", {}};
    // A total of 1 goes straight through, before any cache is created.
    c.steps.push_back({Frag(6, 1, 0, "whole"), std::string("whole")});
    cases.push_back(std::move(c));
  }
  {
    Case c{"duplicate ignored", {}};
    c.steps.push_back({Frag(7, 2, 0, "x1"), std::nullopt});
    c.steps.push_back({Frag(7, 2, 0, "x2"), std::nullopt});
    // The first copy of fragment 0 is kept, so the result begins with x1 and not x2.
    c.steps.push_back({Frag(7, 2, 1, "y"), std::string("x1y")});
    cases.push_back(std::move(c));
  }
  {
    Case c{"index equal to the total dropped", {}};
    // Valid indices for a total of 2 are 0 and 1. The bad one is turned away before the cache is
    // consulted, so the two good fragments still complete the datagram.
    c.steps.push_back({Frag(8, 2, 2, "zz"), std::nullopt});
    c.steps.push_back({Frag(8, 2, 0, "a"), std::nullopt});
    c.steps.push_back({Frag(8, 2, 1, "b"), std::string("ab")});
    cases.push_back(std::move(c));
  }
  {
    Case c{"another total starts over", {}};
    c.steps.push_back({Frag(9, 3, 0, "old"), std::nullopt});
    // The total changes from 3 to 2: the slots are rebuilt, "old" is discarded and B counts as the
    // first fragment.
    c.steps.push_back({Frag(9, 2, 1, "B"), std::nullopt});
    c.steps.push_back({Frag(9, 2, 0, "A"), std::string("AB")});
    cases.push_back(std::move(c));
  }
  {
    Case c{"aged out after 10 s", {}};
    c.steps.push_back({Frag(10, 2, 0, "p"), std::nullopt});
    c.steps.push_back({Frag(10, 2, 1, "q"), std::nullopt, 10s});  // a new bag: waits for 0 again
    // The result is "rq": p went with the expired bag, while q has waited only 1 second.
    c.steps.push_back({Frag(10, 2, 0, "r"), std::string("rq"), 1s});
    cases.push_back(std::move(c));
  }
  {
    Case c{"refreshed by each fragment", {}};
    c.steps.push_back({Frag(11, 3, 0, "1"), std::nullopt});
    c.steps.push_back({Frag(11, 3, 1, "2"), std::nullopt, 9s});
    // This is 18 seconds after the first fragment but only 9 after the second. Each lookup
    // restarts the age, so the bag is still there.
    c.steps.push_back({Frag(11, 3, 2, "3"), std::string("123"), 9s});
    cases.push_back(std::move(c));
  }
  for (auto& c : cases) {
    deFragger d(clock);
    int i = 0;
    for (auto& s : c.steps) {
      now += s.advance;
      auto got = d.Feed(std::move(s.p));
      if (!s.want) {
        EXPECT_FALSE(got) << c.what << " step " << i;
      } else {
        ASSERT_TRUE(got) << c.what << " step " << i;
        EXPECT_EQ(Data(*got), *s.want) << c.what;
        EXPECT_EQ(got->SIZE, s.want->size()) << c.what;
        // A joined datagram is marked 0 of 1, just like one that was never split.
        EXPECT_EQ(got->FRAG_TOTAL, 1) << c.what;
        EXPECT_EQ(got->FRAG_ID, 0) << c.what;
        if (got->PKT_ID != 6) {
          EXPECT_EQ(got->ADDR.String(), "8.8.8.8:53") << c.what;
        }
      }
      i++;
    }
  }
}

TEST(TuicV5Relay, PartialDatagramsBounded) {
  // Without a clock, Feed builds the cache with the default one.
  deFragger d;
  // 65 incomplete datagrams: the first one fed is dropped to make room for the 65th.
  for (int id = 0; id <= deFragger::kMaxPartial; id++) EXPECT_FALSE(d.Feed(Frag(uint16_t(id), 2, 0, "h")));
  // Id 64 was the newest entry, so its second half completes it.
  auto last = d.Feed(Frag(uint16_t(deFragger::kMaxPartial), 2, 1, "t"));
  ASSERT_TRUE(last);
  EXPECT_EQ(Data(*last), "ht");
  // Id 1 was the next in line to be dropped. That it still completes shows that only one entry
  // made way.
  auto second = d.Feed(Frag(1, 2, 1, "t"));
  ASSERT_TRUE(second);
  EXPECT_EQ(Data(*second), "ht");
  // The head of id 0 was evicted, so this tail merely opens a new bag and waits.
  EXPECT_FALSE(d.Feed(Frag(0, 2, 1, "t"))) << "the oldest partial datagram is gone";
}

}  // namespace
}  // namespace engine::transport::tuic::v5
