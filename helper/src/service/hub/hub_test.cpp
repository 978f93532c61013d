/*
 * Drives the hub's routes in process by passing Request values to Handle, with no server in
 * between, and starts a real copy of the test core to see what a reply leaves behind. The fixture
 * gives each test its own directory, core copy, loopback listener and HubState. The hub shares
 * that HubState with the test, which reads the running pid and the captured lines from it
 * directly. An accepted start may answer before the core has printed, so tests wait for a log line
 * before they judge its output.
 */
#include "helper/src/service/hub/hub.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "helper/src/service/hub/core_process.h"
#include "helper/tests/testing/testing.h"

namespace zup::helper {
namespace {

using namespace std::chrono_literals;
namespace ht = zup::helper::testing;

constexpr std::string_view kOtherDigest = "0000000000000000000000000000000000000000000000000000000000000001";

// Both values are pasted in without JSON escaping, so they must hold no quotes, backslashes or
// control characters. Body("a", "1") gives {"path":"a","arg":"1"}.
std::string Body(std::string_view path, std::string_view arg) {
  return "{\"path\":\"" + std::string(path) + "\",\"arg\":\"" + std::string(arg) + "\"}";
}

// The Request holds views, not copies, so the target and body must outlive its use. Post("/start",
// Body(...)) inside a Handle call works because the temporary string lives until the whole
// expression ends. The origin stays absent.
Request Post(std::string_view target, std::string_view body,
             std::optional<std::string_view> type = "application/json") {
  return Request{"POST", target, type, body, std::nullopt};
}

// The stand-in core takes what to do from its environment, since its argument is the
// dial-back port; set only for the start that follows.
struct CoreMode {
  // setenv changes the whole process's environment, so the start must happen while this object
  // lives. The tests close its scope right after the start, and a later start then runs in the
  // default mode.
  explicit CoreMode(const char* mode) { ::setenv("ZUP_TEST_CORE_MODE", mode, 1); }
  ~CoreMode() { ::unsetenv("ZUP_TEST_CORE_MODE"); }
};

// Processes whose program is the file at path.
int CountRunning(const std::string& path) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (auto* e = ::readdir(d)) {
    char link[4096];
    std::string exe = std::string("/proc/") + e->d_name + "/exe";
    ssize_t len = ::readlink(exe.c_str(), link, sizeof link - 1);
    // Entries that are not processes, and processes whose link may not be read, give no length and
    // are skipped.
    if (len <= 0) continue;
    std::string target(link, static_cast<size_t>(len));
    // The kernel's link holds the resolved path, so path must contain no symbolic links to match.
    if (target == path && ht::ProcessAlive(std::atoi(e->d_name))) ++n;
  }
  ::closedir(d);
  return n;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = ht::CopyTestCore(dir_.path());
    // The digest is taken from the copy itself, so the hub allows exactly this file and a test can
    // fail a start by changing one other condition.
    digest_ = ht::Sha256Sum(core_);
    ASSERT_EQ(digest_.size(), 64u);
    hub_ = std::make_unique<Hub>(digest_, state_);
    // The listener stays open for the whole test: the start argument must be a port on which the
    // owner is listening at that moment.
    listener_ = ht::ListenLoopback(&port_);
    ASSERT_GE(listener_, 0);
    arg_ = std::to_string(port_);
  }
  // The core is ended before the fixture's members are destroyed, so it is not left running from a
  // file in dir_.
  void TearDown() override {
    hub_->stop_core();
    ::close(listener_);
  }

  bool WaitForLog(std::string_view line) {
    return state_->log_ring->WaitFor(
        [&](const auto& entries) {
          for (auto& e : entries) {
            if (e == std::string(line) + "\n") return true;
          }
          return false;
        },
        20s);
  }

  ht::TempDir dir_;
  std::string core_, digest_;
  std::shared_ptr<HubState> state_ = std::make_shared<HubState>();
  std::unique_ptr<Hub> hub_;
  // A loopback listener of this test's user, the port a started core may dial back.
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string arg_;
};

