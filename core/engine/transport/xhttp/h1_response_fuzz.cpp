// Responses read by the HTTP/1.1 round tripper: the server's bytes come from the input, cut
// into reads at the input's own 0xff bytes; the head and the body (by length, in chunks, or
// to the close) are read to their end. The round tripper must fail or succeed without fault.

#include <cstdint>
#include <deque>
#include <string>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/xhttp/server.h"
#include "core/engine/transport/xhttp/transport.h"

using namespace engine;
using namespace engine::transport::xhttp;

namespace {

class ScriptConn final : public ::engine::Conn {
 public:
  explicit ScriptConn(std::deque<std::string> reads) : reads_(std::move(reads)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (closed_ || reads_.empty()) co_return ErrEOF;
    std::string& r = reads_.front();
    size_t n = std::min(b.size(), r.size());
    std::copy_n(r.data(), n, b.data());
    r.erase(0, n);
    if (r.empty()) reads_.pop_front();
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed_) co_return ErrNetClosing;
    co_return b.size();
  }
  Result<void> Close() override {
    closed_ = true;
    return Ok();
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  std::deque<std::string> reads_;
  bool closed_ = false;
};

awaitable<void> RunOne(std::deque<std::string> reads) {
  auto conn = std::make_shared<ScriptConn>(std::move(reads));
  bool used = false;
  DialRawFunc dial = [conn, used](Context) mutable -> awaitable<Result<ConnPtr>> {
    if (used) co_return ErrNetClosing;
    used = true;
    co_return ConnPtr(conn);
  };
  auto rt = NewH1Transport(dial, nullptr);
  for (int i = 0; i < 2; i++) {  // a kept-alive connection serves the second request
    auto req = std::make_shared<OutgoingRequest>();
    req->method = "GET";
    req->url = URL::Make("h", "/p");
    Result<Response> r = co_await rt->RoundTrip(Context(), req, nullptr);
    if (!r) break;
    std::vector<uint8_t> buf(512);
    for (int n = 0; n < 100000; n++) {
      Result<size_t> got = co_await r->body->Read(buf);
      if (!got) break;
    }
    (void)r->body->Close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::deque<std::string> reads(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0xff) {
      reads.emplace_back();
    } else {
      reads.back().push_back(static_cast<char>(data[i]));
    }
  }
  RunUntilComplete([reads]() { return RunOne(reads); });
  return 0;
}
