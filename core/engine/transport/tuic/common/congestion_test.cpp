// The controller name table: exact names, the initial windows, and the names that keep the
// connection's default controller.

#include <gtest/gtest.h>

#include "core/engine/transport/tuic/common/congestion.h"
#include "core/engine/transport/tuic/congestion/bbr_sender.h"
#include "core/engine/transport/tuic/congestion/cubic_sender.h"
#include "core/engine/transport/tuic/congestion_v2/bbr_sender.h"

namespace engine::transport::tuic::common {
namespace {

// Rows that install a sender are checked down to its window; the others prove that the name is
// neither trimmed nor folded to lower case, as "cubic " and "Cubic" both give null.
TEST(SetCongestionController, NameTable) {
  struct Case {
    const char* name;
    int cwnd;
    size_t packet_size;
    bool installs;
    bool reno;
    int64_t window;
  };
  const Case cases[] = {
      {"cubic", 0, 1252, true, false, 32 * 1252},
      {"cubic", 10, 1252, true, false, 32 * 1252},  // cwnd is not used
      {"new_reno", 10, 1350, true, true, 32 * 1350},
      {"Cubic", 0, 1252, false, false, 0},
      {"BBR", 0, 1252, false, false, 0},
      {"Bbr", 0, 1252, false, false, 0},
      {"bbr_halden_v3", 0, 1252, false, false, 0},
      {"", 0, 1252, false, false, 0},
      {"reno", 0, 1252, false, false, 0},
      {"cubic ", 0, 1252, false, false, 0},
  };
  for (const auto& c : cases) {
    auto cc = NewCongestionController(c.name, c.cwnd, "", c.packet_size);
    ASSERT_EQ(cc != nullptr, c.installs) << '"' << c.name << '"';
    // Rejected names stop here, so their window column of 0 is not compared with anything.
    if (!cc) continue;
    // Both accepted names give the same class; the Reno flag is what tells them apart.
    auto* cubic = dynamic_cast<congestion::cubicSender*>(cc.get());
    ASSERT_NE(cubic, nullptr) << c.name;
    EXPECT_EQ(cubic->Reno(), c.reno) << c.name;
    EXPECT_EQ(cubic->GetCongestionWindow(), c.window) << c.name;
    EXPECT_EQ(cubic->MaxDatagramSize(), int64_t(c.packet_size)) << c.name;
    // A full window stops sending.
    EXPECT_TRUE(cubic->CanSend(c.window - 1)) << c.name;
    // For 1252-byte packets the window is 40064: with 40063 bytes in flight one more send is
    // allowed, with 40064 it is not.
    EXPECT_FALSE(cubic->CanSend(c.window)) << c.name;
  }
}

// Checks that this sender's initial window follows cwnd and ignores the packet size.
TEST(SetCongestionController, FirstGenerationBBR) {
  struct Case {
    int cwnd;
    size_t packet_size;
    int64_t window;
  };
  // cwnd 0 becomes 32, so 32 * 1280 = 40960 for both packet sizes; cwnd 10 gives 10 * 1280 =
  // 12800.
  const Case cases[] = {{0, 1252, 40960}, {0, 1350, 40960}, {10, 1252, 12800}};
  for (const auto& c : cases) {
    auto cc = NewCongestionController("bbr_halden_v1", c.cwnd, "", c.packet_size);
    auto* bbr = dynamic_cast<congestion::bbrSender*>(cc.get());
    ASSERT_NE(bbr, nullptr) << c.cwnd;
    EXPECT_EQ(bbr->GetCongestionWindow(), c.window) << c.cwnd << " " << c.packet_size;
    EXPECT_EQ(bbr->RecoveryWindow(), 12800000);
  }
  EXPECT_EQ(NewCongestionController("BBR_halden_v1", 0, "", 1252), nullptr);
}

TEST(SetCongestionController, BBRWithProfiles) {
  struct Case {
    const char* name;
    int cwnd;
    const char* profile;
    size_t packet_size;
    double high_gain;  // the profile's
  };
  // Both names must build the same class. The last row shows that profile names are case-sensitive
  // too: "Conservative" gets 2.885, the gain of the empty and "standard" profiles, not the 2.25 of
  // "conservative".
  const Case cases[] = {
      {"bbr", 0, "", 1252, 2.885},
      {"bbr", 10, "standard", 1350, 2.885},
      {"bbr_halden_v2", 0, "aggressive", 1252, 3.0},
      {"bbr", 20, "conservative", 1200, 2.25},
      {"bbr_halden_v2", 0, "Conservative", 1252, 2.885},
  };
  for (const auto& c : cases) {
    auto cc = NewCongestionController(c.name, c.cwnd, c.profile, c.packet_size);
    auto* bbr = dynamic_cast<congestion_v2::bbrSender*>(cc.get());
    ASSERT_NE(bbr, nullptr) << c.name << " " << c.profile;
    const int64_t p = int64_t(c.packet_size);
    // Here the packet size does count: cwnd 10 at 1350 bytes gives 13500, and cwnd 20 at 1200
    // bytes gives 24000.
    EXPECT_EQ(bbr->GetCongestionWindow(), (c.cwnd == 0 ? 32 : c.cwnd) * p) << c.name << " " << c.cwnd;
    EXPECT_EQ(bbr->MaxCongestionWindow(), 20000 * p) << c.name;
    EXPECT_EQ(bbr->MaxDatagramSize(), p) << c.name;
    EXPECT_EQ(bbr->HighGain(), c.high_gain) << c.name << " " << c.profile;
  }
}

}  // namespace
}  // namespace engine::transport::tuic::common
