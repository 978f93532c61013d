#include "client/script/override_script.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    if (rt_ == nullptr) {
      failure_ = "cannot create the script runtime";
      return;
    }
    JS_SetMemoryLimit(rt_, limits.memoryBytes);
    JS_SetMaxStackSize(rt_, limits.stackBytes);
    deadline_.at = SteadyClock::now() + limits.timeout;
    JS_SetInterruptHandler(rt_, InterruptWhenLate, &deadline_);
    ctx_ = JS_NewContext(rt_);
    if (ctx_ == nullptr) failure_ = "cannot create the script context";
  }
  ~Engine() {
    if (ctx_ != nullptr) JS_FreeContext(ctx_);
    if (rt_ != nullptr) JS_FreeRuntime(rt_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  JSContext* ctx() const { return ctx_; }
  // Why the runtime could not be made; empty when it was.
  const std::string& failure() const { return failure_; }

  // The text of the pending exception.
  std::string pending() const {
    if (deadline_.expired) return kTimedOut;
    JSValue error = JS_GetException(ctx_);
    std::string text = Text(error);
    JS_FreeValue(ctx_, error);
    return text.empty() ? "override script failed" : text;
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
  std::string failure_;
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

constexpr const char* kNotJson = "TypeError: main must return an object that JSON can represent";

// What one evaluation gave: the JSON text of main's result, or the failure's text.
struct Outcome {
  bool ok = false;
  std::string text;
};

// Runs the script in this process. It throws nothing, so that it can run in a forked child
// of a process with other threads.
Outcome EvaluateHere(const std::string& script, const std::string& json, const ScriptLimits& limits) {
  Engine engine(limits);
  if (!engine.failure().empty()) return {false, engine.failure()};
  JSContext* ctx = engine.ctx();

  Value evaluated(ctx, JS_Eval(ctx, script.c_str(), script.size(), "<override>", JS_EVAL_TYPE_GLOBAL));
  if (evaluated.isException()) return {false, engine.pending()};

  Value global(ctx, JS_GetGlobalObject(ctx));
  Value main(ctx, JS_GetPropertyStr(ctx, global.get(), "main"));
  if (main.isException()) return {false, engine.pending()};
  if (!JS_IsFunction(ctx, main.get())) return {false, "ReferenceError: main is not defined"};

  // The configuration enters as parsed data: a "__proto__" key stays an own key.
  Value argument(ctx, JS_ParseJSON(ctx, json.c_str(), json.size(), "<config>"));
  if (argument.isException()) return {false, engine.pending()};

  JSValue args[] = {argument.get()};
  Value result(ctx, JS_Call(ctx, main.get(), JS_UNDEFINED, 1, args));
  if (result.isException()) return {false, engine.pending()};

  JSValueConst r = result.get();
  if (!JS_IsObject(r) || JS_IsArray(ctx, r) || JS_IsFunction(ctx, r)) {
    return {false, "TypeError: main must return an object, not " + KindOf(ctx, r)};
  }
  // An async main gives a promise, which nothing here awaits; refuse it rather than
  // apply the promise's (empty) own keys as the configuration.
  Value then(ctx, JS_GetPropertyStr(ctx, r, "then"));
  if (then.isException()) return {false, engine.pending()};
  if (JS_IsFunction(ctx, then.get())) return {false, kPromiseResult};

  Value text(ctx, JS_JSONStringify(ctx, r, JS_UNDEFINED, JS_UNDEFINED));
  if (text.isException()) return {false, engine.pending()};
  if (!JS_IsString(text.get())) return {false, kNotJson};
  return {true, engine.Text(text.get())};
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Runs EvaluateHere in a child process that is killed at the deadline: QuickJS's regular
// expressions never ask the interrupt handler, so a backtracking pattern would otherwise
// run on past any limit. The child writes "R" or "E" and the text, then ends.
Outcome EvaluateInChild(const std::string& script, const std::string& json, const ScriptLimits& limits) {
  // The script's own interrupt handler ends ordinary code at the limit, and its failure
  // text has a moment to arrive; code that never asks the handler is killed a second later.
  const auto deadline = SteadyClock::now() + limits.timeout + std::chrono::seconds(1);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {false, "cannot run the override script"};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {false, "cannot run the override script"};
  }
  if (pid == 0) {
    ::close(pipefd[0]);
    Outcome out = EvaluateHere(script, json, limits);
    const char tag = out.ok ? 'R' : 'E';
    const bool written = WriteAll(pipefd[1], std::string_view(&tag, 1)) && WriteAll(pipefd[1], out.text);
    ::_exit(written ? 0 : 1);
  }
  ::close(pipefd[1]);
  std::string got;
  bool late = false;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late) return {false, kTimedOut};
  if (got.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {false, "override script failed"};
  return {got.front() == 'R', got.substr(1)};
}

}  // namespace

common::Json evaluateOverride(const std::string& script, const common::Json& config, const ScriptLimits& limits) {
  Outcome out = EvaluateInChild(script, config.dump(), limits);
  if (!out.ok) throw ScriptError(out.text);
  common::Json parsed = common::Json::parse(out.text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw ScriptError(kNotJson);
  return parsed;
}

}  // namespace zup::script
