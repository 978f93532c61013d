#include <gtest/gtest.h>

#include "core/engine/component/tls/utls/utls.h"

namespace engine::component::tls::utls {
namespace {
TEST(Hello, Builds) {
  Config cfg;
  cfg.server_name = "example.test";
  auto st = BuildHello(DefaultSpec(cfg), cfg);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->raw[0], 1);
}
}  // namespace
}  // namespace engine::component::tls::utls
