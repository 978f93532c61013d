#pragma once
// The HTTP/2 carrier (the stream as the body of one long PUT on a dedicated HTTP/2
// connection) and the HTTP/1.1 obfuscation carrier (a made-up request head before the first
// write, one response head skipped before the first read, raw bytes after).

#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/transport/http2/client.h"
#include "core/engine/transport/vmess/head.h"

namespace engine::transport::vmess {

struct H2Config {
  std::vector<std::string> Hosts;
  std::string Path;
};

struct HTTPConfig {
  std::string Method;
  std::string Host;
  std::vector<std::string> Path;
  HeaderMap Headers;
};

// Starts an HTTP/2 connection (prior knowledge) over conn; the request goes out at the first
// read or write. While it starts, the end of ctx closes conn.
awaitable<Result<ConnPtr>> StreamH2Conn(Context ctx, ConnPtr conn, H2Config cfg);

class h2Conn final : public common::buf::ExtendedConn, public std::enable_shared_from_this<h2Conn> {
 public:
  h2Conn(ConnPtr c, http2::ClientConnPtr cc, H2Config cfg) : c_(std::move(c)), cc_(std::move(cc)), cfg_(std::move(cfg)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return c_; }
  // The host the stream's request went to (empty until sent).
  const std::string& PickedHost() const { return host_; }

 private:
  awaitable<Result<void>> establishConn();
  ConnPtr c_;
  http2::ClientConnPtr cc_;
  H2Config cfg_;
  // A first read and a first write that race send one request: the second waits for the first.
  OnceGuard once_;
  Error est_err_;
  http2::StreamPtr st_;
  std::string host_;
};

class httpConn final : public common::buf::WrapperConn<> {
 public:
  httpConn(ConnPtr c, HTTPConfig cfg);
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  awaitable<Result<void>> ReadBuffer(common::buf::Buffer* b) override;
  awaitable<Result<void>> WriteBuffer(common::buf::Buffer b) override;
  bool ReaderReplaceable() const override { return reader_ && reader_->Buffered() == 0; }
  bool WriterReplaceable() const override { return whandshake_; }

 private:
  awaitable<Result<void>> SkipHead();
  HTTPConfig cfg_;
  std::unique_ptr<common::net::BufReader> reader_;
  bool whandshake_ = false;
};

ConnPtr StreamHTTPConn(ConnPtr conn, HTTPConfig cfg);

// The request head of httpConn's first write for a payload of n bytes, with the random picks
// drawn from pick(n) (uniform in [0, n)).
std::string HTTPObfsHead(const HTTPConfig& cfg, size_t n, const std::function<uint64_t(uint64_t)>& pick);

}  // namespace engine::transport::vmess
