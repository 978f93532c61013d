/*
 * Drives the service through a fake control manager and watches what it reports, when it listens
 * and how it ends. Each test hands the fake and the hub settings to ConfigureService, then runs
 * start_dispatcher, mostly on a thread of its own. The fake records calls under one mutex and
 * signals a condition variable, on which the test waits before it looks at the records. TearDown
 * has to end serving before it joins, because the fake's dispatcher returns only after the service
 * entry does. The last tests cover the UTF-8 and UTF-16 conversions.
 */
#include "helper/src/service/windows/service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zup::helper {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A control manager that runs the service entry on a thread of its own, records what
// the service reports, and lets the test send controls through the registered handler.
class FakeScm final : public ServiceControlManager {
 public:
  // Joins the entry's thread before returning, so start_dispatcher stays blocked for as long as
  // the service serves. The calling thread runs no handler here; the test calls the registered one
  // itself.
  engine::Result<void> StartServiceCtrlDispatcher(const ServiceTableEntry* table) override {
    if (fail_dispatch) return ServiceError(kErrorFailedServiceControllerConnect);
    for (auto* e = table;; ++e) {
      std::lock_guard lock(mu);
      // The name is checked for null before it is copied, and the end entry is recorded as
      // "<end>", so a test can compare the whole table including its end.
      table_names.push_back(e->lpServiceName ? std::u16string(e->lpServiceName) : u"<end>");
      if (!e->lpServiceName) {
        table_ended_with_null_entry = e->lpServiceProc == nullptr;
        break;
      }
    }
    // Two arguments follow the name, so the entry is run with more than the single one that the
    // Linux dispatcher passes.
    std::u16string a0 = table[0].lpServiceName, a1 = u"--ignored", a2 = u"start parameter";
    char16_t* argv[] = {a0.data(), a1.data(), a2.data()};
    std::thread service([&] { table[0].lpServiceProc(3, argv); });
    service.join();
    std::lock_guard lock(mu);
    entry_returned = true;
    changed.notify_all();
    return {};
  }

  engine::Result<ServiceStatusHandle> RegisterServiceCtrlHandlerEx(const char16_t* name, HandlerFunctionEx h,
                                                                  void* context) override {
    std::lock_guard lock(mu);
    registered_name = name;
    registered_context = context;
    // The name and context are recorded even when registration is made to fail, but the handler is
    // not stored.
    if (fail_register) return ServiceError(kErrorServiceDoesNotExist);
    handler = h;
    return ServiceStatusHandle{42};
  }

  engine::Result<void> SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status) override {
    // Whether a client could reach the service at the moment it was reported.
    const bool listening = CanConnect(ServingPort());
    std::lock_guard lock(mu);
    reports.push_back({handle, status, listening});
    changed.notify_all();
    return {};
  }

  // Returns, unlike the real call, so the code after it in the service goes on running and has to
  // cope with that.
  void ExitProcess(uint32_t code) override {
    std::lock_guard lock(mu);
    exit_codes.push_back(code);
    changed.notify_all();
  }

  template <class P>
  bool WaitFor(P pred) {
    std::unique_lock lock(mu);
    // The predicate runs with mu held and may read the records directly, but must not lock mu
    // itself. The result is false if it still does not hold after 20 seconds.
    return changed.wait_for(lock, 20s, pred);
  }

  struct Report {
    ServiceStatusHandle handle;
    ServiceStatus status;
    bool listening;
  };

  bool fail_dispatch = false, fail_register = false;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::u16string> table_names;
  bool table_ended_with_null_entry = false;
  std::u16string registered_name;
  // Starts as a non-null value, so a later nullptr proves that the service passed null at
  // registration.
  void* registered_context = reinterpret_cast<void*>(1);
  HandlerFunctionEx handler = nullptr;
  std::vector<Report> reports;
  std::vector<uint32_t> exit_codes;
  bool entry_returned = false;
};

class ServiceTest : public ::testing::Test {
 protected:
  void Configure(uint16_t port) {
    ServiceSettings s;
    s.scm = &scm_;
    s.hub.allowed_digest = std::string(kDigest);
    // Port 0 lets the system choose a free one, which ServingPort then gives.
    s.hub.port = port;
    s.hub.threads = 2;
    ConfigureService(std::move(s));
  }
  void StartDispatcher() {
    dispatcher_ = std::thread([this] { exit_code_ = start_dispatcher(); });
  }
  void TearDown() override {
    // Comes before the join: a dispatcher whose service is still serving would never return.
    EndServingForTests();
    if (dispatcher_.joinable()) dispatcher_.join();
    // Drops the settings that point at scm_, which is destroyed with the fixture.
    ConfigureService({});
  }

  FakeScm scm_;
  std::thread dispatcher_;
  int exit_code_ = -1;
};

