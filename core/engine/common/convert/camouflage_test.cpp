/*
 * Checks the built-in lists of browser agents and CDN suffixes, and the two helpers that draw from
 * them. The list tests pin exact counts and shapes, so a change to the data must be matched here.
 * The helper tests look each random result up in the same lists, so they hold for whatever was
 * drawn; just the spread checks on RandHost rest on probability.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "core/engine/common/convert/convert.h"
#include "core/engine/common/convert/data.h"

namespace engine::common::convert {
namespace {

TEST(ConvertData, UserAgentsAreChromeFamilyOfTheStatedShapes) {
  int windows = 0, android = 0, linux_ = 0, mac = 0;
  std::set<std::string_view> distinct;
  for (auto ua : internal::kBrowserUserAgents) {
    EXPECT_GE(ua.size(), 93u) << ua;
    EXPECT_LE(ua.size(), 164u) << ua;
    EXPECT_TRUE(ua.starts_with("Mozilla/5.0 (")) << ua;
    EXPECT_NE(ua.find(" Chrome/"), std::string_view::npos) << ua;
    EXPECT_NE(ua.find("AppleWebKit/537.36 (KHTML, like Gecko)"), std::string_view::npos) << ua;
    distinct.insert(ua);
    if (ua.find("(Windows NT") != std::string_view::npos) {
      ++windows;
    } else if (ua.find("(Linux; Android") != std::string_view::npos) {
      ++android;
      EXPECT_NE(ua.find("Mobile Safari/"), std::string_view::npos) << ua;
    } else if (ua.find("(Macintosh;") != std::string_view::npos) {
      ++mac;
    } else if (ua.find("(X11;") != std::string_view::npos) {
      ++linux_;
    } else {
      ADD_FAILURE() << "no known platform: " << ua;
    }
  }
  EXPECT_EQ(windows, 191);
  EXPECT_EQ(android, 45);
  EXPECT_EQ(linux_, 9);
  EXPECT_EQ(mac, 5);
  // The platform counts add up to 250 (191 + 45 + 9 + 5), so this size means that no agent is
  // listed twice.
  EXPECT_EQ(distinct.size(), 250u);
}

TEST(ConvertData, CdnSuffixes) {
  ASSERT_EQ(internal::kCdnHostSuffixes.size(), 20u);
  // RandHost puts the suffix right after its last eight characters, so the first entry lengthens
  // that label while the others begin a new one.
  EXPECT_EQ(internal::kCdnHostSuffixes[0].front(), '-');
  for (size_t i = 1; i < internal::kCdnHostSuffixes.size(); ++i) {
    EXPECT_EQ(internal::kCdnHostSuffixes[i].front(), '.') << internal::kCdnHostSuffixes[i];
  }
  for (auto s : internal::kCdnHostSuffixes) {
    for (char c : s) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-') << s;
  }
}

TEST(RandHost, ShapeAndSpread) {
  std::set<std::string> hosts;
  std::set<std::string_view> suffixes;
  for (int i = 0; i < 400; ++i) {
    std::string h = RandHost();
    // The random part has 17 characters: 3, three hyphens, 2, one hyphen and 8. The assertion also
    // keeps the indexing below within the string and demands a suffix that is not empty.
    ASSERT_GT(h.size(), 17u) << h;
    for (int k = 0; k < 17; ++k) {
      char c = h[k];
      if (k == 3 || k == 4 || k == 5 || k == 8) {
        EXPECT_EQ(c, '-') << h;
      } else {
        EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c))) << h;
      }
    }
    std::string_view rest = std::string_view(h).substr(17);
    bool known = false;
    for (auto s : internal::kCdnHostSuffixes) {
      if (rest == s) {
        known = true;
        suffixes.insert(s);
      }
    }
    EXPECT_TRUE(known) << h;
    hosts.insert(h);
  }
  // Leaves room for up to four repeated names among the 400.
  EXPECT_GT(hosts.size(), 395u);
  // 400 uniform draws from 20 suffixes miss one with a chance of about 20 * 0.95^400.
  EXPECT_EQ(suffixes.size(), 20u);
}

TEST(SetUserAgent, KeepsAConfiguredAgentAndFillsAMissingOne) {
  struct Case {
    const char* what;
    HeaderMap header;
    bool kept;
  };
  Case cases[] = {
      {"absent", {{"Host", {"a.example"}}}, false},
      {"empty list", {{"User-Agent", {}}}, false},
      {"empty first value", {{"User-Agent", {"", "curl/8"}}}, false},
      {"configured", {{"User-Agent", {"curl/8"}}}, true},
  };
  for (auto& c : cases) {
    // SetUserAgent changes the header in place, so the comparison needs a copy from before.
    HeaderMap before = c.header;
    SetUserAgent(c.header);
    if (c.kept) {
      EXPECT_EQ(c.header, before) << c.what;
      continue;
    }
    // One value is expected even where the list was "" and "curl/8": the whole list is replaced,
    // not just its empty first entry.
    ASSERT_EQ(c.header["User-Agent"].size(), 1u) << c.what;
    std::string_view ua = c.header["User-Agent"][0];
    bool listed = false;
    for (auto u : internal::kBrowserUserAgents) listed |= (u == ua);
    EXPECT_TRUE(listed) << c.what << ": " << ua;
    // The other headers must survive the filling unchanged.
    for (auto& [k, v] : before) {
      if (k != "User-Agent") {
        EXPECT_EQ(c.header[k], v) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace engine::common::convert
