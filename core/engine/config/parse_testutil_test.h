#pragma once
// Shared pieces of the parse tests: a private home, parsing a document on the loop, the
// provider parser slot, and a log capture.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/engine/adapter/parser/parser.h"
#include "core/engine/adapter/provider/parse.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/config/config.h"
#include "core/engine/config/proxies.h"
#include "core/engine/config/testutil_test.h"
#include "core/engine/log/log.h"

namespace engine::config::parse_test {

using namespace std::chrono_literals;

inline Result<Config> ParseText(const std::string& text) {
  config_test::GeoHome();
  std::optional<Result<Config>> out;
  bool done = RunFor(120s, [&]() -> awaitable<void> { out.emplace(co_await Parse(text)); });
  EXPECT_TRUE(done) << "the parse did not finish";
  if (!out) return NewError("parse did not finish");
  return std::move(*out);
}

inline std::string ErrorText(const Result<Config>& r) { return r ? std::string("<no error>") : r.error().Message(); }

// Installs a provider parser for the test's life.
class ProviderSlot {
 public:
  explicit ProviderSlot(ProxyProviderParser p) { SetProxyProviderParser(std::move(p)); }
  ~ProviderSlot() { SetProxyProviderParser({}); }
};

// Console lines while alive.
class LogCapture {
 public:
  LogCapture() { log::SetConsoleWriter(&LogCapture::Write, this); }
  ~LogCapture() { log::SetConsoleWriter(nullptr, nullptr); }
  int Count(std::string_view needle) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  static void Write(void* arg, std::string_view line) {
    auto* self = static_cast<LogCapture*>(arg);
    std::lock_guard lk(self->mu_);
    self->lines_.emplace_back(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::string SS(const std::string& name, int port = 8388, const std::string& extra = "") {
  return "  - {name: \"" + name + "\", type: ss, server: 127.0.0.1, port: " + std::to_string(port) +
         ", cipher: aes-128-gcm, password: pw" + extra + "}\n";
}

}  // namespace engine::config::parse_test