TEST_F(ServiceTest, ReportsRunningOnceTheListenerIsUpAndStopEndsTheProcess) {
  Configure(0);
  StartDispatcher();
  ASSERT_TRUE(scm_.WaitFor([&] { return !scm_.reports.empty(); }));
  {
    std::lock_guard lock(scm_.mu);
    EXPECT_EQ(scm_.table_names, (std::vector<std::u16string>{u"VantixHelperService", u"<end>"}));
    EXPECT_TRUE(scm_.table_ended_with_null_entry);
    EXPECT_EQ(scm_.registered_name, u"VantixHelperService");
    EXPECT_EQ(scm_.registered_context, nullptr);
    ASSERT_EQ(scm_.reports.size(), 1u);
    EXPECT_EQ(scm_.reports[0].handle, 42u);
    EXPECT_EQ(scm_.reports[0].status, (ServiceStatus{16, 4, 1, 0, 0, 0, 0}));
    EXPECT_TRUE(scm_.reports[0].listening);
  }
  // Read without the lock: the handler was stored before the report that the wait above has seen,
  // and nothing writes it afterwards.
  ASSERT_NE(scm_.handler, nullptr);

  struct Case {
    uint32_t control;
    uint32_t want;
  };
  // Interrogate is the one control answered with kNoError; the others, known or not, must be
  // refused without ending the process or adding a report.
  const Case cases[] = {
      {kServiceControlInterrogate, kNoError},
      {kServiceControlPause, kErrorCallNotImplemented},
      {kServiceControlContinue, kErrorCallNotImplemented},
      {kServiceControlShutdown, kErrorCallNotImplemented},
      {kServiceControlParamChange, kErrorCallNotImplemented},
      {7, kErrorCallNotImplemented},   // network binding add
      {11, kErrorCallNotImplemented},  // device event
      {kServiceControlPreshutdown, kErrorCallNotImplemented},
      {128, kErrorCallNotImplemented},
      {255, kErrorCallNotImplemented},
      {0x12345, kErrorCallNotImplemented},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scm_.handler(c.control, 0, nullptr, nullptr), c.want) << c.control;
  }
  {
    std::lock_guard lock(scm_.mu);
    EXPECT_TRUE(scm_.exit_codes.empty());
    EXPECT_EQ(scm_.reports.size(), 1u);  // Interrogate reports nothing new
  }

  // Called with mu free, because the fake's ExitProcess locks it on this same thread.
  scm_.handler(kServiceControlStop, 0, nullptr, nullptr);
  std::lock_guard lock(scm_.mu);
  EXPECT_EQ(scm_.exit_codes, std::vector<uint32_t>{0});
  EXPECT_EQ(scm_.reports.size(), 1u);  // no stop-pending, no stopped
}

// A second socket holds the port for the whole run. It binds to port 0, reads back the number it
// was given and passes that to the service, so the listen is bound to fail with EADDRINUSE.
TEST_F(ServiceTest, ABindFailureIsReportedAsStoppedAndEndsTheProcess) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t port = ntohs(sa.sin_port);

  Configure(port);
  ::testing::internal::CaptureStderr();
  StartDispatcher();
  ASSERT_TRUE(scm_.WaitFor([&] { return scm_.entry_returned; }));
  // Joined before the captured text is taken, so that nothing is still writing to stderr.
  dispatcher_.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::close(holder);

  std::lock_guard lock(scm_.mu);
  ASSERT_EQ(scm_.reports.size(), 1u);
  EXPECT_EQ(scm_.reports[0].status,
            (ServiceStatus{16, kServiceStopped, 0, kErrorServiceSpecificError, EADDRINUSE, 0, 0}));
  EXPECT_EQ(scm_.exit_codes, std::vector<uint32_t>{1});
  EXPECT_EQ(err, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use\n");
}

TEST_F(ServiceTest, AFailedRegistrationReportsNothingAndOpensNoListener) {
  scm_.fail_register = true;
  Configure(0);
  StartDispatcher();
  ASSERT_TRUE(scm_.WaitFor([&] { return scm_.entry_returned; }));
  dispatcher_.join();
  // The dispatcher call itself succeeded, so the result is 0 although the service never ran.
  EXPECT_EQ(exit_code_, 0);
  std::lock_guard lock(scm_.mu);
  EXPECT_TRUE(scm_.reports.empty());
  EXPECT_TRUE(scm_.exit_codes.empty());
  EXPECT_EQ(ServingPort(), 0);
}

TEST_F(ServiceTest, AFailedDispatcherCallPrintsOneErrorLineAndGivesOne) {
  scm_.fail_dispatch = true;
  Configure(0);
  ::testing::internal::CaptureStderr();
  // Called on the test's own thread, since the fake fails at once and starts nothing.
  EXPECT_EQ(start_dispatcher(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: The service process could not connect to the service controller. (os error 1063)\n");
}

TEST(ServiceName, IsUtf16) {
  EXPECT_EQ(service_name_wide(), u"VantixHelperService");
  // The round trip covers characters of one, two and four bytes. The last, U+1F600, becomes the
  // surrogate pair D83D DE00 in UTF-16 and has to be joined again on the way back.
  EXPECT_EQ(Utf8FromUtf16(Utf16FromUtf8("a\xc3\xa9\xf0\x9f\x98\x80")), "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(Utf16FromUtf8("\xf0\x9f\x98\x80"), u"\U0001F600");
}

TEST(ServiceName, InvalidUtf8AndLoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string want;
  };
  // Each rejected byte gives one U+FFFD, so the three bytes of an encoded surrogate give three.
  // After the lone lead byte in the last case, decoding resumes at the next byte and the z is
  // kept.
  const Case cases[] = {
      {"a\xc0\xaf" "b", u"a\uFFFD\uFFFDb"},      // overlong '/' is not a slash
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xf5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"x\xe2\x82", u"x\uFFFD\uFFFD"},          // truncated at the end
      {"\xc3z", u"\uFFFDz"},                      // the next character survives
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16FromUtf8(c.in), c.want) << ::testing::PrintToString(c.in);
  // The literal is split because a b straight after \xbd would be read as another hex digit.
  EXPECT_EQ(Utf8FromUtf16(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(Utf8FromUtf16(std::u16string(1, char16_t(0xDC00))), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace zup::helper
