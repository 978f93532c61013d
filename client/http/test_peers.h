// Real peers for the HTTP tests: nginx serving HTTPS under two test CAs and plain HTTP
// on three loopback addresses, and tinyproxy standing in for the engine's mixed port.
// Each runs in a temporary folder of its own on free ports and ends with its object.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QCoreApplication>
#include <gtest/gtest.h>
#include <QProcess>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "tests/interop/dialer/peer.h"

namespace zup::http::testpeers {

// A port that was free on 127.0.0.1 a moment ago, below the range bind(0) hands out, so that
// a fake panel of a parallel test cannot take it before the peer binds it.
inline int FreePort() { return zup::interop::dialer::FreePort("127.0.0.1"); }

inline bool Accepts(const QString& host, int port) {
  QTcpSocket socket;
  socket.connectToHost(host, static_cast<quint16>(port));
  return socket.waitForConnected(200);
}

inline std::string ReadFile(const QString& path) {
  std::ifstream in(path.toStdString());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const QString& path, const std::string& text) { std::ofstream(path.toStdString()) << text; }

// Runs a program and waits for it; false (with its output in *why) when it fails.
inline bool Run(const QString& program, const QStringList& args, std::string* why) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    *why = program.toStdString() + " failed: " + p.readAll().toStdString();
    return false;
  }
  return true;
}

// A program in the background, stopped with its object; ready once host:port accepts.
class Daemon {
 public:
  bool Start(const QString& program, const QStringList& args, const QString& host, int port, std::string* why) {
    const QString path = QStandardPaths::findExecutable(program, {"/usr/sbin", "/usr/bin", "/sbin", "/bin"});
    if (path.isEmpty()) {
      *why = program.toStdString() + " is not installed (scripts/install-deps)";
      return false;
    }
    Stop();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->start(path, args);
    QDeadlineTimer deadline(std::chrono::seconds(20));
    while (!deadline.hasExpired()) {
      if (process_->state() == QProcess::NotRunning) break;
      // Our program's socket, not another test's server on a port taken meanwhile (looked for
      // before any connect, which would fill that server's backlog).
      if (zup::interop::dialer::ListensIn(pid(), static_cast<uint16_t>(port)) && Accepts(host, port)) {
        return true;
      }
      process_->waitForReadyRead(50);
    }
    *why = program.toStdString() + " did not start: " + process_->readAll().toStdString();
    return false;
  }
  ~Daemon() { Stop(); }
  pid_t pid() const { return process_ ? static_cast<pid_t>(process_->processId()) : 0; }
  void Stop() {
    if (process_ && process_->state() != QProcess::NotRunning) {
      process_->terminate();
      if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(5000);
      }
    }
  }

 private:
  std::unique_ptr<QProcess> process_;
};

// Two test CAs, each with a server certificate for localhost and 127.0.0.1 to .3.
class TestPki {
 public:
  bool Make(const QString& dir, std::string* why) {
    dir_ = dir;
    WriteFile(dir + "/leaf.ext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3\n"
              "basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n");
    for (const QString& name : {QString("a"), QString("b")}) {
      const QString ca = dir + "/ca-" + name;
      const QString leaf = dir + "/leaf-" + name;
      if (!Run("openssl",
               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                ca + ".key", "-out", ca + ".pem", "-days", "3", "-subj", "/CN=Zup Test CA " + name, "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
               why) ||
          !Run("openssl",
               {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", leaf + ".key",
                "-out", leaf + ".csr", "-subj", "/CN=localhost"},
               why) ||
          !Run("openssl",
               {"x509", "-req", "-in", leaf + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
                "-out", leaf + ".pem", "-days", "3", "-extfile", dir + "/leaf.ext"},
               why)) {
        return false;
      }
    }
    return true;
  }
  QString CaPath(const QString& name) const { return dir_ + "/ca-" + name + ".pem"; }
  QString LeafCert(const QString& name) const { return dir_ + "/leaf-" + name + ".pem"; }
  QString LeafKey(const QString& name) const { return dir_ + "/leaf-" + name + ".key"; }

 private:
  QString dir_;
};

