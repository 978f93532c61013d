#pragma once
// Fakes shared by the provider tests: a proxy whose URL test the test scripts, a log
// collector, and a wait for a condition that other tasks on the loop make true.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/log/log.h"

namespace engine::adapter::provider::testing {

// Yields to the other tasks until pred holds; fails the test when 10 s pass first. Pass a
// named std::function: GCC 12 destroys a temporary argument of a co_await call twice.
inline awaitable<void> Eventually(std::function<bool()> pred) {
  const SteadyTime until = SteadyClock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (SteadyClock::now() > until) {
      ADD_FAILURE() << "condition not reached within 10 s";
      co_return;
    }
    co_await Yield();
  }
}

class LogLines {
 public:
  LogLines() : sub_(*log::Subscribe()) {}
  ~LogLines() { log::UnSubscribe(sub_); }
  int Count(const std::string& text) {
    Drain();
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Has(const std::string& text) { return Count(text) > 0; }
  std::vector<std::string> All() {
    Drain();
    return lines_;
  }

 private:
  void Drain() {
    while (auto e = sub_->TryReceive()) lines_.push_back(e->Payload);
  }
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

// Tests in flight across a set of fake proxies (loop only).
struct Flight {
  int now = 0;
  int max = 0;
};

class FakeProxy final : public constant::Proxy {
 public:
  explicit FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::Shadowsocks)
      : name_(std::move(name)), type_(type) {}

  std::string Addr() const override { return "fake:1"; }
  Result<void> Close() override { return Ok(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context, constant::MetadataPtr) override {
    co_return NewError("fake proxy does not dial");
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context, constant::MetadataPtr) override {
    co_return NewError("fake proxy does not dial");
  }
  Result<std::string> MarshalJSON() const override { return "{\"name\":\"" + name_ + "\"}"; }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return type_; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 7; }

  awaitable<Result<uint16_t>> URLTest(Context ctx, std::string url,
                                      common::utils::IntRanges<uint16_t> expected) override {
    {
      std::lock_guard lk(mu_);
      started_[url]++;
      expected_[url] = expected.String();
    }
    if (ctx.Deadline()) saw_deadline = true;
    if (flight) {
      flight->now++;
      flight->max = std::max(flight->max, flight->now);
    }
    for (int i = 0; i < yields; ++i) co_await Yield();
    if (block) {
      co_await ctx.Wait();
      ended_by_context = true;
    }
    if (flight) flight->now--;
    {
      std::lock_guard lk(mu_);
      tests_[url]++;
    }
    co_return 7;
  }

  // Finished and started tests per URL.
  int Tests(const std::string& url) const {
    std::lock_guard lk(mu_);
    auto it = tests_.find(url);
    return it == tests_.end() ? 0 : it->second;
  }
  int Started(const std::string& url) const {
    std::lock_guard lk(mu_);
    auto it = started_.find(url);
    return it == started_.end() ? 0 : it->second;
  }
  std::string LastExpected(const std::string& url) const {
    std::lock_guard lk(mu_);
    auto it = expected_.find(url);
    return it == expected_.end() ? "" : it->second;
  }

  int yields = 0;      // turns of the loop a test takes
  bool block = false;  // a test lasts until its context ends
  std::shared_ptr<Flight> flight;
  std::atomic<bool> saw_deadline{false};
  std::atomic<bool> ended_by_context{false};

 private:
  std::string name_;
  constant::AdapterType type_;
  mutable std::mutex mu_;
  std::map<std::string, int> tests_, started_;
  std::map<std::string, std::string> expected_;
};

}  // namespace engine::adapter::provider::testing
