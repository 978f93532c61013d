#include <gtest/gtest.h>

#include "helper/tests/testing/testing.h"

namespace zup::helper {
namespace {

namespace ht = zup::helper::testing;

// Started by hand rather than by the service layer, the program says so and ends; it
// never touches the port.
TEST(Program, OutsideTheServiceManagerItPrintsOneErrorAndExitsOne) {
  struct Case {
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {{"env", "-u", "ZUP_SERVICE_NAME"}},
      {{"env", "ZUP_SERVICE_NAME=AnotherService"}},
  };
  for (const auto& c : cases) {
    auto argv = c.env;
    argv.push_back(HELPER_PROGRAM);
    argv.push_back("--ignored");
    auto r = ht::Run(argv);
    EXPECT_EQ(r.exit_code, 1) << c.env.back();
    EXPECT_EQ(r.err, "Error: The service process could not connect to the service controller. (os error 1063)\n")
        << c.env.back();
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace zup::helper
