#include "client/script/override_script.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace zup::script {
namespace override_script_test {

using common::Json;

struct ScriptCase {
  const char* name;
  const char* script;
  std::optional<Json> expected;  // none: the evaluation fails
  const char* error = "";        // the failure's text
};

const Json kConfig = Json::parse(R"({"mode":"rule","proxies":[{"name":"a"}],"rules":["MATCH,DIRECT"]})");

TEST(OverrideScript, Table) {
  const ScriptCase cases[] = {
      {"identity", "function main(c) { return c; }", kConfig},
      {"edit keeps key order", "function main(c) { c.mode = 'global'; c.added = 1; return c; }",
       Json::parse(R"({"mode":"global","proxies":[{"name":"a"}],"rules":["MATCH,DIRECT"],"added":1})")},
      {"throw", "function main(c) { throw new Error('boom'); }", std::nullopt, "Error: boom"},
      {"syntax error", "function main(c) { return c", std::nullopt, "SyntaxError: unexpected token in expression: ''"},
      {"no main", "var x = 1;", std::nullopt, "ReferenceError: main is not defined"},
      {"array", "function main(c) { return [c]; }", std::nullopt, "TypeError: main must return an object, not an array"},
      {"number", "function main(c) { return 5; }", std::nullopt, "TypeError: main must return an object, not a number"},
      {"nothing", "function main(c) {}", std::nullopt, "TypeError: main must return an object, not undefined"},
      {"async main", "async function main(c) { return c; }", std::nullopt, kPromiseResult},
      {"thenable object", "function main(c) { c.then = function() {}; return c; }", std::nullopt, kPromiseResult},
      {"endless loop", "function main(c) { for (;;) {} }", std::nullopt, kTimedOut},
      {"endless loop at top level", "for (;;) {} function main(c) { return c; }", std::nullopt, kTimedOut},
      // The regular expression engine never polls the interrupt handler: only the end of the
      // process that runs the script stops it.
      {"backtracking regular expression",
       "function main(c) { c.m = /(a+)+$/.test('a'.repeat(64) + '!'); return c; }", std::nullopt, kTimedOut},
      {"backtracking at top level", "var m = /(a+)+$/.test('a'.repeat(64) + '!'); function main(c) { return c; }",
       std::nullopt, kTimedOut},
      {"a quick regular expression", "function main(c) { c.mode = /^r/.test(c.mode) ? 'matched' : 'no'; return c; }",
       Json::parse(R"({"mode":"matched","proxies":[{"name":"a"}],"rules":["MATCH,DIRECT"]})")},
      // Grows by a megabyte a step in native code, so the limit comes long before the time
      // limit even on a loaded machine (filling arrays element by element did not, there).
      {"unbounded memory", "function main(c) { var a = []; for (;;) a.push('x'.repeat(1 << 20) + a.length); }",
       std::nullopt,
       "InternalError: out of memory"},
      {"deep recursion", "function f(n) { return f(n + 1) + 1; } function main(c) { return f(0); }", std::nullopt,
       "InternalError: stack overflow"},
      {"cannot be JSON", "function main(c) { c.n = 10n; return c; }", std::nullopt,
       "TypeError: bigint are forbidden in JSON.stringify"},
  };
  // The memory limit is small so that the unbounded case reaches it well before the time
  // limit even in a freshly forked process, whose first touches of the heap are slower.
  ScriptLimits limits{.timeout = std::chrono::milliseconds(1000), .memoryBytes = std::size_t{16} << 20};
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that ends at the memory or stack limit gets time enough for any machine: the
    // time limit is only a last guard there, not a second way the case may end.
    ScriptLimits caseLimits = limits;
    const std::string_view error = c.error;
    if (error == "InternalError: out of memory" || error == "InternalError: stack overflow") {
      caseLimits.timeout = std::chrono::seconds(60);
    }
    try {
      Json out = evaluateOverride(c.script, kConfig, caseLimits);
      ASSERT_TRUE(c.expected.has_value()) << out.dump();
      EXPECT_EQ(out.dump(), c.expected->dump());
    } catch (const ScriptError& e) {
      ASSERT_FALSE(c.expected.has_value()) << e.what();
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// The configuration is data, not source: a text that closes the call and adds a statement
// stays a text, and "__proto__" stays an own key instead of replacing the prototype.
TEST(OverrideScript, ConfigurationIsNeverSource) {
  Json config = Json::parse(R"({"name":"x\"}); globalThis.hacked = 1; ({\"a\":\"","__proto__":{"polluted":true}})");
  Json out = evaluateOverride(
      "function main(c) { var own = Object.keys(c); c.hacked = typeof hacked; "
      "c.polluted = ({}).polluted === true || c.polluted === true; c.own = own; return c; }",
      config);
  EXPECT_EQ(out["name"], config["name"]);
  EXPECT_EQ(out["hacked"], "undefined");
  EXPECT_EQ(out["polluted"], false);
  EXPECT_EQ(out["__proto__"], Json::parse(R"({"polluted":true})"));
  EXPECT_EQ(out["own"], Json::parse(R"(["name","__proto__"])"));
}

// The result crosses from the process that ran the script whole, however large.
TEST(OverrideScript, LargeResultsArriveWhole) {
  Json config = Json::object();
  Json proxies = Json::array();
  for (int i = 0; i < 20000; ++i) proxies.push_back(Json{{"name", "proxy-" + std::to_string(i)}, {"port", i}});
  config["proxies"] = proxies;
  Json out = evaluateOverride("function main(c) { c.count = c.proxies.length; return c; }", config);
  EXPECT_EQ(out["count"], 20000);
  EXPECT_EQ(out["proxies"], proxies);
}

// Every evaluation has a runtime of its own: nothing one script leaves reaches the next.
TEST(OverrideScript, EvaluationsShareNothing) {
  evaluateOverride("globalThis.left = 1; function main(c) { return c; }", kConfig);
  Json out = evaluateOverride("function main(c) { c.left = typeof left; return c; }", kConfig);
  EXPECT_EQ(out["left"], "undefined");
}

}  // namespace override_script_test
}  // namespace zup::script
