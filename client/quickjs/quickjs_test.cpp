// Proves the fetched QuickJS sources build and evaluate.
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include "quickjs.h"
}

namespace {

// Evaluates the source and gives its string result, or the exception's text.
std::string Eval(const std::string& source, bool* threw = nullptr) {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  // The length excludes the terminator, but QuickJS needs the zero byte after it, which c_str()
  // supplies.
  JSValue v = JS_Eval(ctx, source.c_str(), source.size(), "<test>", JS_EVAL_TYPE_GLOBAL);
  bool is_exception = JS_IsException(v);
  if (is_exception) {
    JS_FreeValue(ctx, v);
    // An exception result is only a marker; the thrown value waits in the context. Taking it
    // transfers ownership, so the one free below serves both outcomes.
    v = JS_GetException(ctx);
  }
  if (threw != nullptr) *threw = is_exception;
  const char* text = JS_ToCString(ctx, v);
  std::string out = text != nullptr ? text : "";
  // The copy in out must exist before this; values go before their context, the context before its
  // runtime.
  JS_FreeCString(ctx, text);
  JS_FreeValue(ctx, v);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  return out;
}

TEST(QuickJs, EvaluatesJson) {
  // Starts as the opposite of the expected flag, so the check proves Eval wrote it.
  bool threw = true;
  EXPECT_EQ(Eval("JSON.stringify({a:1})", &threw), R"({"a":1})");
  EXPECT_FALSE(threw);
  EXPECT_EQ(Eval("function main(c) { c.mode = 'global'; return c; } JSON.stringify(main({mode: 'rule'}))"),
            R"({"mode":"global"})");
}

TEST(QuickJs, ReportsThrownErrors) {
  bool threw = false;
  EXPECT_EQ(Eval("throw new Error('bad script')", &threw), "Error: bad script");
  EXPECT_TRUE(threw);
}

}  // namespace
