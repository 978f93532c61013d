// Test support of the update package: answers and releases, a scripted check function,
// coroutines started now and inspected while a test moves the fake clock, and waiting on
// the event loop for a condition with a real-time bound.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "client/testing/fake_panel.h"
#include "client/testing/run_task.h"
#include "client/updater/update_api.h"
#include "client/updater/update_models.h"

namespace zup::appupdate::testsupport {

// One test CA per test program, in a folder removed when the program ends.
inline std::shared_ptr<zup::testing::TestCa> ProgramTestCa() {
  struct ProgramCa {
    QTemporaryDir dir;
    std::shared_ptr<zup::testing::TestCa> ca = zup::testing::TestCa::create(dir.path().toStdString());
  };
  static ProgramCa program;
  return program.ca;
}

// Turns the event loop until the predicate holds; false after `timeoutMs` of real time.
inline bool WaitUntil(const std::function<bool()>& predicate, int timeoutMs = 20000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!predicate()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  return true;
}

template <class T>
class Started {
 public:
  explicit Started(QCoro::Task<T> task) : capture_(zup::testing::detail::Capture(std::move(task))) {}
  bool ready() const { return capture_.isReady(); }
  bool finish(int timeoutMs = 20000) { return WaitUntil([this] { return ready(); }, timeoutMs); }
  T value() {
    auto out = QCoro::waitFor(capture_);
    if (out.error) std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<T>) return std::move(*out.value);
  }

 private:
  QCoro::Task<zup::testing::detail::Outcome<T>> capture_;
};

// {"data": {"update": ..., "fallback_download": {"url": fallback}}} for one release.
inline Json AnswerFor(std::int64_t build, const std::string& extra = "", const std::string& fallback = "https://zup.example/dl") {
  std::string update = R"({"release_id":7,"version":"2.)" + std::to_string(build) + R"(","build":)" + std::to_string(build) +
                       (extra.empty() ? "" : "," + extra) + R"(,"package":{"url":"https://dl.example/zup.zip"}})";
  return Json::parse(R"({"data":{"update":)" + update + R"(,"fallback_download":{"url":")" + fallback + R"("}}})");
}

// A check function whose answers are queued by the test; it records each query.
class ScriptedCheck {
 public:
  struct Reply {
    UpdateFetchResult result;
    bool fail = false;
  };
  void push(int status, std::optional<Json> data = std::nullopt, std::string etag = "") {
    replies_.push_back({UpdateFetchResult{status, std::move(data), std::move(etag)}, false});
  }
  void pushFailure() { replies_.push_back({{}, true}); }
  // Holds the next calls until release().
  void hold() { holding_ = true; }
  void release() {
    holding_ = false;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& c : waiting) c.complete(true);
  }
  const std::vector<UpdateQuery>& queries() const { return queries_; }

  CheckFunction function() {
    return [this](UpdateQuery query) -> QCoro::Task<UpdateFetchResult> {
      queries_.push_back(query);
      if (holding_) {
        common::Completer<bool> gate;
        waiting_.push_back(gate);
        co_await gate.future();
      }
      if (replies_.empty()) throw UpdateCheckError("no scripted answer");
      Reply r = replies_.front();
      replies_.pop_front();
      if (r.fail) throw UpdateCheckError("connection refused");
      co_return r.result;
    };
  }

 private:
  std::deque<Reply> replies_;
  std::vector<UpdateQuery> queries_;
  bool holding_ = false;
  std::vector<common::Completer<bool>> waiting_;
};

}  // namespace zup::appupdate::testsupport
