/*
 * Brackets Now() between two system clock readings to show that it equals the system clock plus
 * the shared offset, and resets that offset at the end.
 */
#include <gtest/gtest.h>

#include "core/engine/ntp/ntp.h"

namespace engine::ntp {
namespace {

using namespace std::chrono_literals;

TEST(Offset, NowFollowsTheOffset) {
  SetOffset(0s);
  auto before = std::chrono::system_clock::now();
  auto now = Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  SetOffset(2s);
  EXPECT_EQ(GetOffset(), 2s);
  before = std::chrono::system_clock::now();
  now = Now();
  after = std::chrono::system_clock::now();
  EXPECT_GE(now, before + 2s);
  EXPECT_LE(now, after + 2s);
  SetOffset(-1500ms);
  // The operands may be evaluated in either order, hence 100 ms of slack.
  EXPECT_LE(Now(), std::chrono::system_clock::now() - 1400ms);
  SetOffset(0s);
}

}  // namespace
}  // namespace engine::ntp
