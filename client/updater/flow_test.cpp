// The update flow over a scripted host (the window, settings and process), a real
// coordinator on a scripted check call, and a real download manager over a scripted
// download: prompts and their answers, the progress dialog, retry, install and hand-over,
// the updater's result at start-up, the health marker and the proxy bypass.
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/testing/fake_clock.h"
#include "client/testing/run_task.h"
#include "client/updater/appupdate_test_support.h"
#include "client/updater/download_test_support.h"
#include "client/updater/update_flow.h"
#include "updater/src/lib/test_support.h"

namespace zup::appupdate {
namespace {

namespace stdfs = std::filesystem;
using testsupport::AnswerFor;
using testsupport::ReadBytes;
using testsupport::WriteBytes;
using zup::testing::RunTask;

// Stands in for the window, the settings and the process. Tests set the plain flags and queue
// answers; the flow calls the overrides, which record what was asked of them. The flow holds a raw
// pointer to this object, so the object must outlive it.
class ScriptedHost : public UpdateFlowHost {
 public:
  bool initialised = true;
  bool mounted = true;
  bool proxyRunning = false;
  bool coreConnected = true;
  bool autoCheck = true;
  bool setupFails = false;
  std::deque<std::optional<bool>> answers;  // for the message boxes, in order; then dismissed
  std::vector<UpdateMessage> messages;
  std::vector<std::string> opened;
  std::vector<std::string> logs;
  int setups = 0;
  int exits = 0;
  int dialogs = 0;
  std::vector<std::string> dialogLabels;
  // Runs on each state change of the model while the dialog is open, which lets a test cancel in
  // the middle of a download.
  std::function<void(UpdateProgressModel&)> onProgress;