// nginx: HTTPS on 127.0.0.1 under CA "a" (httpsPortA) and under CA "b" (httpsPortB), plain
// HTTP on 127.0.0.1, .2 and .3 (httpPort). Every server answers /ip/<form> with a JSON
// object, /via with the Via header it received, and /files/<name> from files/.
class Nginx {
 public:
  bool Start(const TestPki& pki, const QString& dir, std::string* why) {
    dir_ = dir;
    httpPort = FreePort();
    httpsPortA = FreePort();
    httpsPortB = FreePort();
    QDir().mkpath(dir + "/files");
    const std::string d = dir.toStdString();
    std::string common =
        "  location = /via { default_type text/plain; return 200 \"via=[$http_via]\"; }\n"
        "  location = /ip/country_code { default_type application/json; return 200 "
        "'{\"ip\":\"203.0.113.1\",\"country_code\":\"FR\"}'; }\n"
        "  location = /ip/cc { default_type application/json; return 200 '{\"ip\":\"203.0.113.2\",\"cc\":\"DE\"}'; }\n"
        "  location = /ip/query { default_type application/json; return 200 "
        "'{\"query\":\"203.0.113.3\",\"countryCode\":\"JP\"}'; }\n"
        "  location = /ip/country { default_type application/json; return 200 '{\"ip\":\"203.0.113.4\",\"country\":\"NL\"}'; }\n"
        "  location = /ip/numeric { default_type application/json; return 200 '{\"ip\":5,\"country\":\"NL\"}'; }\n"
        "  location = /ip/notjson { default_type text/plain; return 200 'hello'; }\n"
        "  location = /ip/missing { return 404; }\n"
        "  location = /ua { default_type text/plain; return 200 \"$http_user_agent\"; }\n"
        "  location = /status/500 { return 500; }\n"
        "  location = /redirect/file { return 302 file:///etc/passwd; }\n"
        "  location /files/ { alias " + d + "/files/; }\n";
    auto tls = [&](int port, const QString& name) {
      return " server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl;\n  ssl_certificate " +
             pki.LeafCert(name).toStdString() + ";\n  ssl_certificate_key " + pki.LeafKey(name).toStdString() + ";\n" +
             common + " }\n";
    };
    std::string plain = " server {\n";
    for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
      plain += "  listen " + std::string(host) + ":" + std::to_string(httpPort) + ";\n";
    }
    plain += common + " }\n";
    std::string conf = "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                       "http {\n access_log " + d + "/access.log;\n client_body_temp_path " + d +
                       "/body;\n proxy_temp_path " + d + "/proxy;\n fastcgi_temp_path " + d +
                       "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n" + tls(httpsPortA, "a") +
                       tls(httpsPortB, "b") + plain + "}\n";
    WriteFile(dir + "/nginx.conf", conf);
    if (!daemon_.Start("nginx", {"-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off; master_process off;"},
                       "127.0.0.1", httpPort, why)) {
      return false;
    }
    // nginx binds its ports one by one: the others must be its own too.
    for (int port : {httpsPortA, httpsPortB}) {
      if (!zup::interop::dialer::ListensIn(daemon_.pid(), static_cast<uint16_t>(port))) {
        *why = "nginx does not listen on port " + std::to_string(port);
        return false;
      }
    }
    return true;
  }
  void Serve(const std::string& name, const std::string& content) const {
    WriteFile(dir_ + "/files/" + QString::fromStdString(name), content);
  }

  int httpPort = 0;
  int httpsPortA = 0;
  int httpsPortB = 0;

 private:
  QString dir_;
  Daemon daemon_;
};

// tinyproxy on 127.0.0.1; Log() is what it proxied ("GET http://..." and "CONNECT host:port").
class TinyProxy {
 public:
  bool Start(const QString& dir, std::string* why) {
    log_ = dir + "/tinyproxy.log";
    port = FreePort();
    WriteFile(dir + "/tinyproxy.conf", "Port " + std::to_string(port) +
                                           "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" + log_.toStdString() +
                                           "\"\nLogLevel Info\nMaxClients 50\nAllow 127.0.0.1\n");
    return daemon_.Start("tinyproxy", {"-d", "-c", dir + "/tinyproxy.conf"}, "127.0.0.1", port, why);
  }
  // The request lines it received, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(log_));
    for (std::string line; std::getline(in, line);) {
      const std::string marker = "]: Request (file descriptor ";
      auto at = line.find(marker);
      if (at == std::string::npos) continue;
      auto colon = line.find("): ", at);
      if (colon != std::string::npos) out.push_back(line.substr(colon + 3));
    }
    return out;
  }

  int port = 0;

 private:
  QString log_;
  Daemon daemon_;
};

// The peers of one test suite.
struct PeerSet {
  QTemporaryDir dir;
  TestPki pki;
  Nginx nginx;
  TinyProxy proxy;
  std::string why;
  bool ok = false;
  PeerSet() {
    if (!pki.Make(dir.path(), &why)) return;
    // A port picked free can be taken before the peer binds it: try again on new ports.
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
      ok = nginx.Start(pki, dir.path(), &why) && proxy.Start(dir.path(), &why);
    }
  }
};

class PeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new PeerSet(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    // The peers come from scripts/deps/globalstate.list; without them the test fails.
    ASSERT_TRUE(peers_->ok) << peers_->why;
  }
  static inline PeerSet* peers_ = nullptr;
};

struct Fetched {
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  int status = 0;
  std::string body;
  std::string errorText;
};

// A GET through the client, waited for on the event loop.
inline Fetched Get(QNetworkAccessManager& client, const QString& url,
                   const std::optional<QSslConfiguration>& ssl = std::nullopt) {
  QNetworkRequest request{QUrl(url)};
  if (ssl) request.setSslConfiguration(*ssl);
  QNetworkReply* reply = client.get(request);
  QDeadlineTimer deadline(std::chrono::seconds(20));
  while (!reply->isFinished() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  Fetched out;
  if (!reply->isFinished()) {
    reply->abort();
    out.errorText = "no answer in 20 s";
  }
  out.error = reply->error();
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  out.body = reply->readAll().toStdString();
  if (out.errorText.empty()) out.errorText = reply->errorString().toStdString();
  reply->deleteLater();
  return out;
}

}  // namespace zup::http::testpeers
