// An armoured document made by the age tool is refused: the engine knows no identities.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/engine/config/raw.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace zup::tests::config_armoured {

namespace dialer = zup::interop::dialer;

// Makes a throwaway key, encrypts a small valid config to it with age's text armour, and hands the
// result to the engine as if it were the config file.
TEST(ConfigPeers, AgeArmouredDocumentIsRefused) {
  ZUP_NEED_PROGRAMS("age", "age-keygen");
  auto dir = std::filesystem::temp_directory_path() /
             ("zup-config-age-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.txt").string(), plain = (dir / "config.yaml").string(),
                    armoured = (dir / "config.age").string();
  // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
  // age reads it.
  std::ofstream(plain) << "mixed-port: 7890\nmode: global\n";
  int status = 0;
  dialer::CommandOutput("age-keygen -o '" + key + "' 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  // The recipient is the public half of the key; its line end has to go, as it would become part
  // of the quoted argument below.
  std::string recipient = dialer::CommandOutput("age-keygen -y '" + key + "'", &status);
  ASSERT_EQ(status, 0);
  while (!recipient.empty() && (recipient.back() == '\n' || recipient.back() == '\r')) recipient.pop_back();
  dialer::CommandOutput("age -a -r '" + recipient + "' -o '" + armoured + "' '" + plain + "'", &status);
  ASSERT_EQ(status, 0);
  std::ifstream in(armoured);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text is in memory by now, so the folder goes before the checks that may leave the test
  // early.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(text.rfind("-----BEGIN AGE ENCRYPTED FILE-----", 0), 0u) << text;

  auto raw = engine::config::UnmarshalRawConfig(text);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message().rfind("decrypt config error: ", 0), 0u) << raw.error().Message();
  // A cause must follow the prefix.
  EXPECT_GT(raw.error().Message().size(), std::string("decrypt config error: ").size());
  // The plain document reads.
  auto clear = engine::config::UnmarshalRawConfig(std::string_view("mixed-port: 7890\nmode: global\n"));
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->MixedPort, 7890);
}

}  // namespace zup::tests::config_armoured
