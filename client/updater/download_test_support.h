// Test support of the download tests: a signed package made with the updater's test key,
// a file route on the fake panel that honours "Range" and "If-Range" as a web server does,
// and the manager over the real downloader on the fake clock.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/http/http_overrides.h"
#include "client/storage/atomic_file.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_panel.h"
#include "client/updater/appupdate_test_support.h"
#include "client/updater/download_manager.h"
#include "client/updater/package_downloader.h"
#include "updater/src/lib/test_support.h"

namespace zup::appupdate::testsupport {

using zup::testing::FakePanel;
using zup::testing::PanelAnswer;
using zup::testing::PanelRequest;

// The C++ standard fixes the output of mt19937 for a given seed, so the same seed gives the same
// bytes on every run and platform. Different seeds give the tests content of equal length that
// fails the digest.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Missing parent folders are made first. The stream is a temporary that closes at the end of the
// statement, so the file is complete on return.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A missing file reads as an empty string, so a caller that must tell missing from empty has to
// test for existence itself.
inline std::string ReadBytes(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "";
  return storage::readWholeFile(path);
}

// A 200 answer that sends its head and the first `bodyBytes` of the body, then nothing (the
// head is counted as the fake panel writes it).
inline PanelAnswer StallingAnswer(const std::string& body, std::size_t bodyBytes, zup::testing::PanelHeaders headers = {}) {
  // The stated length covers the whole body, so the client goes on waiting for the rest.
  // stallAfter counts from the first byte of the head, which is why the head is rebuilt here. For
  // 204800 bytes and no extra headers it is 62 bytes long, so a stall after 51200 body bytes is
  // set at 51262.
  PanelAnswer a{200};
  a.headers = std::move(headers);
  a.body = body;
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  a.stallAfter = head.size() + bodyBytes;
  return a;
}

// A static file as a web server serves it.
struct ServedFile {
  std::string bytes;
  std::string etag = "\"v1\"";
  bool honourRange = true;

  PanelAnswer answer(const PanelRequest& r) const {
    PanelAnswer a;
    a.headers.emplace_back("ETag", etag);
    a.headers.emplace_back("Content-Type", "application/zip");
    auto range = r.header("Range");
    auto ifRange = r.header("If-Range");
    // A missing "If-Range" counts as a match. One with another ETag gets the whole file with 200,
    // which tells the client that its part belongs to different content.
    const bool useRange = honourRange && range && range->rfind("bytes=", 0) == 0 && (!ifRange || *ifRange == etag);
    if (!useRange) {
      a.status = 200;
      a.body = bytes;
      return a;
    }
    // Six characters are skipped for "bytes=" and the number ends at the dash: "bytes=1000-" gives
    // 1000. An end after the dash is not read, so callers should send open-ended ranges.
    const std::size_t from = std::stoull(range->substr(6));
    // An offset equal to the length already has no byte to send. The test also catches an empty
    // file, for which size() - 1 below would wrap round.
    if (from >= bytes.size()) {
      a.status = 416;
      a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes.size()));
      return a;
    }
    a.status = 206;
    // The last position is inclusive: offset 1000 of 204800 bytes gives "bytes 1000-204799/204800"
    // and a body of 203800 bytes.
    a.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(bytes.size() - 1) +
                                                "/" + std::to_string(bytes.size()));
    a.body = bytes.substr(from);
    return a;
  }
};

