// Deep links: which links install a profile, what the log shows of them, links that came
// before the listener, and the dialog's outcome.
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/common/common_print.h"
#include "client/desktop/deep_links.h"
#include "client/testing/run_task.h"

namespace {

using namespace zup::desktop;

TEST(DeepLinks, InstallConfigUrl) {
  struct Case {
    const char* link;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"zup://install-config?url=https%3A%2F%2Fexample.com%2Fsub%3Ftoken%3Dt", "https://example.com/sub?token=t"},
      {"vantix://install-config?url=http://a.b/c&x=1", "http://a.b/c"},
      {"anything://install-config?url=", ""},
      {"zup://install-config?other=1", std::nullopt},
      {"zup://other-host?url=https://a", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(installConfigUrl(c.link), c.url) << c.link;
}

TEST(DeepLinks, ProfileUrlsAreHttpOnly) {
  for (const char* ok : {"https://example.com/sub", "http://1.2.3.4:8080/x"}) EXPECT_TRUE(isProfileUrl(ok)) << ok;
  // The last one has an accepted scheme but no host, which is refused as well.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://a/b", "", "https://"}) {
    EXPECT_FALSE(isProfileUrl(bad)) << bad;
  }
}

TEST(DeepLinks, LogLineHasNoQuery) {
  EXPECT_EQ(linkForLog("zup://install-config?url=https%3A%2F%2Fa%2F%3Ftoken%3Dsecret"), "zup://install-config");
  // User, password, query and fragment go; scheme, host and path stay.
  EXPECT_EQ(linkForLog("zup://user:pw@install-config/path?x=1#f"), "zup://install-config/path");
}

TEST(DeepLinks, StreamKeepsLinksForTheLaterListener) {
  // The stream is declared before the manager and so outlives it, since the manager's destructor
  // may still call into it.
  LinkStream stream;
  stream.push("zup://install-config?url=https://a/1");
  stream.push("zup://nothing");
  LinkManager links(&stream);
  std::vector<std::string> lines;
  // attach returns what was attached before, and that goes back in once the links are through, so
  // later tests do not write into the local lines.
  auto before = zup::common::commonPrint().attach(
      [&](zup::enums::LogLevel, const std::string& line) { lines.push_back(line); });
  std::vector<std::string> urls;
  links.initAppLinksListen([&](std::string url) { urls.push_back(std::move(url)); });
  stream.push("vantix://install-config?url=https://b/2");
  links.destroy();
  stream.push("zup://install-config?url=https://c/3");
  zup::common::commonPrint().attach(before);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://a/1", "https://b/2"}));
  const std::vector<std::string> want{"[APP] initAppLinksListen", "[APP] onAppLink: zup://install-config",
                                      "[APP] onAppLink: zup://nothing", "[APP] onAppLink: vantix://install-config"};
  EXPECT_EQ(lines, want);
}

TEST(DeepLinks, DialogDecidesTheProfile) {
  struct Case {
    std::string url;
    std::optional<bool> answer;
    bool asked;
    bool added;
  };
  // The last case would answer yes, which shows that the address is refused before the question is
  // put.
  const Case cases[] = {
      {"https://example.com/sub?token=secret", true, true, true},
      {"https://example.com/sub", false, true, false},
      {"https://example.com/sub", std::nullopt, true, false},
      {"file:///etc/passwd", true, false, false},
  };
  for (const Case& c : cases) {
    std::optional<zup::state::MessageRequest> asked;
    std::vector<std::string> added;
    InitLinkOptions options;
    // These coroutine lambdas reach their captures through the function objects, which stay alive
    // in the options held by the running task.
    options.showMessage = [&](zup::state::MessageRequest r) -> QCoro::Task<std::optional<bool>> {
      asked = r;
      co_return c.answer;
    };
    options.addProfile = [&](std::string url) -> QCoro::Task<void> {
      added.push_back(url);
      co_return;
    };
    zup::testing::RunTask(handleInstallConfig(options, c.url));
    EXPECT_EQ(asked.has_value(), c.asked) << c.url;
    EXPECT_EQ(added.size(), c.added ? 1u : 0u) << c.url;
    if (!added.empty()) EXPECT_EQ(added[0], c.url) << "the profile is added from the whole URL";
    if (asked) {
      EXPECT_EQ(asked->title, "AddProfile");
      // The token in the query is not shown.
      EXPECT_EQ(asked->text,
                "Do you want to pass https://example.com/sub CreateProfile\nEvery other profile will be replaced.");
    }
  }
}

}  // namespace
