#pragma once
// Shared by the resource routes' tests: nginx serving a folder over HTTP or HTTPS (a test
// CA), ss-server as a real proxy, a configuration applied to the tunnel's tables, requests
// through the route tree, and curl against a running server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/config/config.h"
#include "core/engine/hub/route/route.h"
#include "core/engine/hub/route/testutil_test.h"
#include "core/engine/tunnel/tunnel.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::hub::route::resources_testing {

namespace peers = zup::interop::dialer;

// nginx on a free loopback port serving www/ (and a 204 location), over TLS when a CA is
// given: the certificate names 127.0.0.1 and is signed by that CA.
class Site {
 public:
  explicit Site(const peers::TestCert* ca = nullptr) {
    if (why_ = peers::MissingPrograms({"nginx"}); !why_.empty()) return;
    port_ = peers::FreePort();
    const std::string d = dir_.path();
    std::filesystem::create_directories(d + "/www");
    std::string tls;
    if (ca) {
      peers::LeafSpec spec;
      spec.common_name = "127.0.0.1";
      spec.dns = {"127.0.0.1"};
      auto leaf = peers::MakeCert(spec, ca);
      dir_.Write("cert.pem", leaf.cert_pem + ca->cert_pem);
      dir_.Write("key.pem", leaf.key_pem);
      tls = " ssl;\n  ssl_certificate " + d + "/cert.pem;\n  ssl_certificate_key " + d + "/key.pem";
      scheme_ = "https";
    }
    dir_.Write("nginx.conf", "error_log " + d + "/error.log;\npid " + d +
                                 "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n access_log off;\n"
                                 " client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                                 "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d +
                                 "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n server {\n  listen 127.0.0.1:" +
                                 std::to_string(port_) + tls + ";\n  root " + d +
                                 "/www;\n  location = /204 { return 204; }\n }\n}\n");
    peer_ = peers::Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                               "127.0.0.1", port_, d + "/nginx.out", &why_);
  }
  bool Ok() const { return peer_ != nullptr; }
  const std::string& Why() const { return why_; }
  std::string Url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/www/" + name; }
  void Serve(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  void Remove(const std::string& name) const { std::filesystem::remove(Path(name)); }

 private:
  peers::TempDir dir_;
  uint16_t port_ = 0;
  std::string scheme_ = "http";
  std::unique_ptr<peers::Peer> peer_;
  std::string why_;
};

// ss-server with one password on a free port.
class SsServer {
 public:
  SsServer() {
    if (why_ = peers::MissingPrograms({"ss-server"}); !why_.empty()) return;
    port_ = peers::FreePort();
    peer_ = peers::Peer::Start({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port_), "-k", "pass-rest",
                                "-m", "aes-128-gcm"},
                               "127.0.0.1", port_, dir_.path() + "/ss.out", &why_);
  }
  bool Ok() const { return peer_ != nullptr; }
  const std::string& Why() const { return why_; }
  uint16_t port() const { return port_; }

 private:
  peers::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<peers::Peer> peer_;
  std::string why_;
};

// Parses the document and puts its proxies, providers and rules into the tunnel's tables.
inline std::shared_ptr<config::Config> Apply(const std::string& yaml) {
  std::shared_ptr<config::Config> out;
  bool done = RunFor(std::chrono::seconds(30), [&]() -> awaitable<void> {
    Result<config::Config> c = co_await config::Parse(yaml);
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    if (c) out = std::make_shared<config::Config>(std::move(*c));
  });
  EXPECT_TRUE(done);
  if (!out) return nullptr;
  tunnel::UpdateProxies(std::make_shared<tunnel::ProxyTable>(out->Proxies),
                        std::make_shared<adapter::provider::ProxyProviderMap>(out->Providers));
  tunnel::UpdateRules(std::make_shared<std::vector<constant::RulePtr>>(out->Rules), out->SubRules,
                      std::make_shared<adapter::provider::RuleProviderMap>(out->RuleProviders));
  return out;
}

// Empty tables, so no group outlives the test.
inline void ResetTables() {
  tunnel::UpdateProxies(std::make_shared<tunnel::ProxyTable>(), std::make_shared<adapter::provider::ProxyProviderMap>());
  tunnel::UpdateRules(std::make_shared<std::vector<constant::RulePtr>>(), nullptr,
                      std::make_shared<adapter::provider::RuleProviderMap>());
}

// The route tree without a secret.
inline const Handler& Tree() {
  static auto* h = new Handler(router(false, "", "", Cors{}));
  return *h;
}

struct Reply {
  int status = 0;
  std::string body;
};
// One request through the tree; downloads of tens of megabytes under the sanitizers on a
// loaded machine get a longer limit.
inline Reply Call(std::string method, std::string target, std::string body = {},
                  Duration limit = std::chrono::seconds(20)) {
  Request req = route_testing::MakeRequest(method, target, {}, std::move(body));
  route_testing::RecordingWriter w;
  bool done = RunFor(limit, [&]() -> awaitable<void> { co_await Tree()(req, w); });
  EXPECT_TRUE(done) << method << " " << target;
  std::string b = w.body;
  while (!b.empty() && b.back() == '\n') b.pop_back();
  return Reply{w.status, b};
}

inline std::string ErrorBody(const std::string& message) { return "{\"message\":\"" + message + "\"}"; }

}  // namespace engine::hub::route::resources_testing
