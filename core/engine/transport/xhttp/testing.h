#pragma once
// An HTTP exchange without a server, for driving the handler from tests and fuzz targets: a
// request body fed piece by piece and a response writer that records what it was given.

#include <deque>
#include <string>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/httpserver/httpserver.h"

namespace engine::transport::xhttp::testing {

namespace httpserver = component::httpserver;

// An incoming request as the server hands it over: the target split into path and query,
// the path unescaped, the host from the "Host" field.
inline httpserver::Request NewRequest(std::string method, std::string target, httpserver::HeaderList header = {}) {
  httpserver::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  size_t q = r.target.find('?');
  r.raw_path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  r.path = httpserver::PathUnescape(r.raw_path).value_or("");
  r.header = std::move(header);
  r.host = httpserver::HeaderValue(r.header, "Host");
  return r;
}

class FakeBody final : public httpserver::Body {
 public:
  void Feed(std::string s) {
    pieces_.push_back(std::move(s));
    wq_.NotifyAll();
  }
  void End() {
    ended_ = true;
    wq_.NotifyAll();
  }
  // A broken connection: the waiting and later reads fail.
  void Fail() {
    failed_ = true;
    wq_.NotifyAll();
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (;;) {
      if (closed_) co_return ErrClosedPipe;
      if (!pieces_.empty()) {
        std::string& p = pieces_.front();
        size_t n = std::min(b.size(), p.size());
        std::copy_n(p.data(), n, b.data());
        p.erase(0, n);
        if (p.empty()) pieces_.pop_front();
        co_return n;
      }
      if (failed_) co_return ErrUnexpectedEOF;
      if (ended_) co_return ErrEOF;
      (void)co_await wq_.Wait();
    }
  }
  void Close() override {
    closed_ = true;
    wq_.NotifyAll();
  }
  bool closed() const { return closed_; }

 private:
  std::deque<std::string> pieces_;
  bool ended_ = false, failed_ = false, closed_ = false;
  WaitQueue wq_;
};

class FakeWriter final : public httpserver::ResponseWriter {
 public:
  httpserver::HeaderList& Header() override { return header; }
  void WriteHeader(int s) override {
    if (!status_set && !head_sent) {
      status = s;
      status_set = true;
    }
  }
  void Write(std::string_view d) override { held += d; }
  awaitable<Result<void>> Flush() override {
    if (fail_flush) co_return ErrClosedPipe;
    head_sent = true;
    flushes++;
    body += held;
    held.clear();
    changed.NotifyAll();
    co_return Ok();
  }
  Result<ConnPtr> Hijack() override { return NewError("no"); }
  // What the server sends once the handler returns.
  void Finish() {
    body += held;
    held.clear();
  }
  std::string Get(std::string_view name) const { return httpserver::HeaderValue(header, name); }

  httpserver::HeaderList header;
  int status = 200;
  bool status_set = false;
  bool head_sent = false;
  bool fail_flush = false;
  int flushes = 0;
  std::string held, body;
  WaitQueue changed;
};

}  // namespace engine::transport::xhttp::testing
