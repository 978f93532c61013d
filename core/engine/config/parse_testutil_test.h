#pragma once
// Shared pieces of the parse tests: a private home, parsing a document on the loop, a
// provider parser for the provider slot (inline proxy lists), and a log capture.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/engine/adapter/parser/parser.h"
#include "core/engine/adapter/provider/healthcheck.h"
#include "core/engine/adapter/provider/proxy_provider.h"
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

// An inline-kind provider over a fixed list (groups refuse compatible providers in `use`).
class TestInlineProvider final : public adapter::provider::providerHandle {
 public:
  using providerHandle::providerHandle;
  ~TestInlineProvider() override { Release(); }
  awaitable<Result<void>> Initial() override { co_return Ok(); }
  awaitable<Result<void>> Update() override { co_return Ok(); }
  adapter::provider::VehicleType VehicleType() const override { return adapter::provider::VehicleType::Inline; }
  Result<std::string> MarshalJSON() const override { return base_->MarshalJSON(VehicleType(), std::nullopt, ""); }
};

// A provider whose `payload` proxies are parsed as a provider's content would be.
inline Result<adapter::provider::ProxyProviderPtr> InlineProxyProvider(const std::string& name,
                                                                     const common::structure::Map& mapping,
                                                                     adapter::provider::TunnelPtr) {
  std::vector<constant::ProxyPtr> list;
  if (const auto* payload = mapping.Find("payload"); payload && payload->IsList()) {
    for (size_t i = 0; i < payload->AsList().size(); i++) {
      auto p = adapter::parser::ParseProxy(payload->AsList()[i], {adapter::parser::WithProviderName(name)});
      if (!p) return Errorf("proxy %d error: %w", i, p.error());
      list.push_back(*p);
    }
  }
  auto hc = adapter::provider::NewHealthCheck(list, "", 5000, 0, true, {});
  return adapter::provider::ProxyProviderPtr(
      std::make_shared<TestInlineProvider>(std::make_shared<adapter::provider::baseProvider>(name, list, hc)));
}

// Installs the inline provider parser for the test's life.
class ProviderSlot {
 public:
  explicit ProviderSlot(ProxyProviderParser p = InlineProxyProvider) { SetProxyProviderParser(std::move(p)); }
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