TEST_F(HubTest, Routing) {
  // One row is one request with the reply it must get. The /start rows all fail on method, content
  // type or JSON, so no core runs here, and the /stop rows show that stopping nothing succeeds.
  struct Case {
    std::string_view method, target;
    std::optional<std::string_view> type;
    std::string_view body;
    unsigned status;
    std::string want;  // "$digest" stands for the allowed digest
  };
  const std::string bad_json = "Request body deserialize error: ";
  const Case cases[] = {
      {"GET", "/ping", {}, "", 200, "$digest"},
      {"GET", "/ping/anything", {}, "", 200, "$digest"},
      {"GET", "/ping?x=1", {}, "", 200, "$digest"},
      {"GET", "/pingx", {}, "", 405, "HTTP method not allowed"},
      {"GET", "/Ping", {}, "", 405, "HTTP method not allowed"},
      {"GET", "/", {}, "", 405, "HTTP method not allowed"},
      {"GET", "/p%69ng", {}, "", 405, "HTTP method not allowed"},
      {"GET", "*", {}, "", 405, "HTTP method not allowed"},
      {"GET", "/stop", {}, "", 405, "HTTP method not allowed"},
      {"GET", "/start", {}, "", 405, "HTTP method not allowed"},
      {"POST", "/ping", {}, "", 405, "HTTP method not allowed"},
      {"POST", "/logs", {}, "", 405, "HTTP method not allowed"},
      {"PUT", "/start", {}, "", 405, "HTTP method not allowed"},
      {"HEAD", "/ping", {}, "", 405, "HTTP method not allowed"},
      {"get", "/ping", {}, "", 405, "HTTP method not allowed"},
      {"POST", "/stop", "application/json", "ignored", 200, ""},
      {"POST", "/stop/x?y", "application/json; charset=utf-8", "", 200, ""},
      // Every POST carries the JSON content type, which a web page cannot send unasked.
      {"POST", "/stop", {}, "", 415, "The request's content-type is not supported"},
      {"POST", "/stop", "text/plain", "", 415, "The request's content-type is not supported"},
      {"POST", "/stop", "application/x-www-form-urlencoded", "a=b", 415, "The request's content-type is not supported"},
      {"POST", "/start", {}, R"({"path":"a","arg":"b"})", 415, "The request's content-type is not supported"},
      {"POST", "/start", "text/plain", R"({"path":"a","arg":"b"})", 415,
       "The request's content-type is not supported"},
      {"POST", "/start", "", R"({"path":"a","arg":"b"})", 415, "The request's content-type is not supported"},
      {"POST", "/start", "application/json\x7f", "{}", 415, "The request's content-type is not supported"},
      {"POST", "/start", "application/jsonx", "{}", 415, "The request's content-type is not supported"},
      {"POST", "/start", "Application/JSON; charset=utf-8", R"({"path":"a"})", 400,
       bad_json + "missing field `arg` at line 1 column 12"},
      {"POST", "/start", " application / json ", "", 400, bad_json + "EOF while parsing a value at line 1 column 0"},
      {"POST", "/start", "application/json", R"({"path":"a"})", 400, bad_json + "missing field `arg` at line 1 column 12"},
      {"POST", "/start/more", "application/json", "[1]", 400,
       bad_json + "invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    Reply r = hub_->Handle(Request{c.method, c.target, c.type, c.body, std::nullopt});
    const std::string want = c.want == "$digest" ? digest_ : c.want;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, want) << c.method << " " << c.target;
    EXPECT_EQ(r.content_type, kTextPlainUtf8) << c.method << " " << c.target;
  }
  // A request a browser sent for a page names its origin: refused whatever it asks.
  for (const auto& c : cases) {
    // Rows that gave 405 or 415 above must now give 403 too, so the origin has to be judged before
    // the route, the method and the content type.
    Request req{c.method, c.target, c.type, c.body, std::nullopt, "http://example.com"};
    Reply r = hub_->Handle(req);
    EXPECT_EQ(r.status, 403u) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "Requests from web pages are not accepted") << c.method << " " << c.target;
  }
  // Browsers send the text "null" for a page without a usable origin. It still counts as an origin
  // being present.
  Request null_origin{"POST", "/stop", "application/json", "", std::nullopt, "null"};
  EXPECT_EQ(hub_->Handle(null_origin).status, 403u);
  Request broken = Post("/start", R"({"pa)");
  // The read fault must win over the cut-off JSON, which would otherwise give a deserialize error.
  broken.body_error = "unexpected EOF";
  EXPECT_EQ(hub_->Handle(broken).body, "Request body read error: unexpected EOF");
  EXPECT_EQ(hub_->Handle(broken).status, 400u);
}

