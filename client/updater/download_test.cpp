// The package download against the fake panel as a file server with fault injection:
// resume, range faults, URL fallback, stalls, verification, cancel and joining.
#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "client/testing/fake_core_script.h"
#include "client/updater/download_test_support.h"

namespace zup::appupdate {
namespace {

using testsupport::PanelAnswer;
using testsupport::ReadBytes;
using testsupport::WriteBytes;
namespace stdfs = std::filesystem;

// Adds to the fixture a fetch that is started and then left running, so that a test can cancel it
// or move the fake clock while the server hangs. The fixture's Fetch hands back control after the
// fetch has ended, which is too late for that.
class PackageDownloadTest : public testsupport::DownloadFixture {
 protected:
  // A fetch started now; `received` follows its downloading states.
  std::unique_ptr<testsupport::Started<UpdateFlowState>> StartTracking(const AppUpdateInfo& u, std::int64_t* received) {
    // The callback keeps the caller's raw pointer for as long as the fetch runs, so the integer
    // must outlive the fetch. The tests declare it first, which destroys it last.
    return std::make_unique<testsupport::Started<UpdateFlowState>>(manager_->fetchPackage(
        [received](const UpdateFlowState& s) {
          // States of another kind leave the count alone, so after the end it still holds the last
          // downloading value. CancelKeepsThePart compares that value with the size of the part.
          if (s.kind == UpdateFlowKind::downloading) *received = s.received;
        },
        u));
  }
};

TEST_F(PackageDownloadTest, FreshDownloadIsVerifiedAndMovedToReady) {
  const auto u = Release();
  const UpdateFlowState final = Fetch(u);
  ASSERT_EQ(final.kind, UpdateFlowKind::ready) << reasonName(final.reason);
  // The name is the build, a dash and the last segment of the package URL: 58 and "zup-2.58.zip"
  // give "58-zup-2.58.zip".
  EXPECT_EQ(final.packagePath, folder_ + "/ready/58-zup-2.58.zip");
  EXPECT_EQ(ReadBytes(final.packagePath), file_.bytes);
  EXPECT_FALSE(stdfs::exists(manager_->partPath(u)));
  EXPECT_FALSE(stdfs::exists(manager_->identityPath(u)));
  // The indexes below count back from the end: size() - 1 is ready, size() - 2 verifying, size() -
  // 3 the last downloading state. With fewer than three states the unsigned subtraction would wrap
  // round.
  ASSERT_GE(states_.size(), 3u);
  EXPECT_EQ(states_[states_.size() - 2].kind, UpdateFlowKind::verifying);
  const auto& lastProgress = states_[states_.size() - 3];
  EXPECT_EQ(lastProgress.kind, UpdateFlowKind::downloading);
  EXPECT_EQ(lastProgress.received, u.package.size);
  EXPECT_EQ(lastProgress.total, u.package.size);
  const Json state = StateFile();
  EXPECT_EQ(state["state"], "READY");
  EXPECT_EQ(state["package_path"], final.packagePath);
  EXPECT_EQ(state["to_build"], 58);
  EXPECT_EQ(state["release_id"], 9);
  EXPECT_TRUE(state["updated_at"].get<std::string>().ends_with("Z"));
  const auto requests = primary_->requestsTo("/pkg/zup-2.58.zip");
  ASSERT_EQ(requests.size(), 1u);
  // With "identity" the body arrives without content coding, so byte counts, range offsets and the
  // digest all refer to the package itself.
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(requests[0].header("User-Agent"), "Zup/v2.57+57 Platform/windows");
  // Nothing was planted, so there is no offset to resume from and no ETag to tie a range to.
  EXPECT_FALSE(requests[0].header("Range"));
  EXPECT_FALSE(requests[0].header("If-Range"));
}

TEST_F(PackageDownloadTest, ResumeSendsRangeAndIfRange) {
  const auto u = Release();
  // The planted ETag equals the one in ServedFile, quotes included, so the server accepts the
  // range and answers 206 with the bytes from offset 1000 on. Comparing the whole file afterwards
  // shows that the two pieces join without a gap or an overlap.
  PlantPart(u, file_.bytes.substr(0, 1000), "\"v1\"");
  const UpdateFlowState final = Fetch(u);
  ASSERT_EQ(final.kind, UpdateFlowKind::ready) << reasonName(final.reason);
  EXPECT_EQ(ReadBytes(final.packagePath), file_.bytes);
  const auto requests = primary_->requestsTo("/pkg/zup-2.58.zip");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=1000-");
  EXPECT_EQ(requests[0].header("If-Range"), "\"v1\"");
  ASSERT_FALSE(states_.empty());
  EXPECT_GT(states_[1].received, 1000);  // counted from the file's first byte
}

// A range that goes wrong costs one more request to the same URL, this time without "Range". If
// that fails too, the next URL is asked. The request counts in the table show both steps: 2 and 0
// when the restart works, 2 and 1 when it does not.
TEST_F(PackageDownloadTest, RangeFaultsRestartAtTheSameUrlThenMoveOn) {
  struct Case {
    const char* name;
    std::vector<PanelAnswer> primaryScript;
    std::string serverEtag;
    bool honourRange;
    int primaryRequests;
    int mirrorRequests;
  };
  PanelAnswer a416{416};
  a416.headers.emplace_back("Content-Range", "bytes */1");
  // The request asks for offset 5000, but this 206 says it starts at 0. Appending its ten bytes
  // would damage the part, so the client has to refuse it although the status is right.
  PanelAnswer badRange{206};
  badRange.headers.emplace_back("Content-Range", "bytes 0-9/10");
  badRange.body = "0123456789";
  // The scripted answers are used up before the route's handler is asked. One 416 is thus followed
  // by the real file, while two of them spoil both attempts at the primary, including the one that
  // sends no range.
  const Case cases[] = {
      {"If-Range mismatch", {}, "\"v2\"", true, 2, 0},
      {"416", {a416}, "\"v1\"", true, 2, 0},
      {"200 to a range", {}, "\"v1\"", false, 2, 0},
      {"bad Content-Range", {badRange}, "\"v1\"", true, 2, 0},
      {"two range failures", {a416, a416}, "\"v1\"", true, 2, 1},
  };
  for (const auto& c : cases) {
    // The case before left a verified package in the ready folder. With that in place the fetch
    // would end without a request.
    stdfs::remove_all(folder_);
    // New panels start with empty request lists, so the counts below belong to this case alone.
    // Their routes have to be set again, and Release() has to come later because it builds its
    // URLs from the panels' current origins.
    primary_ = std::make_unique<testsupport::FakePanel>(ca_);
    mirror_ = std::make_unique<testsupport::FakePanel>(ca_);
    ASSERT_TRUE(primary_->listen());
    ASSERT_TRUE(mirror_->listen());
    // Both routes hold a pointer to file_, so these two settings change what the primary and the
    // mirror answer.
    file_.etag = c.serverEtag;
    file_.honourRange = c.honourRange;
    Serve(*primary_, "/pkg/zup-2.58.zip", &file_);
    Serve(*mirror_, "/mirror/zup-2.58.zip", &file_);
    for (const auto& a : c.primaryScript) primary_->script("GET", "/pkg/zup-2.58.zip", a);
    const auto u = Release();
    // The part carries the ETag "v1" in each case, so the "v2" of the first row is the one that
    // does not match.
    PlantPart(u, file_.bytes.substr(0, 5000), "\"v1\"");
    const UpdateFlowState final = Fetch(u);
    ASSERT_EQ(final.kind, UpdateFlowKind::ready) << c.name << " " << reasonName(final.reason);
    EXPECT_EQ(ReadBytes(final.packagePath), file_.bytes) << c.name;
    const auto requests = primary_->requestsTo("/pkg/zup-2.58.zip");
    // This must stop the test on a wrong count, since requests[1] is read next.
    ASSERT_EQ(static_cast<int>(requests.size()), c.primaryRequests) << c.name;
    EXPECT_EQ(requests[0].header("Range"), "bytes=5000-") << c.name;
    EXPECT_FALSE(requests[1].header("Range")) << c.name;  // the second attempt starts at the first byte
    EXPECT_FALSE(requests[1].header("If-Range")) << c.name;
    EXPECT_EQ(mirror_->countTo("/mirror/zup-2.58.zip"), c.mirrorRequests) << c.name;
  }
}

TEST_F(PackageDownloadTest, StallFailsTheUrlAndTheNextOneResumes) {
  // A scripted answer bypasses ServedFile, so the ETag has to be given here. The client stores it
  // with the part and later sends it to the mirror as "If-Range".
  primary_->script("GET", "/pkg/zup-2.58.zip", testsupport::StallingAnswer(file_.bytes, 100 * 1024, {{"ETag", "\"v1\""}}));
  const auto u = Release();
  std::int64_t received = 0;
  auto fetch = StartTracking(u, &received);
  // Every byte sent has arrived, so no chunk can restart the stall guard later.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return received == 100 * 1024; }));
  const std::int64_t atStall = received;
  // One millisecond short of the 30 s limit the fetch must still wait; the next advance of 1 ms
  // reaches the limit exactly.
  clock_.advance(common::Milliseconds(29'999));
  EXPECT_FALSE(fetch->ready());
  EXPECT_EQ(mirror_->countTo("/mirror/zup-2.58.zip"), 0);
  clock_.advance(common::Milliseconds(1));
  ASSERT_TRUE(fetch->finish());
  const UpdateFlowState final = fetch->value();
  ASSERT_EQ(final.kind, UpdateFlowKind::ready) << reasonName(final.reason);
  EXPECT_EQ(ReadBytes(final.packagePath), file_.bytes);
  const auto resumed = mirror_->requestsTo("/mirror/zup-2.58.zip");
  ASSERT_EQ(resumed.size(), 1u);
  // The stall came after 100 * 1024 bytes, so the mirror is asked for "bytes=102400-" and the data
  // already received is not fetched twice.
  EXPECT_EQ(resumed[0].header("Range"), "bytes=" + std::to_string(atStall) + "-");
  EXPECT_EQ(resumed[0].header("If-Range"), "\"v1\"");
}

TEST_F(PackageDownloadTest, ProcessManagersAreOnePerFolderOverTheProcessDownloader) {
  auto a = DownloadManager::forDir(folder_ + "/process-a");
  EXPECT_EQ(DownloadManager::forDir(folder_ + "/process-a"), a);
  EXPECT_NE(DownloadManager::forDir(folder_ + "/process-b"), a);
  // Set after the manager was made, as start-up may do.
  int calls = 0;
  // The manager made above still calls this function, so it looks the process downloader up when
  // it fetches and not when it is made.
  DownloadManager::setProcessDownloader([&](DownloadRequest r) -> QCoro::Task<DownloadOutcome> {
    ++calls;
    co_return co_await downloader_->download(std::move(r));
  });
  auto u = Release();
  u.package.signature = "";  // verification fails, which is all this needs
  const UpdateFlowState final = zup::testing::RunTask(a->fetchPackage(nullptr, u), std::chrono::seconds(30));
  EXPECT_EQ(final.reason, UpdateFailReason::signatureInvalid);
  EXPECT_EQ(calls, 1);
  // The function is process-wide and refers to this test's counter and fixture. Left in place, it
  // would hold dangling references once the test ends.
  DownloadManager::setProcessDownloader(nullptr);
}

// Time is counted in two stages here: a 15 s limit until the request has gone out, then 30 s
// without data. The advance of 20 s lies between the two, so a fetch that still applied the first
// limit would already have failed.
TEST_F(PackageDownloadTest, ASilentServerIsAStallNotAConnectTimeout) {
  PanelAnswer held = PanelAnswer::json(200, "{}");
  held.hold = true;
  primary_->script("GET", "/pkg/zup-2.58.zip", held);
  auto u = Release();
  // With a mirror left, the stall would move the fetch on to it instead of ending it.
  u.package.mirrors.clear();
  std::int64_t received = 0;
  auto fetch = StartTracking(u, &received);
  ASSERT_TRUE(primary_->waitForRequests("/pkg/zup-2.58.zip", 1));
  // The server has the request before the client hears that it went out: wait until the
  // 15 s limit has given way to the 30 s one. From then on the head counts as data.
  ASSERT_TRUE(zup::testing::WaitUntil([&] {
    const auto due = clock_.pendingDueIn();
    return std::find(due.begin(), due.end(), common::Milliseconds(30'000)) != due.end();
  }));
  clock_.advance(common::Milliseconds(20'000));
  EXPECT_FALSE(fetch->ready());
  clock_.advance(common::Milliseconds(10'000));
  ASSERT_TRUE(fetch->finish());
  EXPECT_EQ(fetch->value().reason, UpdateFailReason::network);
  // For a network failure the state file holds the error's own text, while for a failed
  // verification it holds the reason's name.
  EXPECT_EQ(StateFile()["reason"], "download stalled");
}

TEST_F(PackageDownloadTest, CompletePartIsVerifiedWithoutARequest) {
  const auto u = Release();
  // The planted length equals the stated 204800 bytes and the identity file matches, which is
  // enough to go straight to verification. An ETag is not needed, as no range is sent.
  PlantPart(u, file_.bytes, std::nullopt);
  const UpdateFlowState final = Fetch(u);
  ASSERT_EQ(final.kind, UpdateFlowKind::ready);
  EXPECT_EQ(primary_->countTo("/pkg/zup-2.58.zip"), 0);
  EXPECT_EQ(mirror_->countTo("/mirror/zup-2.58.zip"), 0);
}

// A bad part may come from an earlier run, so a failed check after a resume leads to one full
// download. The damaged complete part has the right length and fails without a request; the
// damaged head is first extended from offset 7000 and fails once joined. Both end with a request
// that has no "Range".
TEST_F(PackageDownloadTest, ResumedPartThatFailsVerificationIsDownloadedOnceMore) {
  struct Case {
    const char* name;
    std::string part;
  };
  const Case cases[] = {
      {"complete but damaged", testsupport::RandomBytes(200 * 1024, 9)},
      {"damaged head", testsupport::RandomBytes(7000, 9)},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(folder_);
    primary_ = std::make_unique<testsupport::FakePanel>(ca_);
    ASSERT_TRUE(primary_->listen());
    Serve(*primary_, "/pkg/zup-2.58.zip", &file_);
    const auto u = Release();
    PlantPart(u, c.part, "\"v1\"");
    const UpdateFlowState final = Fetch(u);
    ASSERT_EQ(final.kind, UpdateFlowKind::ready) << c.name << " " << reasonName(final.reason);
    EXPECT_EQ(ReadBytes(final.packagePath), file_.bytes) << c.name;
    const auto requests = primary_->requestsTo("/pkg/zup-2.58.zip");
    ASSERT_FALSE(requests.empty()) << c.name;
    EXPECT_FALSE(requests.back().header("Range")) << c.name;
  }
}

TEST_F(PackageDownloadTest, FreshDownloadThatFailsVerificationIsNotRetried) {
  struct Case {
    const char* name;
    std::string sha256;
    std::string signature;
    std::string key;
    UpdateFailReason reason;
  };
  const std::string sig63 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+";
  const std::string otherKey = updater::testing::NewKey(dir_.path().toStdString(), "other").public_b64;
  // Each row changes one of digest, signature and key and leaves the other two valid, so the
  // expected reason can be traced to that one value.
  const Case cases[] = {
      {"digest differs", std::string(64, 'a'), signed_.signature, key_.public_b64, UpdateFailReason::hashMismatch},
      {"63-byte signature", signed_.sha256, sig63, key_.public_b64, UpdateFailReason::signatureInvalid},
      {"not Base64", signed_.sha256, "!!not*base64!!", key_.public_b64, UpdateFailReason::signatureInvalid},
      {"padding off", signed_.sha256, signed_.signature + "=", key_.public_b64, UpdateFailReason::signatureInvalid},
      {"empty signature", signed_.sha256, "", key_.public_b64, UpdateFailReason::signatureInvalid},
      {"another key", signed_.sha256, signed_.signature, otherKey, UpdateFailReason::signatureInvalid},
      {"no key built in", signed_.sha256, signed_.signature, "", UpdateFailReason::signatureInvalid},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(folder_);
    // The release key is fixed when a manager is made, so a case with another key needs its own
    // manager.
    manager_ = NewManager(c.key);
    auto u = Release();
    u.package.sha256 = c.sha256;
    u.package.signature = c.signature;
    // The panel lives through all the cases, so the requests of one case are counted as a
    // difference.
    const int before = primary_->countTo("/pkg/zup-2.58.zip");
    const UpdateFlowState final = Fetch(u);
    ASSERT_EQ(final.kind, UpdateFlowKind::failed) << c.name;
    EXPECT_EQ(final.reason, c.reason) << c.name;
    EXPECT_EQ(primary_->countTo("/pkg/zup-2.58.zip") - before, 1) << c.name;
    // Unlike a network failure, a failed verification removes the part, so a later fetch does not
    // build on bytes known to be wrong.
    EXPECT_FALSE(stdfs::exists(manager_->partPath(u))) << c.name;
    EXPECT_FALSE(stdfs::exists(manager_->readyPath(u))) << c.name;
    EXPECT_EQ(StateFile()["state"], "FAILED") << c.name;
    EXPECT_EQ(StateFile()["reason"], std::string(reasonName(c.reason))) << c.name;
  }
}

TEST_F(PackageDownloadTest, CancelKeepsThePart) {
  primary_->script("GET", "/pkg/zup-2.58.zip", testsupport::StallingAnswer(file_.bytes, 50 * 1024));
  const auto u = Release();
  std::int64_t received = 0;
  auto fetch = StartTracking(u, &received);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return received == 50 * 1024; }));
  EXPECT_TRUE(manager_->cancel());
  // The cancel takes effect within 200 ms of fake time, far below the 30 s of the stall limit, so
  // it is the cancel that ends the fetch.
  clock_.advance(common::Milliseconds(200));
  ASSERT_TRUE(fetch->finish());
  const UpdateFlowState final = fetch->value();
  ASSERT_EQ(final.kind, UpdateFlowKind::failed);
  EXPECT_EQ(final.reason, UpdateFailReason::cancelled);
  EXPECT_EQ(static_cast<std::int64_t>(ReadBytes(manager_->partPath(u)).size()), received);
  EXPECT_TRUE(stdfs::exists(manager_->identityPath(u)));
  // The caller gets a failed state with the reason cancelled, but the file on disk goes back to
  // IDLE, not to FAILED.
  EXPECT_EQ(StateFile()["state"], "IDLE");
  EXPECT_EQ(StateFile()["reason"], "cancelled");
  EXPECT_EQ(mirror_->countTo("/mirror/zup-2.58.zip"), 0);
  // The next fetch clears the flag and resumes the kept part.
  const UpdateFlowState again = Fetch(u);
  ASSERT_EQ(again.kind, UpdateFlowKind::ready) << reasonName(again.reason);
  // The list also holds the cancelled request, so the last entry is the resumed one:
  // "bytes=51200-" for the 50 * 1024 bytes kept.
  EXPECT_EQ(primary_->requestsTo("/pkg/zup-2.58.zip").back().header("Range"), "bytes=" + std::to_string(received) + "-");
}

TEST_F(PackageDownloadTest, SecondFetchJoinsTheRunningOne) {
  PanelAnswer held{200};
  held.body = file_.bytes;
  // Holding the answer back keeps the first fetch running until release(), which gives the second
  // one something to join.
  held.hold = true;
  primary_->script("GET", "/pkg/zup-2.58.zip", held);
  const auto u = Release();
  std::vector<UpdateFlowState> second;
  testsupport::Started<UpdateFlowState> a(manager_->fetchPackage(nullptr, u));
  ASSERT_TRUE(primary_->waitForRequests("/pkg/zup-2.58.zip", 1));
  auto other = u;
  other.build = 99;  // the joiner's release is not used
  testsupport::Started<UpdateFlowState> b(manager_->fetchPackage([&](const UpdateFlowState& s) { second.push_back(s); }, other));
  // A joiner's callback is called at once with the present state, which is still idle while the
  // answer is held.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].kind, UpdateFlowKind::idle);
  primary_->release();
  ASSERT_TRUE(a.finish());
  ASSERT_TRUE(b.finish());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(b.value().kind, UpdateFlowKind::ready);
  EXPECT_EQ(second.back().kind, UpdateFlowKind::ready);
  EXPECT_EQ(primary_->countTo("/pkg/zup-2.58.zip"), 1);
  EXPECT_FALSE(manager_->isFetching());
}

TEST_F(PackageDownloadTest, ReadyPackageReusedOnlyWhenItVerifies) {
  const auto u = Release();
  // With the right file already at the ready path, the fetch verifies it and makes no request. The
  // same fetch clears files of build 57 from both folders, but "58-keep.part" stays because it
  // carries the prefix of the build being fetched.
  WriteBytes(manager_->readyPath(u), file_.bytes);
  WriteBytes(folder_ + "/ready/57-old.zip", "old");
  WriteBytes(folder_ + "/download/57-old.zip.part", "old");
  WriteBytes(folder_ + "/download/58-keep.part", "keep");
  ASSERT_EQ(Fetch(u).kind, UpdateFlowKind::ready);
  EXPECT_EQ(primary_->countTo("/pkg/zup-2.58.zip"), 0);
  EXPECT_FALSE(stdfs::exists(folder_ + "/ready/57-old.zip"));
  EXPECT_FALSE(stdfs::exists(folder_ + "/download/57-old.zip.part"));
  EXPECT_TRUE(stdfs::exists(folder_ + "/download/58-keep.part"));
  // A ready file changed since is never reused: it is deleted and fetched again.
  WriteBytes(manager_->readyPath(u), file_.bytes.substr(0, 10) + "tampered");
  const UpdateFlowState final = Fetch(u);
  ASSERT_EQ(final.kind, UpdateFlowKind::ready);
  EXPECT_EQ(ReadBytes(final.packagePath), file_.bytes);
  EXPECT_EQ(primary_->countTo("/pkg/zup-2.58.zip"), 1);
}

TEST_F(PackageDownloadTest, StrangePartsAreDropped) {
  struct Case {
    const char* name;
    std::string part;
    std::string identity;
  };
  const std::string digest = signed_.sha256;
  // The first row has a valid identity and is one byte too long. The others hold 100 good bytes
  // that could be resumed, so the identity alone decides. The upper-case row shows that the digest
  // must match character for character; an empty identity means that no such file is written.
  const Case cases[] = {
      {"longer than the package", file_.bytes + "x", R"({"schema":1,"build":58,"sha256":")" + digest + R"("})"},
      {"another build", file_.bytes.substr(0, 100), R"({"schema":1,"build":57,"sha256":")" + digest + R"("})"},
      {"another digest", file_.bytes.substr(0, 100), R"({"schema":1,"build":58,"sha256":")" + std::string(64, 'b') + R"("})"},
      {"upper-case digest", file_.bytes.substr(0, 100), R"({"schema":1,"build":58,"sha256":")" + QString::fromStdString(digest).toUpper().toStdString() + R"("})"},
      {"schema 2", file_.bytes.substr(0, 100), R"({"schema":2,"build":58,"sha256":")" + digest + R"("})"},
      {"no identity", file_.bytes.substr(0, 100), ""},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(folder_);
    const auto u = Release();
    WriteBytes(manager_->partPath(u), c.part);
    if (!c.identity.empty()) WriteBytes(manager_->identityPath(u), c.identity);
    const int before = primary_->countTo("/pkg/zup-2.58.zip");
    ASSERT_EQ(Fetch(u).kind, UpdateFlowKind::ready) << c.name;
    const auto requests = primary_->requestsTo("/pkg/zup-2.58.zip");
    // One request without "Range" proves that the part was dropped before the download, not tried
    // and then given up.
    ASSERT_EQ(static_cast<int>(requests.size()) - before, 1) << c.name;
    EXPECT_FALSE(requests.back().header("Range")) << c.name;
  }
}

TEST_F(PackageDownloadTest, EveryUrlFailingKeepsThePart) {
  primary_->script("GET", "/pkg/zup-2.58.zip", PanelAnswer::json(500, "{}"));
  mirror_->script("GET", "/mirror/zup-2.58.zip", PanelAnswer::json(503, "{}"));
  const auto u = Release();
  PlantPart(u, file_.bytes.substr(0, 3000), std::nullopt);
  const UpdateFlowState final = Fetch(u);
  ASSERT_EQ(final.kind, UpdateFlowKind::failed);
  EXPECT_EQ(final.reason, UpdateFailReason::network);
  // The error answers have bodies of their own, and comparing the bytes shows that none of that
  // text was appended to the part.
  EXPECT_EQ(ReadBytes(manager_->partPath(u)), file_.bytes.substr(0, 3000));
  EXPECT_EQ(StateFile()["state"], "FAILED");
  EXPECT_FALSE(StateFile()["reason"].get<std::string>().empty());
  // The failure at the primary does not lose the offset: the mirror is asked to go on from byte
  // 3000 as well.
  EXPECT_EQ(mirror_->requestsTo("/mirror/zup-2.58.zip").at(0).header("Range"), "bytes=3000-");
}

}  // namespace
}  // namespace zup::appupdate
