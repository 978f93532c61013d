#pragma once
// nginx serving a folder of files (with entity tags, as nginx sends them for static files)
// on a free loopback port, logging the status of every request, for the provider tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::adapter::provider::testing {

class FileServer {
 public:
  // extra: more server-block lines (locations with their own headers or answers).
  explicit FileServer(const std::string& extra = "") {
    using namespace zup::interop::dialer;
    if (why_ = MissingPrograms({"nginx"}); !why_.empty()) return;
    port_ = FreePort();
    const std::string d = dir_.path();
    std::filesystem::create_directories(d + "/www");
    std::string conf = "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                       "http {\n log_format st '$status $request_uri [$http_if_none_match]';\n access_log " + d +
                       "/access.log st;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                       "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " +
                       d + "/scgi;\n server {\n  listen 127.0.0.1:" + std::to_string(port_) + ";\n  root " + d +
                       "/www;\n  etag on;\n  location = /missing { return 404; }\n" + extra + "\n }\n}\n";
    dir_.Write("nginx.conf", conf);
    peer_ = Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                        "127.0.0.1", port_, d + "/nginx.out", &why_);
  }
  bool Ok() const { return peer_ != nullptr; }
  const std::string& Why() const { return why_; }
  std::string Url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  // Replaces a served file; the new modification time gives a new entity tag.
  void Serve(const std::string& name, const std::string& content) const { dir_.Write("www/" + name, content); }
  // One line per request: "status uri [If-None-Match]".
  std::vector<std::string> Log() const {
    std::ifstream in(dir_.path() + "/access.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Log() once it has n lines (or after 20 s): nginx writes a line after the answer went out.
  std::vector<std::string> LogOf(size_t n) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto lines = Log();
    while (lines.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a plain file: no event to wait on
      lines = Log();
    }
    return lines;
  }

 private:
  zup::interop::dialer::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<zup::interop::dialer::Peer> peer_;
  std::string why_;
};

}  // namespace engine::adapter::provider::testing
