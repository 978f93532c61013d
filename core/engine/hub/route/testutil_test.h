#pragma once
// Shared by the control API's tests: a response writer that records, requests built in a
// line, a raw HTTP client over loopback, and reading WebSocket frames.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/hub/route/route.h"
#include "tests/interop/dialer/pki.h"

namespace engine::hub::route::route_testing {

class RecordingWriter final : public ResponseWriter {
 public:
  HeaderList& Header() override { return header; }
  void WriteHeader(int s) override {
    if (!status_set) status = s;
    status_set = true;
  }
  void Write(std::string_view d) override { body.append(d); }
  awaitable<Result<void>> Flush() override {
    flushes++;
    co_return Ok();
  }
  Result<ConnPtr> Hijack() override { return NewError("not a connection"); }
  std::string Get(std::string_view name) const { return HeaderValue(header, name); }

  HeaderList header;
  int status = 200;
  bool status_set = false;
  std::string body;
  int flushes = 0;
};

// The program's home directory (the engine takes the first one set), under the temporary
// folder, removed at exit.
inline const std::string& TestHome() {
  return zup::interop::dialer::TempDir::Lasting().path();
}
inline void UseTestHome() { constant::Path().SetHomeDir(TestHome()); }

struct TestFolder {
  TestFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name = std::string(info->test_suite_name()) + "." + info->name();
    std::filesystem::create_directories(path());
  }
  std::string path() const { return TestHome() + "/" + name; }
  std::string Write(const std::string& file, const std::string& content) const {
    std::string p = path() + "/" + file;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string name;
};

inline Request MakeRequest(std::string method, std::string target, HeaderList header = {}, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.raw_path = r.path;
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.host = "127.0.0.1";
  r.header = std::move(header);
  r.body = std::move(body);
  return r;
}

// Runs one request through a handler on the loop.
inline RecordingWriter Exchange(const Handler& h, Request req) {
  RecordingWriter w;
  bool done = RunFor(std::chrono::seconds(20), [&]() -> awaitable<void> { co_await h(req, w); });
  EXPECT_TRUE(done) << req.method << " " << req.target;
  return w;
}

// A connection to a loopback server and the bytes it has sent.
struct RawClient {
  TCPConnPtr conn;
  std::string in;

  awaitable<bool> Connect(std::string addr) {
    auto ap = AddrPort::Parse(addr);
    if (!ap) co_return false;
    Result<TCPConnPtr> c = co_await DialTCP(Context(), *ap);
    if (!c) co_return false;
    conn = *c;
    co_return true;
  }
  awaitable<bool> Send(std::string text) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    Result<size_t> n = co_await conn->Write(b);
    co_return n.has_value();
  }
  // Reads until `in` holds at least n bytes; false at the end of the stream.
  awaitable<bool> Fill(size_t n) {
    uint8_t buf[16384];
    while (in.size() < n) {
      Result<size_t> r = co_await conn->Read(std::span<uint8_t>(buf));
      if (!r) co_return false;
      in.append(reinterpret_cast<const char*>(buf), *r);
    }
    co_return true;
  }
  // Reads until `in` contains the text; false at the end of the stream.
  awaitable<bool> ReadUntil(std::string_view text) {
    uint8_t buf[16384];
    while (in.find(text) == std::string::npos) {
      Result<size_t> r = co_await conn->Read(std::span<uint8_t>(buf));
      if (!r) co_return false;
      in.append(reinterpret_cast<const char*>(buf), *r);
    }
    co_return true;
  }
  // Takes the head (through the empty line) off `in`.
  awaitable<std::string> Head() {
    if (!co_await ReadUntil("\r\n\r\n")) co_return std::string();
    size_t end = in.find("\r\n\r\n") + 4;
    std::string head = in.substr(0, end);
    in.erase(0, end);
    co_return head;
  }
  // One unmasked server frame: opcode and payload; none at the end of the stream.
  awaitable<std::optional<std::pair<uint8_t, std::string>>> Frame() {
    if (!co_await Fill(2)) co_return std::nullopt;
    uint8_t op = static_cast<uint8_t>(in[0]) & 0x0f;
    uint64_t len = static_cast<uint8_t>(in[1]) & 0x7f;
    size_t hl = 2;
    if (len == 126) {
      if (!co_await Fill(4)) co_return std::nullopt;
      len = (uint64_t(uint8_t(in[2])) << 8) | uint8_t(in[3]);
      hl = 4;
    } else if (len == 127) {
      if (!co_await Fill(10)) co_return std::nullopt;
      len = 0;
      for (int i = 2; i < 10; i++) len = (len << 8) | uint8_t(in[i]);
      hl = 10;
    }
    if (!co_await Fill(hl + len)) co_return std::nullopt;
    std::string payload = in.substr(hl, len);
    in.erase(0, hl + len);
    co_return std::make_pair(op, payload);
  }
  // Reads until the peer ends the stream; false when the read fails otherwise.
  awaitable<bool> UntilEOF() {
    uint8_t buf[65536];
    for (;;) {
      Result<size_t> r = co_await conn->Read(std::span<uint8_t>(buf));
      if (!r) co_return true;
    }
  }
};

inline std::string UpgradeRequest(std::string target, std::string extra = {}) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

// A resolver whose exchanges answer one A record (192.0.2.7) and are remembered.
class FixedResolver final : public component::resolver::Resolver {
 public:
  void ClearCache() override {}
  awaitable<Result<dns::msg::Msg>> ExchangeContext(Context, dns::msg::Msg m) override {
    asked.push_back(m.question.front());
    dns::msg::Msg r;
    r.SetReply(m);
    r.recursion_available = true;
    r.answer.push_back(dns::msg::NewA(m.question.front().name, 300, IP::MustParse("192.0.2.7")));
    co_return r;
  }
  bool Invalid() const override { return true; }
  awaitable<Result<std::vector<IP>>> LookupIP(Context, std::string) override { co_return std::vector<IP>{}; }
  awaitable<Result<std::vector<IP>>> LookupIPv4(Context, std::string) override { co_return std::vector<IP>{}; }
  awaitable<Result<std::vector<IP>>> LookupIPv6(Context, std::string) override { co_return std::vector<IP>{}; }
  void ResetConnection() override {}
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override {
    co_return std::vector<uint8_t>{};
  }
  std::vector<dns::msg::Question> asked;
};

}  // namespace engine::hub::route::route_testing
