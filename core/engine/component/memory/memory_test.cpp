#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/engine/component/memory/memory.h"

namespace engine::component::memory {
namespace {

TEST(Memory, OwnProcessAndMissingOne) {
  auto before = GetMemoryInfo(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_GT(before->RSS, 0u);
  EXPECT_GT(before->VMS, 0u);
  // Touching 64 MiB shows in both figures.
  std::vector<char> block(64 << 20, 1);
  auto after = GetMemoryInfo(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(after);
  EXPECT_GE(after->RSS, before->RSS + (48u << 20)) << block[12345];
  EXPECT_GE(after->VMS, before->VMS + (48u << 20));
  auto j = nlohmann::json::parse(after->MarshalJSON());
  EXPECT_EQ(j["rss"], after->RSS);
  EXPECT_EQ(j["vms"], after->VMS);

  auto none = GetMemoryInfo(0x7ffffff0u);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("no such file or directory"), std::string::npos) << none.error().Message();
}

}  // namespace
}  // namespace engine::component::memory