  bool isInitialised() const override { return initialised; }
  bool isMounted() const override { return mounted; }
  QCoro::Task<std::optional<bool>> showMessage(UpdateMessage message) override {
    // True stands for the confirm button, false for the other button and an empty value for a
    // dismissed box. Once the queue is empty the box counts as dismissed, so a flow that prompts
    // again has an answer and does not hang.
    messages.push_back(std::move(message));
    std::optional<bool> answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    co_return answer;
  }
  // The dialog closes itself once the state is ready or failed.
  common::Future<bool> showProgressDialog(std::shared_ptr<UpdateProgressModel> model) override {
    ++dialogs;
    // The label is read when the dialog opens, so later changes to it are not recorded.
    dialogLabels.push_back(model->label().toStdString());
    auto closed = std::make_shared<common::Completer<bool>>();
    // The slot captures the raw pointer because the connection belongs to the model itself.
    // Capturing the shared pointer would make the model keep itself alive.
    UpdateProgressModel* raw = model.get();
    QObject::connect(raw, &UpdateProgressModel::stateChanged, raw, [this, raw, closed] {
      // The test's hook runs first and may cancel, which can change the state again from inside
      // this slot. The test of isCompleted() below keeps the future from being completed twice in
      // that case.
      if (onProgress) onProgress(*raw);
      if (raw->finished() && !closed->isCompleted()) closed->complete(true);
    });
    return closed->future();
  }
  QCoro::Task<void> openUrl(std::string url) override {
    opened.push_back(std::move(url));
    co_return;
  }
  bool isProxyRunning() const override { return proxyRunning; }
  QCoro::Task<void> setupOrvexConfig() override {
    // Counted before the throw, so a failed attempt shows up in the number as well.
    ++setups;
    if (setupFails) throw std::runtime_error("core gone");
    co_return;
  }
  QCoro::Task<void> handleExit() override {
    ++exits;
    co_return;
  }
  bool isCoreConnected() const override { return coreConnected; }
  bool autoCheckUpdateSetting() const override { return autoCheck; }
  void log(const std::string& line, enums::LogLevel) override { logs.push_back(line); }

  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    // Title and confirm text together tell the prompts apart, since several of them share the
    // title "Discover the new version".
    for (const auto& m : messages) out.push_back(m.title + "|" + m.confirmText);
    return out;
  }
};

// The download: writes the package into the part from the asked offset, or fails.
struct ScriptedDownloads {
  std::string bytes;
  int calls = 0;
  // One failure is used up per call, which means per URL. An offer with one mirror therefore needs
  // 2 to make a whole fetch fail.
  int failuresLeft = 0;
  DownloadFunction function() {
    // The function refers to this object, which must outlive the manager that holds it.
    return [this](DownloadRequest r) -> QCoro::Task<DownloadOutcome> {
      ++calls;
      if (failuresLeft > 0) {
        --failuresLeft;
        // Thrown before anything is reported or written, so the part gains no bytes from a failed
        // call.
        throw DownloadError("connection refused");
      }
      const auto total = static_cast<std::int64_t>(bytes.size());
      // This first report turns the state to downloading and so gives a test's hook the chance to
      // cancel. The flag is read right after it, and a cancelled call returns with nothing
      // written.
      r.onReceive(r.resumeFrom, total);
      if (r.isCancelled()) co_return DownloadOutcome{true, std::nullopt};
      // The offset must not be greater than the package size; substr throws if it is.
      const std::string rest = bytes.substr(static_cast<std::size_t>(r.resumeFrom));
      r.sink->write(rest.data(), static_cast<qint64>(rest.size()));
      r.onReceive(total, total);
      co_return DownloadOutcome{false, std::string("\"e1\"")};
    };
  }
};

// Builds an installed build 57 in a temporary folder, with the client, the updater program and a
// signed package of 4096 bytes. Tests queue answers to the check call, run the flow to its end and
// then read the host's records, the updater's log and the files left behind.
class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = updater::testing::BuildTreeKey();
    root_ = dir_.path().toStdString();
    home_ = root_ + "/home";
    updates_ = home_ + "/updates";
    install_ = root_ + "/install";
    WriteBytes(install_ + "/zup", "client");
    WriteBytes(install_ + "/" + updaterProgramName(), "updater");
    downloads_.bytes = testsupport::RandomBytes(4096, 3);
    WriteBytes(root_ + "/pkg.zip", downloads_.bytes);
    signed_ = updater::testing::Sign(root_ + "/pkg.zip", key_);
    coordinator_ = NewCoordinator();
    flow_ = NewFlow();
  }

  // Each coordinator is a new object over the same preferences file, so replacing it acts like a
  // restart: what was saved is kept, and what was held in memory is gone.
  std::shared_ptr<UpdateCoordinator> NewCoordinator() {
    UpdateCoordinatorOptions o;
    o.check = check_.function();
    o.prefs = std::make_shared<UpdaterPrefsStore>(updates_ + "/updater_prefs.json");
    o.currentBuild = 57;
    o.platform = "linux";
    o.arch = "x64";
    o.clock = &clock_;
    return std::make_shared<UpdateCoordinator>(std::move(o));
  }

  // This also replaces manager_, so tests that use the manager directly speak to the one the
  // current flow uses.
  std::shared_ptr<UpdateFlow> NewFlow() {
    DownloadManagerOptions m;
    m.folder = updates_;
    m.download = downloads_.function();
    m.releaseKey = key_.public_b64;
    m.clock = &clock_;
    m.freeDiskSpace = [](const std::string&) { return std::nullopt; };
    manager_ = std::make_shared<DownloadManager>(std::move(m));
    UpdateFlowOptions o;
    o.host = &host_;
    // QCoro's co_return moves from a non-const lvalue: hand out copies.
    o.coordinator = [this]() -> QCoro::Task<std::shared_ptr<UpdateCoordinator>> {
      // The member is read when the flow asks, not when the flow is made, so a coordinator
      // replaced by a test reaches a flow that already exists.
      std::shared_ptr<UpdateCoordinator> current = coordinator_;
      co_return current;
    };
    o.homeDir = [this]() -> QCoro::Task<std::string> {
      std::string home = home_;
      co_return home;
    };
    o.managerFor = [this](const std::string& folder) {
      // The flow gets the home folder and has to derive the "updates" folder from it; this checks
      // the result.
      EXPECT_EQ(folder, updates_);
      return manager_;
    };
    o.build = 57;
    o.version = "2.57";
    // The flow derives the install folder and the program name in the manifest from this path.
    o.executablePath = install_ + "/zup";
    o.clock = &clock_;
    o.starter = [this](const std::string& program, const std::vector<std::string>& args) {
      // The first two arguments are recorded, and at() throws if the flow passes fewer.
      started_.push_back(program + " " + args.at(0) + " " + args.at(1));
      return starterWorks_;
    };
    o.registerDownloadHosts = [this](const std::string& primary, const std::vector<std::string>& mirrors) {
      // A set keeps one entry per host, so registering the same hosts again leaves the count
      // unchanged. That is how the flow can see whether a new record brought a new host.
      hosts_.insert(http::HttpOverrides::extractHost(primary));
      for (const auto& m : mirrors) hosts_.insert(http::HttpOverrides::extractHost(m));
    };
    o.clearDownloadHosts = [this] { hosts_.clear(); };
    o.downloadHostCount = [this] { return hosts_.size(); };
    return std::make_shared<UpdateFlow>(std::move(o));
  }

  // An answer offering build `build` of the signed package.
  Json Offer(std::int64_t build, bool mandatory = false, const std::string& fallback = "https://zup.example/dl") {
    Json a = AnswerFor(build, mandatory ? R"("mandatory":true)" : "", fallback);
    // Size, digest and signature are filled in from the scripted download, so what it writes
    // passes verification. The extra "/a" in the URL matters as well: the log lines checked below
    // show the host and the file name without it.
    a["data"]["update"]["package"] = Json::parse(R"({"url":"https://dl.example/a/zup.zip","mirrors":["https://m.example/zup.zip"]})");
    a["data"]["update"]["package"]["size"] = downloads_.bytes.size();
    a["data"]["update"]["package"]["sha256"] = signed_.sha256;
    a["data"]["update"]["package"]["signature"] = signed_.signature;
    // The markup and the ampersand are there for the test of escaping.
    a["data"]["update"]["release_notes"] = "Faster <b>start</b> & fixes";
    return a;
  }

  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    std::istringstream in(ReadBytes(updates_ + "/updater.log"));
    // Cuts the time stamp and the tag off: "] app: " is 7 characters long, and the message starts
    // right after it.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] app: ") + 7));
    return out;
  }
  // The whole message must be equal, so a log text that differs in one character does not count.
  bool Logged(const std::string& line) {
    auto lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The flow and the manager are declared after the host, the clock and the downloads they point
  // to, and so are destroyed before them.
  QTemporaryDir dir_;
  updater::testing::Key key_;
  updater::testing::Signed signed_;
  std::string root_, home_, updates_, install_;
  zup::testing::FakeClock clock_;
  testsupport::ScriptedCheck check_;
  ScriptedDownloads downloads_;
  ScriptedHost host_;
  std::shared_ptr<UpdateCoordinator> coordinator_;
  std::shared_ptr<DownloadManager> manager_;
  std::shared_ptr<UpdateFlow> flow_;
  std::vector<std::string> started_;
  bool starterWorks_ = true;
  std::set<std::string> hosts_;
};

