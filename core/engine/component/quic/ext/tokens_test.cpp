// The address-validation token store: servers in least-recently-used order, each one's newest
// tokens, every token handed out once.

#include <gtest/gtest.h>

#include "core/engine/component/quic/tokens.h"

namespace engine::component::quic {
namespace {

// Turns a readable label into the bytes of a token.
std::vector<uint8_t> T(const std::string& s) { return {s.begin(), s.end()}; }

// Replays each list of steps on a fresh store and then compares the servers it still holds, so
// both the tokens handed out and the order of use are checked.
TEST(QuicTokenStore, LeastRecentlyUsed) {
  // Each step: put (server, token) or pop (server, what comes out, "" for nothing).
  struct Step {
    bool put;
    const char* server;
    const char* token;
  };
  struct Case {
    const char* name;
    size_t servers, tokens;
    std::vector<Step> steps;
    std::vector<std::string> left;  // the servers held at the end, most recent first
  };
  // In "a pop makes its server recent" the order after the puts is b, a. Popping from a turns it
  // into a, b, so putting c drops b, and c, a are left. In the last case a's only token is popped,
  // which frees its place: c then fits beside b, and b's token can still be fetched.
  const Case cases[] = {
      {"newest token first, each once", 1, 10,
       {{true, "a", "1"}, {true, "a", "2"}, {false, "a", "2"}, {false, "a", "1"}, {false, "a", ""}},
       {}},
      {"one server: a second one pushes the first out", 1, 10,
       {{true, "a", "1"}, {true, "b", "2"}, {false, "a", ""}, {false, "b", "2"}},
       {}},
      {"ten tokens per server: the eleventh drops the oldest", 1, 10,
       {{true, "a", "0"}, {true, "a", "1"}, {true, "a", "2"}, {true, "a", "3"}, {true, "a", "4"}, {true, "a", "5"},
        {true, "a", "6"}, {true, "a", "7"}, {true, "a", "8"}, {true, "a", "9"}, {true, "a", "10"},
        {false, "a", "10"}, {false, "a", "9"}, {false, "a", "8"}, {false, "a", "7"}, {false, "a", "6"},
        {false, "a", "5"}, {false, "a", "4"}, {false, "a", "3"}, {false, "a", "2"}, {false, "a", "1"},
        {false, "a", ""}},
       {}},
      {"a pop makes its server recent", 2, 10,
       {{true, "a", "1"}, {true, "a", "2"}, {true, "b", "3"}, {false, "a", "2"}, {true, "c", "4"}, {false, "b", ""}},
       {"c", "a"}},
      {"a put makes its server recent", 2, 10,
       {{true, "a", "1"}, {true, "b", "2"}, {true, "a", "3"}, {true, "c", "4"}, {false, "b", ""}, {false, "a", "3"}},
       {"a", "c"}},
      {"a server whose last token went is forgotten", 2, 10,
       {{true, "a", "1"}, {true, "b", "2"}, {false, "a", "1"}, {true, "c", "3"}, {false, "b", "2"}},
       {"c"}},
  };
  for (const auto& c : cases) {
    auto store = NewLRUTokenStore(c.servers, c.tokens);
    EXPECT_EQ(store->MaxServers(), c.servers);
    EXPECT_EQ(store->MaxTokensPerServer(), c.tokens);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const auto& s = c.steps[i];
      if (s.put) {
        store->Put(s.server, T(s.token));
        continue;
      }
      auto got = store->Pop(s.server);
      // The end of the string at its first character marks a pop that must find nothing.
      if (*s.token == 0) {
        EXPECT_FALSE(got) << c.name << ", step " << i;
      } else {
        // Stops the test here, as the next line dereferences the result.
        ASSERT_TRUE(got) << c.name << ", step " << i;
        EXPECT_EQ(*got, T(s.token)) << c.name << ", step " << i;
      }
    }
    // The order counts as well as the names. A server without tokens must not be listed, so the
    // cases that pop everything expect an empty list.
    EXPECT_EQ(store->Servers(), c.left) << c.name;
  }
  // An empty token is no token.
  auto store = NewLRUTokenStore(1, 10);
  // Were it stored, the pop below would return a result holding no bytes.
  store->Put("a", {});
  EXPECT_FALSE(store->Pop("a"));
}

}  // namespace
}  // namespace engine::component::quic
