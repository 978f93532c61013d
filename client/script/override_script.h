// The user's override script: QuickJS evaluates it in a runtime of its own, then calls its
// global `main` with the engine configuration and takes the object `main` returns as the
// new configuration. The configuration crosses as data (parsed JSON in, JSON text out),
// never as source text, and the run is bounded in time, memory and stack.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "client/common/values.h"

namespace zup::script {

struct ScriptLimits {
  std::chrono::milliseconds timeout{10000};
  std::size_t memoryBytes = std::size_t{512} << 20;
  std::size_t stackBytes = std::size_t{2} << 20;
};

// The script failed: what() is the engine's error text ("Error: boom"), "override script
// timed out", or why the result was refused.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kTimedOut = "override script timed out";
inline constexpr const char* kPromiseResult = "main must return an object, not a Promise";

// Runs in a child process of its own, which is killed at the deadline (QuickJS's regular
// expressions do not stop for the interrupt handler); the calling thread waits for it. The
// keys of the result keep the order the script gave them.
common::Json evaluateOverride(const std::string& script, const common::Json& config, const ScriptLimits& limits = {});

}  // namespace zup::script