TEST_F(HubTest, LogsBeforeAnyOutputIsEmptyPlainText) {
  Reply r = hub_->Handle(Request{"GET", "/logs", {}, "", {}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  // The logs reply carries no charset, unlike the replies checked in Routing.
  EXPECT_EQ(r.content_type, "text/plain");
}

TEST_F(HubTest, RefusesFilesItMustNotStart) {
  const std::string other = dir_.path() + "/other";
  {
    std::ofstream(other) << "not the core";
  }
  const std::string other_digest = ht::Sha256Sum(other);
  // A refusal comes with status 200 and its text in the body; an empty body means the start was
  // accepted. When the file cannot be hashed the digest part is empty, so the text reads "is: .
  // The helper program only allows".
  const std::string tail = ". The helper program only allows execution of applications with the SHA256 hash: " + digest_ + ".";
  const std::string head = "The SHA256 hash of the program requesting execution is: ";
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {other, head + other_digest + tail},
      {dir_.path() + "/missing", head + tail},
      {dir_.path(), head + tail},  // a directory is no program
      {"/dev/zero", head + tail},  // nor a device
  };
  for (const auto& c : cases) {
    Reply r = hub_->Handle(Post("/start", Body(c.path, "1")));
    EXPECT_EQ(r.status, 200u) << c.path;
    EXPECT_EQ(r.body, c.want) << c.path;
  }
  EXPECT_FALSE(state_->core_slot.Pid());
  // A refused file leaves no line in the log ring either.
  EXPECT_EQ(state_->log_ring->Joined(), "");
}

TEST_F(HubTest, RefusesACoreOthersMayChange) {
  struct Case {
    mode_t dir_mode, file_mode;
    std::string_view want;
  };
  // The digest is right in every row, so only the modes can cause the refusal. The sticky bit in
  // 01777 does not excuse a writable directory, and group write alone is enough to refuse: 0770
  // for the directory, 0775 for the file.
  const Case cases[] = {
      {0777, 0755, "lies in a directory that other users may write"},
      {01777, 0755, "lies in a directory that other users may write"},
      {0770, 0755, "lies in a directory that other users may write"},
      {0755, 0757, "may be changed by other users"},
      {0755, 0775, "may be changed by other users"},
  };
  for (const auto& c : cases) {
    ::chmod(dir_.path().c_str(), c.dir_mode);
    ::chmod(core_.c_str(), c.file_mode);
    Reply r = hub_->Handle(Post("/start", Body(core_, arg_)));
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
    EXPECT_FALSE(state_->core_slot.Pid()) << r.body;
  }
  ::chmod(dir_.path().c_str(), 0700);
}

TEST_F(HubTest, StartsTheCoreWithItsArgumentAndStopsIt) {
  Reply r = hub_->Handle(Post("/start", Body(core_, arg_)));
  ASSERT_EQ(r.status, 200u);
  ASSERT_EQ(r.body, "");
  auto pid = state_->core_slot.Pid();
  ASSERT_TRUE(pid);
  // The count is the program name plus one argument, so port 40000 would give "argc=2 arg=40000".
  EXPECT_TRUE(WaitForLog("argc=2 arg=" + arg_));
  EXPECT_TRUE(ht::ProcessAlive(*pid));

  // A refused start leaves the running core alone.
  EXPECT_NE(hub_->Handle(Post("/start", Body(dir_.path() + "/missing", "1"))).body, "");
  EXPECT_EQ(state_->core_slot.Pid(), pid);

  // The second round stops with nothing running and must answer the same. The process must already
  // be gone when the reply arrives, so a stop has to wait for the core's end.
  for (int i = 0; i < 2; ++i) {
    Reply stop = hub_->Handle(Post("/stop", ""));
    EXPECT_EQ(stop.status, 200u);
    EXPECT_EQ(stop.body, "");
    EXPECT_FALSE(state_->core_slot.Pid());
    EXPECT_FALSE(ht::ProcessAlive(*pid));
  }
}

TEST_F(HubTest, LogsShowTheLast100LinesAndOldLinesStayAcrossStarts) {
  {
    CoreMode mode("lines:150");
    ASSERT_EQ(hub_->Handle(Post("/start", Body(core_, arg_))).body, "");
  }
  // Copied now, because the second start puts another pid in the slot.
  const auto first = state_->core_slot.Pid();
  ASSERT_TRUE(WaitForLog("line 150"));
  std::string want;
  for (int i = 51; i <= 150; ++i) want += (i > 51 ? "\n" : "") + ("line " + std::to_string(i)) + "\n";
  Reply logs = hub_->Handle(Request{"GET", "/logs", {}, "", {}});
  EXPECT_EQ(logs.body, want);
  EXPECT_EQ(logs.content_type, "text/plain");

  // A new accepted start ends the first core before the second runs; the first's lines stay.
  ASSERT_EQ(hub_->Handle(Post("/start", Body(core_, arg_))).body, "");
  EXPECT_FALSE(ht::ProcessAlive(*first));
  ASSERT_TRUE(WaitForLog("argc=2 arg=" + arg_));
  const std::string joined = hub_->Logs().body;
  EXPECT_TRUE(joined.starts_with("line 52\n\n")) << joined.substr(0, 40);
  EXPECT_TRUE(joined.ends_with("line 150\n\nargc=2 arg=" + arg_ + "\n"));
}

TEST_F(HubTest, CapturedLinesAreTrimmedCutAndEndAtNonUtf8) {
  {
    CoreMode mode("mixed");
    ASSERT_EQ(hub_->Handle(Post("/start", Body(core_, arg_))).body, "");
  }
  ASSERT_TRUE(WaitForLog("after long"));
  // The reader takes lines in order and ends at the one that is not UTF-8, so once
  // "after long" is in nothing more can arrive.
  hub_->stop_core();
  // A carriage return inside a line is kept, and the long run of x is cut to kMaxStoredLineBytes.
  const std::string want = "first\n\nmid\rcr\n\n" + std::string(kMaxStoredLineBytes, 'x') + "\n\nafter long\n";
  EXPECT_EQ(hub_->Logs().body, want);
}

TEST_F(HubTest, AFailedProcessCreationIsReportedAndLogged) {
  // The right digest on a file that cannot run.
  const std::string script = dir_.path() + "/notrun";
  {
    std::ofstream(script) << "plain text";
  }
  ::chmod(script.c_str(), 0644);
  // This second hub allows the script's digest and shares the fixture's state. The file passes the
  // checks made before the start, so the error comes from creating the process: mode 0644 has no
  // execute bit.
  Hub hub(ht::Sha256Sum(script), state_);
  Reply r = hub.Handle(Post("/start", Body(script, arg_)));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "Permission denied (os error 13)");
  EXPECT_EQ(state_->log_ring->Joined(), "Permission denied (os error 13)\n");
  EXPECT_FALSE(state_->core_slot.Pid());
}