TEST_F(UpdateFlowTest, CheckResultsShownOnlyForManualChecks) {
  struct Case {
    bool manual;
    bool fails;
    const char* body;  // nullptr: nothing shown
    const char* logLine;
  };
  // Both kinds of check are logged with their result. The kind decides whether the user hears of
  // it: an automatic check that finds nothing or fails stays silent.
  const Case cases[] = {
      {true, false, "Already up to date", "check(manual) -> upToDate"},
      {false, false, nullptr, "check(auto) -> upToDate"},
      {true, true, "Failed to fetch update info, please try again later", "check(manual) -> error"},
      {false, true, nullptr, "check(auto) -> error"},
  };
  for (const auto& c : cases) {
    // The log is not cleared between the cases, which works because each row expects a line of its
    // own.
    host_.messages.clear();
    if (c.fails) {
      check_.pushFailure();
    } else {
      check_.push(200, Json::parse(R"({"data":{"update":null}})"));
    }
    RunTask(flow_->autoCheckUpdate(c.manual));
    EXPECT_TRUE(Logged(c.logLine)) << c.logLine;
    if (!c.body) {
      EXPECT_TRUE(host_.messages.empty()) << c.logLine;
      continue;
    }
    ASSERT_EQ(host_.titles(), (std::vector<std::string>{"Check for updates|OK"})) << c.logLine;
    EXPECT_EQ(host_.messages[0].body, c.body) << c.logLine;
    EXPECT_FALSE(host_.messages[0].cancelable) << c.logLine;
  }
  // An automatic check while the setting is off asks nothing.
  host_.autoCheck = false;
  // The number of queries is compared, since a silent check would otherwise look the same as no
  // check at all.
  const auto before = check_.queries().size();
  RunTask(flow_->autoCheckUpdate(false));
  EXPECT_EQ(check_.queries().size(), before);
}

