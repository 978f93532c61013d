#include <gtest/gtest.h>

#include "core/engine/component/auth/auth.h"

namespace engine::component::auth {
namespace {

TEST(Auth, TableAndAlwaysValid) {
  EXPECT_EQ(NewAuthenticator({}), nullptr);
  auto a = NewAuthenticator({{"a", "first"}, {"b", "pb"}, {"a", "second"}});
  ASSERT_NE(a, nullptr);
  struct Case {
    std::string_view user, pass;
    bool ok;
  };
  const Case cases[] = {
      {"a", "first", false}, {"a", "second", true}, {"b", "pb", true},  {"b", "PB", false},
      {"b", "pb ", false},   {"c", "", false},      {"", "", false},    {"a", "secon", false},
  };
  for (const auto& c : cases) EXPECT_EQ(a->Verify(c.user, c.pass), c.ok) << c.user << ":" << c.pass;
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"a", "b", "a"}));

  EXPECT_TRUE(AlwaysValid->Verify("anyone", "anything"));
  EXPECT_TRUE(AlwaysValid->Users().empty());
}

}  // namespace
}  // namespace engine::component::auth