// Holds one signed package served by two panels, with a real downloader and manager in front of
// them. Tests change file_ or script a panel, call Release() for the matching record, and then
// Fetch() it.
class DownloadFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = ProgramTestCa();
  }

  void SetUp() override {
    key_ = updater::testing::BuildTreeKey();
    // Without the key nothing can be signed, so set-up stops here with a clear message.
    ASSERT_EQ(key_.public_b64.size(), 44u) << "the build tree's updater test key is missing";
    overrides_.emplace(http::HttpOverrides::create({ca_->caPath()}));
    primary_ = std::make_unique<FakePanel>(ca_);
    mirror_ = std::make_unique<FakePanel>(ca_);
    ASSERT_TRUE(primary_->listen());
    ASSERT_TRUE(mirror_->listen());
    folder_ = dir_.path().toStdString() + "/updates";
    file_.bytes = RandomBytes(200 * 1024, 5);
    const std::string pkg = dir_.path().toStdString() + "/signed.zip";
    WriteBytes(pkg, file_.bytes);
    signed_ = updater::testing::Sign(pkg, key_);
    Serve(*primary_, "/pkg/zup-2.58.zip", &file_);
    Serve(*mirror_, "/mirror/zup-2.58.zip", &file_);
    PackageDownloaderOptions d;
    // The downloader keeps pointers to the overrides and the clock. Both are declared before it
    // and so are destroyed after it.
    d.overrides = &*overrides_;
    d.clock = &clock_;
    d.userAgent = [] { return std::string("Zup/v2.57+57 Platform/windows"); };
    downloader_ = std::make_unique<PackageDownloader>(std::move(d));
    manager_ = NewManager(key_.public_b64);
  }

  // Managers made here share one folder, so a new one finds the files an earlier one left. The
  // free disk space is reported as unknown, which keeps the real disk of the machine out of the
  // results.
  std::shared_ptr<DownloadManager> NewManager(const std::string& key) {
    DownloadManagerOptions o;
    o.folder = folder_;
    o.download = downloader_->function();
    o.releaseKey = key;
    o.clock = &clock_;
    o.freeDiskSpace = [](const std::string&) { return std::nullopt; };
    return std::make_shared<DownloadManager>(std::move(o));
  }

  // The route stores the pointer, not a copy: the file must outlive the panel, and a change to it
  // shows in the next answer.
  static void Serve(FakePanel& panel, const std::string& path, const ServedFile* file) {
    panel.setHandler("GET", path, [file](const PanelRequest& r) { return file->answer(r); });
  }

  AppUpdateInfo Release() const {
    AppUpdateInfo u;
    u.releaseId = 9;
    u.version = "2.58";
    u.build = 58;
    u.package.url = primary_->origin() + "/pkg/zup-2.58.zip";
    u.package.mirrors = {mirror_->origin() + "/mirror/zup-2.58.zip"};
    u.package.size = static_cast<std::int64_t>(file_.bytes.size());
    u.package.sha256 = signed_.sha256;
    u.package.signature = signed_.signature;
    return u;
  }

  // A part file from an earlier run, with its identity file.
  void PlantPart(const AppUpdateInfo& u, const std::string& bytes, std::optional<std::string> etag) {
    WriteBytes(manager_->partPath(u), bytes);
    Json m = Json::object();
    m["schema"] = 1;
    m["build"] = u.build;
    m["sha256"] = u.package.sha256;
    // Without an ETag the key is left out altogether, so the part looks like one from a server
    // that sent none.
    if (etag) m["etag"] = *etag;
    WriteBytes(manager_->identityPath(u), m.dump());
  }

  // Runs a fetch, recording every state.
  UpdateFlowState Fetch(const AppUpdateInfo& u) {
    states_.clear();
    return zup::testing::RunTask(
        manager_->fetchPackage([this](const UpdateFlowState& s) { states_.push_back(s); }, u),
        std::chrono::seconds(30));
  }

  Json StateFile() { return Json::parse(ReadBytes(manager_->statePath())); }

  static inline std::shared_ptr<zup::testing::TestCa> ca_;
  // Members are destroyed from the last to the first, so the manager and the downloader go before
  // the panels, the clock and the file they use, and this folder is removed near the end. Keep
  // that order when adding members.
  QTemporaryDir dir_;
  std::string folder_;
  updater::testing::Key key_;
  updater::testing::Signed signed_;
  ServedFile file_;
  std::optional<http::HttpOverrides> overrides_;
  zup::testing::FakeClock clock_;
  std::unique_ptr<FakePanel> primary_;
  std::unique_ptr<FakePanel> mirror_;
  std::unique_ptr<PackageDownloader> downloader_;
  std::shared_ptr<DownloadManager> manager_;
  std::vector<UpdateFlowState> states_;
};

}  // namespace zup::appupdate::testsupport