TEST_F(UpdateFlowTest, LaterHoldsForTheRunOnly) {
  check_.push(200, Offer(58));
  // False is the "Later" button. The end of this test dismisses the box instead, which has the
  // same effect but is logged in other words.
  host_.answers = {false};
  RunTask(flow_->autoCheckUpdate(false));
  ASSERT_EQ(host_.titles(), (std::vector<std::string>{"Discover the new version|Update now"}));
  EXPECT_EQ(host_.messages[0].cancelText, "Later");
  EXPECT_TRUE(host_.messages[0].dismissible);
  EXPECT_EQ(coordinator_->runDeferredBuild, 58);
  EXPECT_TRUE(Logged("prompt build=58 -> later"));
  EXPECT_TRUE(Logged("dismissed build=58 for this session (later)"));
  // The periodic check of the same run holds it back ...
  check_.push(200, Offer(58));
  // The flow put the deferral on this coordinator object, so a check made without the flow is held
  // back too.
  EXPECT_EQ(RunTask(coordinator_->check(false)).kind, UpdateDecisionKind::deferredByUser);
  // ... and a new run (a new coordinator on the same folder) offers it again.
  coordinator_ = NewCoordinator();
  check_.push(200, Offer(58));
  host_.answers = {std::nullopt};
  RunTask(flow_->autoCheckUpdate(false));
  EXPECT_EQ(host_.messages.size(), 2u);
  EXPECT_TRUE(Logged("dismissed build=58 for this session (backdrop/back)"));
  // Neither way of putting the update off may start a download.
  EXPECT_EQ(downloads_.calls, 0);
}

