/*
 * Drives a RootCoreHost over a real container, with hooks that record their names, and checks that
 * the core's reports arrive in the notifiers, the status manager and the global state. A
 * CoreManager is built on the host for part of the test to show that the log setting reaches the
 * startLog hook.
 */
#include "client/manager/core_host.h"

#include <gtest/gtest.h>

#include "client/manager/managers.h"
#include "client/manager/manager_test_support.h"
#include "client/providers/app_notifiers.h"

namespace zup::manager {
namespace core_host_test {

class CoreHost : public ::testing::Test, public testing_support::RootStore {};

TEST_F(CoreHost, CoreEventsReachTheStateAndTheNotices) {
  StatusManager status(&clock);
  std::vector<std::string> calls;
  RootCoreHost host(*container, status,
                    {.refreshProvider = [&](const std::string& n) { calls.push_back("refresh " + n); },
                     .shutdown = [&] { calls.push_back("shutdown"); },
                     .startLog = [&] { calls.push_back("startLog"); },
                     .stopLog = [&] { calls.push_back("stopLog"); },
                     .updateGroupsDebounce = [&] { calls.push_back("updateGroups"); },
                     .isForeground = [] { return false; }});
  // Held to the end of the test, so both providers still have a listener when they are read below.
  auto keepLogs = container->listen(providers::logsProvider, [](const auto&, const auto&) {});
  auto keepDelays = container->listen(providers::delayDataSourceProvider, [](const auto&, const auto&) {});
  {
    // Declared before the manager, which is given its address, so it outlives the manager's
    // dispose.
    core::CoreEventManager events;
    CoreManager manager(&host, &events, true);  // the log setting on: the core's log is asked for
    EXPECT_EQ(calls, std::vector<std::string>({"startLog"}));
    host.addLog(models::Log({.payload = "core line"}));
    host.setDelay(models::Delay({.name = "A", .url = "https://t.test/", .value = 12}));
    host.showNotice("core crashed");
    host.setCoreStatus(enums::CoreStatus::connected);
  }
  EXPECT_EQ(container->read(providers::logsProvider).list().back().payload(), "core line");
  // Delays are stored by test URL first and by name second.
  EXPECT_EQ(container->read(providers::delayDataSourceProvider)->at("https://t.test/").at("A"), 12);
  EXPECT_EQ(status.visibleText(), "core crashed");
  EXPECT_EQ(host.coreStatus(), enums::CoreStatus::connected);
  // Without the hook the answer would be true, so false proves that the hook was asked.
  EXPECT_FALSE(host.isForeground());
  global.isCoreRestarting = true;
  EXPECT_TRUE(host.isUserRestart());
  host.clearUserRestart();
  EXPECT_FALSE(global.isCoreRestarting);
}

}  // namespace core_host_test
}  // namespace zup::manager