TEST_F(HubTest, ConcurrentStartsLeaveOneCore) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] { hub_->Handle(Post("/start", Body(core_, arg_))); });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(state_->core_slot.Pid());
  // Counting in /proc rather than asking the slot also finds a core that was started but lost from
  // the slot. The path is this test's own copy, so cores of other tests do not count.
  EXPECT_EQ(CountRunning(core_), 1);
}

TEST_F(HubTest, AFileSwappedAfterTheCheckNeverRuns) {
  struct stat original;
  ASSERT_EQ(::stat(core_.c_str(), &original), 0);
  CoreFile file = OpenCoreFile(core_);
  ASSERT_EQ(file.digest(), digest_);
  ASSERT_EQ(CheckCoreFilePlace(file, core_), "");

  // Another program takes the checked file's name before the start.
  const std::string impostor = dir_.path() + "/impostor";
  const std::string marker = dir_.path() + "/impostor-ran";
  {
    std::ofstream(impostor) << "#!/bin/sh\ntouch " << marker << "\necho impostor >&2\n";
  }
  ::chmod(impostor.c_str(), 0755);
  // The name now leads to the impostor, while file was opened on the original before the rename.
  ASSERT_EQ(::rename(impostor.c_str(), core_.c_str()), 0);

  auto core = SpawnCore(file, core_, "checked");  // below the hub: the argument is not checked here
  ASSERT_TRUE(core) << core.error().Message();
  // Recorded by hand because the hub did not start this core; stop_core in TearDown finds it
  // through the slot.
  state_->core_slot.RecordLocked(core->pid);
  StartStderrReader(core->stderr_fd, state_->log_ring);
  ASSERT_TRUE(WaitForLog("argc=2 arg=checked"));
  struct stat running;
  // The exe link leads to the file really being executed, whatever its old name points to now, so
  // equal inodes prove the original runs.
  ASSERT_EQ(::stat(("/proc/" + std::to_string(core->pid) + "/exe").c_str(), &running), 0);
  EXPECT_EQ(running.st_ino, original.st_ino);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(HubTest, TheCoreInheritsNoDescriptorOfTheHelper) {
  int spare = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_EQ(hub_->Handle(Post("/start", Body(core_, arg_))).body, "");
  auto pid = state_->core_slot.Pid();
  ASSERT_TRUE(pid);
  // Once the core has printed, its own program is running, so the descriptors counted below are
  // those that survived the exec.
  ASSERT_TRUE(WaitForLog("argc=2 arg=" + arg_));
  int count = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(*pid) + "/fd").c_str());
  ASSERT_NE(d, nullptr);
  while (auto* e = ::readdir(d)) {
    // Descriptors 0 to 2 are the standard streams. Anything from 3 up, such as spare, would have
    // come from the helper.
    if (e->d_name[0] != '.' && std::atoi(e->d_name) >= 3) ++count;
  }
  ::closedir(d);
  EXPECT_EQ(count, 0);
  ::close(spare);
}

}  // namespace
}  // namespace zup::helper