TEST_F(UpdateFlowTest, PromptBodyEscapesTheReleaseText) {
  auto u = AppUpdateInfo::tryParse(Offer(58)["data"]["update"]);
  // Version and notes come from the server and go into a body shown as markup, so tags in them
  // must appear as text.
  u->version = "2.58<img src=x>";
  const std::string plain = flow_->promptBody(*u, false);
  EXPECT_NE(plain.find("2.58&lt;img src=x&gt; (58)"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Faster &lt;b&gt;start&lt;/b&gt; &amp; fixes"), std::string::npos) << plain;
  // The notes contain "<b>", so finding it unescaped would mean they were inserted as they came.
  EXPECT_EQ(plain.find("<b>"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("This version is too old"), std::string::npos) << plain;
  const std::string mandatory = flow_->promptBody(*u, true);
  // The warning is the flow's own markup and stays unescaped, in contrast to the release text.
  EXPECT_NE(mandatory.find("color:#b3261e\">This version is too old and must be updated to continue<br><br>"),
            std::string::npos)
      << mandatory;
}

TEST_F(UpdateFlowTest, MandatoryCancelPromptsAgainAndItsManualButtonOpensTheUrl) {
  check_.push(200, Offer(58, true));
  // The flow cannot move past a mandatory update: after the cancelled download it prompts again.
  // The second answer presses the other button, which here opens the fallback address and ends the
  // loop.
  host_.answers = {true, false};  // update now; then "Re-download and install"
  host_.onProgress = [this](UpdateProgressModel& m) {
    // Cancels on the first downloading state, before the scripted download has written a byte.
    if (m.state().kind == UpdateFlowKind::downloading) manager_->cancel();
  };
  RunTask(flow_->autoCheckUpdate(false));
  ASSERT_EQ(host_.messages.size(), 2u);
  for (const auto& m : host_.messages) {
    EXPECT_EQ(m.cancelText, "Re-download and install");
    EXPECT_FALSE(m.dismissible);
    EXPECT_FALSE(m.cancelable);
  }
  EXPECT_EQ(host_.dialogs, 1);
  EXPECT_EQ(host_.dialogLabels[0], "2.58 (58)");
  // The address is the fallback from the offer, not the URL of the package.
  EXPECT_EQ(host_.opened, (std::vector<std::string>{"https://zup.example/dl"}));
  EXPECT_TRUE(Logged("download -> UpdateFlowFailed"));
  // The part is there although it is empty, since a cancel does not remove it. Its path is found
  // from an equal record parsed anew.
  EXPECT_TRUE(stdfs::exists(manager_->partPath(*AppUpdateInfo::tryParse(Offer(58)["data"]["update"]))));
  EXPECT_TRUE(hosts_.empty());  // the bypass ended with the flow
}

TEST_F(UpdateFlowTest, CancelledOptionalDownloadEndsQuietly) {
  check_.push(200, Offer(58));
  host_.answers = {true};
  host_.onProgress = [this](UpdateProgressModel& m) {
    // Here the cancel goes through the model, while the mandatory test calls the manager.
    if (m.state().kind == UpdateFlowKind::downloading) m.cancel();
  };
  RunTask(flow_->autoCheckUpdate(false));
  // The one message is the first prompt. A cancel by the user brings up no failure notice, and an
  // optional update does not prompt again.
  EXPECT_EQ(host_.messages.size(), 1u);
  EXPECT_EQ(host_.dialogs, 1);
}

TEST_F(UpdateFlowTest, RetryWhenTheOfferChangedHandlesTheNewOffer) {
  check_.push(200, Offer(58));
  // The second answer is for the check that a retry makes before it downloads. It offers build 59
  // instead of 58, so the flow drops the old record and starts over with a new prompt.
  check_.push(200, Offer(59));
  downloads_.failuresLeft = 2;  // both URLs
  host_.answers = {true, true, std::nullopt};  // update now, retry, dismiss the new prompt
  RunTask(flow_->autoCheckUpdate(false));
  ASSERT_EQ(host_.titles(), (std::vector<std::string>{"Discover the new version|Update now",
                                                      "Discover the new version|Retry",
                                                      "Discover the new version|Update now"}));
  EXPECT_EQ(host_.messages[1].body, "Automatic update failed. Your current version is not affected<br>Network error or download interrupted");
  EXPECT_EQ(host_.messages[1].cancelText, "Re-download and install");
  EXPECT_NE(host_.messages[2].body.find("(59)"), std::string::npos);
  EXPECT_TRUE(Logged("download failed: network (manualExit=true)"));
  EXPECT_TRUE(Logged("release changed during retry -> available"));
  EXPECT_TRUE(Logged("check(manual) -> available build=59"));
  // Both calls belong to the first fetch, one for the primary and one for the mirror. Nothing was
  // downloaded for build 59, because its prompt was dismissed.
  EXPECT_EQ(downloads_.calls, 2);
}

TEST_F(UpdateFlowTest, RetryOfTheSameBuildResumesWithTheFreshRecord) {
  check_.push(200, Offer(58));
  Json fresher = Offer(58);
  // The build stays the same and just the mirror's host changes. The retry must therefore go on
  // without a new prompt, but with the new record and its host.
  fresher["data"]["update"]["package"]["mirrors"] = Json::parse(R"(["https://m2.example/zup.zip"])");
  check_.push(200, fresher);
  downloads_.failuresLeft = 2;
  host_.answers = {true, true, false};  // update now, retry, decline the install
  host_.proxyRunning = true;
  RunTask(flow_->autoCheckUpdate(false));
  // One dialog for the failed download and one for the retry.
  EXPECT_EQ(host_.dialogs, 2);
  EXPECT_TRUE(Logged("retry with refreshed package url build=58 url=https://dl.example/zup.zip"));
  EXPECT_EQ(host_.titles().back(), "Discover the new version|Install and restart");
  // Applied for the first record, again for the new mirror host, revoked at the end.
  EXPECT_EQ(host_.setups, 3);
  EXPECT_TRUE(hosts_.empty());
}

TEST_F(UpdateFlowTest, DeclinedInstallKeepsThePackageForTheNextPrompt) {
  // The update is mandatory, so declining the install leads back to the first prompt instead of
  // ending the flow.
  check_.push(200, Offer(58, true));
  host_.answers = {true, false, true, true};  // update now, decline install, update now, install
  RunTask(flow_->autoCheckUpdate(false));
  EXPECT_EQ(downloads_.calls, 1);  // the second round reused the verified package
  EXPECT_EQ(host_.titles(), (std::vector<std::string>{"Discover the new version|Update now",
                                                      "Discover the new version|Install and restart",
                                                      "Discover the new version|Update now",
                                                      "Discover the new version|Install and restart"}));
  ASSERT_EQ(started_.size(), 1u);
  // The updater is started from the install folder and learns everything else from the manifest
  // whose path it gets.
  EXPECT_EQ(started_[0], install_ + "/" + updaterProgramName() + " --manifest " + updates_ + "/install.json");
  // The client has to leave so that the updater can replace it; it asks for that once, after the
  // start has worked.
  EXPECT_EQ(host_.exits, 1);
  const Json m = Json::parse(ReadBytes(updates_ + "/install.json"));
  // Made of the build and the last segment of the URL: 58 and "zup.zip".
  EXPECT_EQ(m["package_zip"], updates_ + "/ready/58-zup.zip");
  // The manifest holds the resolved path, so the expected value is resolved too. A temporary
  // folder reached through a symbolic link would otherwise not compare equal.
  EXPECT_EQ(m["install_dir"], stdfs::canonical(install_).string());
  EXPECT_EQ(m["exe_name"], "zup");
  EXPECT_EQ(m["wait_processes"], Json::parse(R"(["zup","VantixCore"])"));
  EXPECT_EQ(m["from_build"], 57);
  EXPECT_EQ(m["to_build"], 58);
  EXPECT_TRUE(Logged("download start build=58 size=4096 sha256=" + signed_.sha256 + " url=https://dl.example/zup.zip"));
  bool handoff = false;
  // Searching from position 0 makes this a prefix test; the install folder that follows differs
  // from run to run.
  for (const auto& l : LogLines()) handoff = handoff || l.rfind("handoff to updater: 57 -> 58 installDir=", 0) == 0;
  EXPECT_TRUE(handoff);
}

TEST_F(UpdateFlowTest, AFailedHandOverIsReported) {
  struct Case {
    const char* name;
    bool updaterPresent;
    bool starts;
  };
  const Case cases[] = {{"missing updater", false, true}, {"start fails", true, false}};
  for (const auto& c : cases) {
    // Starts the message count of the case at zero.
    host_.messages.clear();
    started_.clear();
    starterWorks_ = c.starts;
    if (!c.updaterPresent) stdfs::remove(install_ + "/" + updaterProgramName());
    check_.push(200, Offer(58));
    host_.answers = {true, true};
    RunTask(flow_->autoCheckUpdate(false));
    // The first two are the prompts answered with true, for the download and the install. The
    // third reports the failure, and with no answer left it counts as dismissed.
    ASSERT_EQ(host_.messages.size(), 3u) << c.name;
    EXPECT_EQ(host_.messages[2].title, "tip") << c.name;
    EXPECT_EQ(host_.messages[2].body, "Could not start the installer. Retry, or use re-download and install.") << c.name;
    // The client must go on running when no updater has taken over.
    EXPECT_EQ(host_.exits, 0) << c.name;
  }
}

TEST_F(UpdateFlowTest, UnhealthyRollBackIsReportedOnceAndSkippedForAutomaticChecks) {
  // This is the file the updater leaves for the next start of the client. The flow reads it,
  // reports it and deletes it, so that the same failure is not shown again.
  WriteBytes(updates_ + "/last_result.json", R"({"status":"unhealthy_rolled_back","build":58})");
  // The result file holds no address, so the notice makes a check of its own to learn the fallback
  // address that its button opens.
  check_.push(200, Offer(58));  // the manual check of the failure notice
  host_.answers = {true};
  RunTask(flow_->startUpdateChecks());
  ASSERT_EQ(host_.titles(), (std::vector<std::string>{"Discover the new version|Re-download and install"}));
  EXPECT_EQ(host_.messages[0].body, "Automatic update failed. Your current version is not affected");
  EXPECT_EQ(host_.opened, (std::vector<std::string>{"https://zup.example/dl"}));
  EXPECT_EQ(host_.logs, (std::vector<std::string>{"updater reported failure: unhealthy_rolled_back (build 58)"}));
  EXPECT_TRUE(Logged("updater last result: unhealthy_rolled_back (build 58)"));
  EXPECT_TRUE(Logged("launch: build=57 version=2.57"));
  EXPECT_EQ(check_.queries().size(), 1u);  // no start-up check after a shown result
  EXPECT_FALSE(stdfs::exists(updates_ + "/last_result.json"));
  // Automatic checks, even after the cool-down, skip the build; a manual one offers it.
  clock_.advance(common::Milliseconds(21'600'001));
  // The clock now stands 1 ms past six hours. A mere deferral would have run out by then, as the
  // next test shows, so the build must have been marked as skipped. One answer is queued for each
  // of the two checks.
  check_.push(200, Offer(58));
  check_.push(200, Offer(58));
  EXPECT_EQ(RunTask(coordinator_->check(false)).kind, UpdateDecisionKind::skippedByUser);
  EXPECT_EQ(RunTask(coordinator_->check(true)).kind, UpdateDecisionKind::available);
  // Showing the notice replaces the start-up check but not the periodic one.
  EXPECT_TRUE(coordinator_->isPeriodicArmed());
  // A second start finds no result file and checks as usual.
  host_.messages.clear();
  // The coordinator stays the same, so the skip is still known; the new flow checks as usual, logs
  // the result and shows nothing.
  flow_ = NewFlow();
  check_.push(200, Offer(58));
  RunTask(flow_->startUpdateChecks());
  EXPECT_TRUE(host_.messages.empty());
  EXPECT_TRUE(Logged("check(auto) -> skippedByUser build=58"));
}

TEST_F(UpdateFlowTest, OtherFailuresDeferTheBuildForSixHours) {
  // Without a build in the file the log shows "?". The build that is put off comes from the offer
  // of the notice's own check.
  WriteBytes(updates_ + "/last_result.json", R"({"status":"verify_failed"})");
  // With an empty fallback there is nothing to open, so the notice has a single "OK" button.
  check_.push(200, Offer(58, false, ""));
  RunTask(flow_->startUpdateChecks());
  ASSERT_EQ(host_.titles(), (std::vector<std::string>{"Discover the new version|OK"}));
  EXPECT_FALSE(host_.messages[0].cancelable);
  EXPECT_TRUE(host_.opened.empty());
  EXPECT_TRUE(Logged("updater last result: verify_failed (build ?)"));
  check_.push(200, Offer(58));
  EXPECT_EQ(RunTask(coordinator_->check(false)).kind, UpdateDecisionKind::deferredByUser);
  // 21 600 000 ms are 6 * 3600 * 1000, exactly six hours, and at that very moment the build is
  // offered again.
  clock_.advance(common::Milliseconds(21'600'000));
  check_.push(200, Offer(58));
  EXPECT_EQ(RunTask(coordinator_->check(false)).kind, UpdateDecisionKind::available);
}

TEST_F(UpdateFlowTest, ReinstallRequiredSuppressesTheStartUpCheckOnly) {
  // This status asks for a manual install once. It counts neither as a failed build to skip nor as
  // a reason to wait six hours.
  WriteBytes(updates_ + "/last_result.json", R"({"status":"reinstall_required","build":58})");
  check_.push(200, Offer(58));
  host_.answers = {true};
  RunTask(flow_->startUpdateChecks());
  ASSERT_EQ(host_.titles(), (std::vector<std::string>{"Discover the new version|Re-download and install"}));
  EXPECT_NE(host_.messages[0].body.find("requires a one-time manual update"), std::string::npos);
  EXPECT_EQ(host_.opened, (std::vector<std::string>{"https://zup.example/dl"}));
  // The single query is the one of the notice; a start-up check would have made it two.
  EXPECT_EQ(check_.queries().size(), 1u);
  EXPECT_TRUE(coordinator_->isPeriodicArmed());
  // Nothing was put off: the periodic check offers the build.
  check_.push(200, Offer(58));
  // The answer must be queued before the clock moves, because advancing it sets off the periodic
  // check.
  host_.answers = {std::nullopt};
  clock_.advance(kPeriodicInterval);
  // The periodic check runs from its timer and not inside a RunTask call, so the test has to wait
  // for the second message.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return host_.messages.size() == 2; }));
  EXPECT_EQ(host_.messages[1].confirmText, "Update now");
}

TEST_F(UpdateFlowTest, StartUpRepairsTheRecordAndHidesWhileNotInitialised) {
  host_.initialised = false;
  // The record names build 56 while the running client is build 57; the start corrects it to the
  // running one.
  WriteBytes(install_ + "/.zup-installed-build", "56");
  check_.push(200, Offer(58));
  RunTask(flow_->startUpdateChecks());
  EXPECT_EQ(ReadBytes(install_ + "/.zup-installed-build"), "57");
  // The check still runs and is logged, but no prompt may appear before the host is initialised.
  EXPECT_TRUE(host_.messages.empty());
  EXPECT_TRUE(Logged("check(auto) -> available build=58"));
}

TEST_F(UpdateFlowTest, HealthMarkerOnlyWithAConnectedCore) {
  struct Case {
    bool connected;
    bool written;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    // Removed first, so that a marker found later was written in this case.
    stdfs::remove(updates_ + "/healthy.json");
    host_.coreConnected = c.connected;
    RunTask(flow_->writeUpdateHealthyMarker());
    EXPECT_EQ(stdfs::exists(updates_ + "/healthy.json"), c.written) << c.connected;
  }
  // The marker read here comes from the last case, the connected one, and names the running build.
  EXPECT_EQ(Json::parse(ReadBytes(updates_ + "/healthy.json"))["build"], 57);
}

TEST_F(UpdateFlowTest, BypassFollowsTheProxy) {
  auto u = *AppUpdateInfo::tryParse(Offer(58)["data"]["update"]);
  struct Case {
    bool running;
    bool fails;
    int setups;
    std::vector<std::string> logs;
  };
  // With the proxy running, the count of 2 is made up of one set-up for the first apply and one
  // for the first revoke. The second apply brings no new host and the second revoke finds nothing
  // registered, so neither adds to it. Without the proxy the hosts are registered all the same,
  // but no set-up runs.
  const Case cases[] = {
      {false, false, 0, {}},
      {true, false, 2, {}},
      {true, true, 2, {"apply update bypass rules failed: core gone", "revoke update bypass rules failed: core gone"}},
  };
  for (const auto& c : cases) {
    host_.setups = 0;
    host_.logs.clear();
    host_.proxyRunning = c.running;
    host_.setupFails = c.fails;
    RunTask(flow_->applyUpdateBypass(u));
    EXPECT_EQ(hosts_, (std::set<std::string>{"dl.example", "m.example"})) << c.running;
    // Only new hosts rebuild the configuration when asked so.
    RunTask(flow_->applyUpdateBypass(u, true));
    RunTask(flow_->revokeUpdateBypass());
    // The hosts are gone even when the set-up failed, so a failed revoke does not leave the bypass
    // registered.
    EXPECT_TRUE(hosts_.empty());
    RunTask(flow_->revokeUpdateBypass());  // nothing registered: nothing to do
    EXPECT_EQ(host_.setups, c.setups) << c.running << c.fails;
    EXPECT_EQ(host_.logs, c.logs) << c.running << c.fails;
  }
}

}  // namespace
}  // namespace zup::appupdate
