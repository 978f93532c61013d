// Test support of the panel packages: a test CA per program, the fake clock, fake panels
// and a panel context over them, and coroutines started now and inspected later while the
// test moves the clock.
#pragma once

#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "client/http/http_overrides.h"
#include "client/pannel/http_service.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_panel.h"
#include "client/testing/run_task.h"

namespace zup::pannel::testsupport {

// A coroutine that runs from its start; the test looks at it between clock steps.
template <class T>
class Started {
 public:
  explicit Started(QCoro::Task<T> task) : capture_(zup::testing::detail::Capture(std::move(task))) {}
  bool ready() const { return capture_.isReady(); }
  // Waits (real time, bounded) until it ended.
  bool finish(int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!ready()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
  }
  zup::testing::detail::Outcome<T> outcome() { return QCoro::waitFor(capture_); }

 private:
  QCoro::Task<zup::testing::detail::Outcome<T>> capture_;
};

// The kind of the exception, for tables: "ApiException", "timeout", ...
inline std::string ErrorKind(const std::exception_ptr& e) {
  if (!e) return "none";
  try {
    std::rethrow_exception(e);
  } catch (const ApiException&) {
    return "ApiException";
  } catch (const PanelTimeoutError&) {
    return "timeout";
  } catch (const PanelNetworkError&) {
    return "network";
  } catch (const PanelFormatError&) {
    return "format";
  } catch (const PanelTypeError&) {
    return "type";
  } catch (const PanelCancelledError&) {
    return "cancelled";
  } catch (const std::exception& other) {
    return std::string("other: ") + other.what();
  }
}

inline void WriteTextFile(const QString& path, const std::string& text) {
  std::ofstream(path.toStdString(), std::ios::binary | std::ios::trunc) << text;
}

// Turns the event loop for a moment: lets sockets deliver what is already on the way.
inline void Drain(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class PanelTest : public ::testing::Test {
 protected:
  // One CA per test program, in a folder removed when the program ends.
  static void SetUpTestSuite() {
    struct ProgramCa {
      QTemporaryDir dir;
      std::shared_ptr<zup::testing::TestCa> ca = zup::testing::TestCa::create(dir.path().toStdString());
    };
    static ProgramCa program;
    ca_ = program.ca;
  }

  void SetUp() override { overrides_.emplace(http::HttpOverrides::create({ca_->caPath()})); }

  std::unique_ptr<zup::testing::FakePanel> NewPanel(bool tls = true) {
    auto p = std::make_unique<zup::testing::FakePanel>(tls ? ca_ : nullptr);
    EXPECT_TRUE(p->listen());
    return p;
  }

  // A context whose list lives on `list`, recording the chosen origin.
  std::shared_ptr<PanelContext> NewContext(const std::string& listUrl, const std::string& defaultOrigin,
                                           const std::string& fallbackOrigin) {
    PanelSettings s;
    s.defaultOrigin = defaultOrigin;
    s.fallbackOrigin = fallbackOrigin;
    s.originListUrl = listUrl;
    s.overrides = &*overrides_;
    s.clock = &clock_;
    s.recordOrigin = [this](const std::string& o) { recorded_.push_back(o); };
    s.addAuthHost = [this](const std::string& o) { authHosts_.push_back(o); };
    return std::make_shared<PanelContext>(std::move(s));
  }

  // A context already settled on `origin` (its list names only that origin).
  std::shared_ptr<PanelContext> SettledOn(zup::testing::FakePanel& panel) {
    panel.setOriginList({panel.origin()});
    auto context = NewContext(panel.origin() + zup::testing::FakePanel::kListPath, "https://default.invalid",
                              "https://fallback.invalid");
    zup::testing::RunTask(context->initialize());
    EXPECT_EQ(context->baseUrl(), panel.origin());
    return context;
  }

  static inline std::shared_ptr<zup::testing::TestCa> ca_;
  zup::testing::FakeClock clock_;
  std::optional<http::HttpOverrides> overrides_;
  std::vector<std::string> recorded_;
  std::vector<std::string> authHosts_;
};

}  // namespace zup::pannel::testsupport
