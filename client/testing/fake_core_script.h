// The script and the record of the stand-in core (fake_core.cpp) for one test: the steps
// are written to a file of their own, and what the core received is read back as JSON.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

namespace zup::testing {

class FakeCoreScript {
 public:
  using Json = nlohmann::ordered_json;

  FakeCoreScript() = default;
  explicit FakeCoreScript(const std::vector<Json>& steps) {
    std::ofstream out(scriptPath());
    for (const Json& step : steps) out << step.dump() << "\n";
  }

  std::string scriptPath() const { return dir_.filePath("script.jsonl").toStdString(); }
  std::string recordPath() const { return dir_.filePath("record.jsonl").toStdString(); }
  std::string dir() const { return dir_.path().toStdString(); }

  // The environment entries that point the core at this script and record.
  std::vector<std::string> environment() const {
    return {"ZUP_FAKE_CORE_SCRIPT=" + scriptPath(), "ZUP_FAKE_CORE_RECORD=" + recordPath()};
  }

  // The request lines the core received, in order.
  std::vector<Json> received() const {
    std::vector<Json> out;
    std::ifstream in(recordPath());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

 private:
  QTemporaryDir dir_;
};

// Turns the event loop until the condition holds; false when the limit passed first.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QDeadlineTimer deadline(limit);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Turns the event loop for a while (to show that something does not happen).
inline void Spin(std::chrono::milliseconds period) {
  WaitUntil([] { return false; }, period);
}

}  // namespace zup::testing
