// The package download against a real web server: nginx-light serves the package over
// HTTPS under the test CA, with its own ETag, "Range" and "If-Range" handling and 416.
#include <filesystem>
#include <sstream>
#include <string>

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include "client/http/test_peers.h"
#include "client/updater/download_test_support.h"

namespace zup::appupdate {
namespace {

namespace peers = zup::http::testpeers;
namespace stdfs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

class NginxDownloadTest : public testsupport::DownloadFixture {
 protected:
  void SetUp() override {
    DownloadFixture::SetUp();
    www_ = dir_.path().toStdString() + "/www";
    WriteBytes(www_ + "/dl/zup-2.58.zip", file_.bytes);
    const QString d = dir_.path();
    peers::WriteFile(d + "/leaf.pem", ca_->leafPem());
    peers::WriteFile(d + "/leaf.key", ca_->leafKeyPem());
    std::string why;
    bool up = false;
    // A port picked free can be taken before nginx binds it: try again on a new one.
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      port_ = peers::FreePort();
      const std::string p = d.toStdString();
      peers::WriteFile(d + "/nginx.conf",
                       "error_log " + p + "/error.log;\npid " + p + "/nginx.pid;\nevents { worker_connections 16; }\n" +
                           "http {\n access_log " + p + "/access.log;\n client_body_temp_path " + p +
                           "/body;\n proxy_temp_path " + p + "/proxy;\n fastcgi_temp_path " + p + "/fcgi;\n uwsgi_temp_path " +
                           p + "/uwsgi;\n scgi_temp_path " + p + "/scgi;\n types { application/zip zip; }\n" +
                           " server {\n  listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n  ssl_certificate " + p +
                           "/leaf.pem;\n  ssl_certificate_key " + p + "/leaf.key;\n  root " + www_ + ";\n }\n}\n");
      up = nginx_.Start("nginx", {"-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                        "127.0.0.1", port_, &why);
    }
    // nginx-light comes from scripts/deps/panel.list; without it the test fails.
    ASSERT_TRUE(up) << why;
  }

  AppUpdateInfo NginxRelease() const {
    AppUpdateInfo u = Release();
    u.package.url = "https://127.0.0.1:" + std::to_string(port_) + "/dl/zup-2.58.zip";
    u.package.mirrors.clear();
    return u;
  }

  // The access log's lines for the package: "<status> <range>|<if-range>".
  std::vector<std::string> Served() {
    std::vector<std::string> out;
    std::istringstream in(peers::ReadFile(dir_.path() + "/access.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.find("GET /dl/zup-2.58.zip") == std::string::npos) continue;
      const auto q = line.find("\" ");
      out.push_back(line.substr(q + 2, 3));
    }
    return out;
  }

  // The ETag nginx gives the served file now.
  std::string CurrentEtag() {
    std::string tag;
    const auto u = NginxRelease();
    DownloadRequest probe;
    QFile sink(QString::fromStdString(dir_.path().toStdString() + "/probe.bin"));
    EXPECT_TRUE(sink.open(QIODevice::WriteOnly));
    probe.url = u.package.url;
    probe.sink = &sink;
    auto outcome = zup::testing::RunTask(downloader_->download(std::move(probe)));
    return outcome.etag.value_or("");
  }

  std::string www_;
  int port_ = 0;
  peers::Daemon nginx_;
};

// A server that sends more than the release states (a swapped or endless file) is cut off
// at the stated size: the part never grows past it.
TEST_F(NginxDownloadTest, NoMoreThanTheStatedSizeIsWritten) {
  const auto u = NginxRelease();
  struct Case {
    std::int64_t stated, resumeFrom;
    bool fails;
  };
  const std::int64_t whole = static_cast<std::int64_t>(file_.bytes.size());
  const Case cases[] = {
      {whole, 0, false},
      {0, 0, false},  // unknown: no ceiling
      {whole - 1, 0, true},
      {10 * 1024, 0, true},
      {whole - 1, 64 * 1024, true},  // the part counts
  };
  for (const auto& c : cases) {
    const std::string path = dir_.path().toStdString() + "/capped.bin";
    WriteBytes(path, file_.bytes.substr(0, static_cast<size_t>(c.resumeFrom)));
    QFile sink(QString::fromStdString(path));
    ASSERT_TRUE(sink.open(QIODevice::WriteOnly | QIODevice::Append));
    DownloadRequest request;
    request.url = u.package.url;
    request.sink = &sink;
    request.resumeFrom = c.resumeFrom;
    request.expectedSize = c.stated;
    std::string failure;
    try {
      zup::testing::RunTask(downloader_->download(std::move(request)));
    } catch (const DownloadError& e) {
      failure = e.what();
    }
    sink.close();
    const auto written = static_cast<std::int64_t>(stdfs::file_size(path));
    if (c.fails) {
      EXPECT_EQ(failure, "the package is larger than its stated size of " + std::to_string(c.stated) + " bytes")
          << c.stated;
      EXPECT_LE(written, c.stated) << c.stated;
    } else {
      EXPECT_EQ(failure, "") << c.stated;
      EXPECT_EQ(written, whole) << c.stated;
    }
  }
}

TEST_F(NginxDownloadTest, ResumeWithBothHeadersGetsThePartialContent) {
  const std::string etag = CurrentEtag();
  ASSERT_FALSE(etag.empty());
  const auto u = NginxRelease();
  PlantPart(u, file_.bytes.substr(0, 64 * 1024), etag);
  const UpdateFlowState final = Fetch(u);
  ASSERT_EQ(final.kind, UpdateFlowKind::ready) << reasonName(final.reason);
  EXPECT_EQ(ReadBytes(final.packagePath), file_.bytes);
  EXPECT_EQ(Served(), (std::vector<std::string>{"200", "206"}));
}

TEST_F(NginxDownloadTest, AChangedFileAnswersTheWholeFileAndTheClientStartsOver) {
  const std::string etag = CurrentEtag();
  const auto u = NginxRelease();
  PlantPart(u, file_.bytes.substr(0, 64 * 1024), etag);
  // The same bytes written again get a new modification time, so a new ETag.
  stdfs::last_write_time(www_ + "/dl/zup-2.58.zip", stdfs::last_write_time(www_ + "/dl/zup-2.58.zip") - std::chrono::hours(1));
  const UpdateFlowState final = Fetch(u);
  ASSERT_EQ(final.kind, UpdateFlowKind::ready) << reasonName(final.reason);
  EXPECT_EQ(ReadBytes(final.packagePath), file_.bytes);
  EXPECT_EQ(Served(), (std::vector<std::string>{"200", "200", "200"}));
}

TEST_F(NginxDownloadTest, A416PastTheEndStartsOver) {
  auto u = NginxRelease();
  u.package.size = 0;  // unknown: the client cannot tell the part is complete
  PlantPart(u, file_.bytes + "extra", std::nullopt);
  const UpdateFlowState final = Fetch(u);
  ASSERT_EQ(final.kind, UpdateFlowKind::ready) << reasonName(final.reason);
  EXPECT_EQ(ReadBytes(final.packagePath), file_.bytes);
  EXPECT_EQ(Served(), (std::vector<std::string>{"416", "200"}));
}

}  // namespace
}  // namespace zup::appupdate
