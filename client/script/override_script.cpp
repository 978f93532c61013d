#include "client/script/override_script.h"

#include <memory>

extern "C" {
#include "quickjs.h"
}

namespace zup::script {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Deadline {
  SteadyClock::time_point at;
  bool expired = false;
};

int InterruptWhenLate(JSRuntime*, void* opaque) {
  auto* deadline = static_cast<Deadline*>(opaque);
  if (SteadyClock::now() >= deadline->at) deadline->expired = true;
  return deadline->expired ? 1 : 0;
}

// Owns the runtime and context of one evaluation.
class Engine {
 public:
  explicit Engine(const ScriptLimits& limits) {
    rt_ = JS_NewRuntime();
    if (rt_ == nullptr) throw ScriptError("cannot create the script runtime");
    JS_SetMemoryLimit(rt_, limits.memoryBytes);
    JS_SetMaxStackSize(rt_, limits.stackBytes);
    deadline_.at = SteadyClock::now() + limits.timeout;
    JS_SetInterruptHandler(rt_, InterruptWhenLate, &deadline_);
    ctx_ = JS_NewContext(rt_);
    if (ctx_ == nullptr) {
      JS_FreeRuntime(rt_);
      throw ScriptError("cannot create the script context");
    }
  }
  ~Engine() {
    JS_FreeContext(ctx_);
    JS_FreeRuntime(rt_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  JSContext* ctx() const { return ctx_; }

  // Raises the pending exception as a ScriptError.
  [[noreturn]] void raise() const {
    if (deadline_.expired) throw ScriptError(kTimedOut);
    JSValue error = JS_GetException(ctx_);
    std::string text = Text(error);
    JS_FreeValue(ctx_, error);
    throw ScriptError(text.empty() ? "override script failed" : text);
  }

  std::string Text(JSValueConst value) const {
    const char* c = JS_ToCString(ctx_, value);
    std::string out = c != nullptr ? c : "";
    JS_FreeCString(ctx_, c);
    return out;
  }

 private:
  JSRuntime* rt_ = nullptr;
  JSContext* ctx_ = nullptr;
  Deadline deadline_;
};

// A value freed with its scope.
class Value {
 public:
  Value(JSContext* ctx, JSValue v) : ctx_(ctx), v_(v) {}
  ~Value() { JS_FreeValue(ctx_, v_); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  JSValue get() const { return v_; }
  bool isException() const { return JS_IsException(v_); }

 private:
  JSContext* ctx_;
  JSValue v_;
};

std::string KindOf(JSContext* ctx, JSValueConst v) {
  if (JS_IsArray(ctx, v)) return "an array";
  if (JS_IsNull(v)) return "null";
  if (JS_IsUndefined(v)) return "undefined";
  if (JS_IsNumber(v)) return "a number";
  if (JS_IsString(v)) return "a string";
  if (JS_IsBool(v)) return "a boolean";
  if (JS_IsFunction(ctx, v)) return "a function";
  return "a value of another kind";
}

}  // namespace

common::Json evaluateOverride(const std::string& script, const common::Json& config, const ScriptLimits& limits) {
  Engine engine(limits);
  JSContext* ctx = engine.ctx();

  Value evaluated(ctx, JS_Eval(ctx, script.c_str(), script.size(), "<override>", JS_EVAL_TYPE_GLOBAL));
  if (evaluated.isException()) engine.raise();

  Value global(ctx, JS_GetGlobalObject(ctx));
  Value main(ctx, JS_GetPropertyStr(ctx, global.get(), "main"));
  if (main.isException()) engine.raise();
  if (!JS_IsFunction(ctx, main.get())) throw ScriptError("ReferenceError: main is not defined");

  // The configuration enters as parsed data: a "__proto__" key stays an own key.
  const std::string json = config.dump();
  Value argument(ctx, JS_ParseJSON(ctx, json.c_str(), json.size(), "<config>"));
  if (argument.isException()) engine.raise();

  JSValue args[] = {argument.get()};
  Value result(ctx, JS_Call(ctx, main.get(), JS_UNDEFINED, 1, args));
  if (result.isException()) engine.raise();

  JSValueConst r = result.get();
  if (!JS_IsObject(r) || JS_IsArray(ctx, r) || JS_IsFunction(ctx, r)) {
    throw ScriptError("TypeError: main must return an object, not " + KindOf(ctx, r));
  }
  // An async main gives a promise, which nothing here awaits; refuse it rather than
  // apply the promise's (empty) own keys as the configuration.
  Value then(ctx, JS_GetPropertyStr(ctx, r, "then"));
  if (then.isException()) engine.raise();
  if (JS_IsFunction(ctx, then.get())) throw ScriptError(kPromiseResult);

  Value text(ctx, JS_JSONStringify(ctx, r, JS_UNDEFINED, JS_UNDEFINED));
  if (text.isException()) engine.raise();
  if (!JS_IsString(text.get())) throw ScriptError("TypeError: main must return an object that JSON can represent");
  std::string out = engine.Text(text.get());
  common::Json parsed = common::Json::parse(out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    throw ScriptError("TypeError: main must return an object that JSON can represent");
  }
  return parsed;
}

}  // namespace zup::script
