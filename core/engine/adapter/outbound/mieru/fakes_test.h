#pragma once
// Scripted stand-ins for the mieru tests: a stream fed from bytes that records what is
// written to it (optionally one byte per turn of the loop, so two writers that do not hold
// a lock interleave), and a client library that counts its starts and hands out the streams
// the test gives it.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <vector>

#include "core/engine/adapter/outbound/mieru/library.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"

namespace engine::adapter::outbound::mieru::testing {

class ScriptConn final : public Conn {
 public:
  std::vector<uint8_t> input;
  size_t chunk = 1 << 20;
  bool slowWrites = false;  // one byte per turn of the loop
  std::vector<uint8_t> written;
  bool closed = false;
  NetAddr local = NetAddr("tcp", AddrPort(IP::V4(10, 0, 0, 1), 8964));
  NetAddr remote = NetAddr("tcp", AddrPort(IP::V4(192, 0, 2, 7), 50000));
  // When set, the read that finds the input used up waits for Feed instead of ending.
  bool waitForMore = false;

  void Feed(std::span<const uint8_t> more) {
    input.insert(input.end(), more.begin(), more.end());
    more_.NotifyAll();
  }
  void End() {
    waitForMore = false;
    more_.NotifyAll();
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    while (!closed && at_ >= input.size() && waitForMore) (void)co_await more_.Wait();
    if (closed) co_return ErrNetClosing;
    if (at_ >= input.size()) co_return ErrEOF;
    const size_t n = std::min({b.size(), input.size() - at_, chunk});
    std::copy_n(input.begin() + at_, n, b.begin());
    at_ += n;
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed) co_return ErrNetClosing;
    if (!slowWrites) {
      written.insert(written.end(), b.begin(), b.end());
      co_return b.size();
    }
    for (uint8_t c : b) {
      written.push_back(c);
      co_await Yield();
    }
    co_return b.size();
  }
  Result<void> Close() override {
    closed = true;
    more_.NotifyAll();
    return Ok();
  }
  NetAddr LocalAddr() const override { return local; }
  NetAddr RemoteAddr() const override { return remote; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  size_t at_ = 0;
  WaitQueue more_;
};

// The frames of a byte string, each one's datagram; fails the test at bytes that are not
// whole frames.
inline std::vector<std::vector<uint8_t>> SplitFrames(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4 || bytes[at] != 0x00) {
      ADD_FAILURE() << "no frame at offset " << at;
      return out;
    }
    const size_t n = size_t(bytes[at + 1]) << 8 | bytes[at + 2];
    if (bytes.size() - at < n + 4 || bytes[at + 3 + n] != 0xFF) {
      ADD_FAILURE() << "frame at offset " << at << " is not whole";
      return out;
    }
    out.emplace_back(bytes.begin() + long(at + 3), bytes.begin() + long(at + 3 + n));
    at += n + 4;
  }
  return out;
}

class FakeClient final : public ClientLibrary {
 public:
  // Each Start waits this many turns of the loop, so dials that come meanwhile overlap it.
  int startTurns = 5;
  Error startError;
  Error dialError;
  int starts = 0;
  int stops = 0;
  bool running = false;
  std::vector<ClientConfig> stored;  // every Store, in order
  std::vector<NetAddrSpec> dials;
  // The stream each dial gets; a new ScriptConn when empty.
  std::deque<ConnPtr> streams;

  Result<void> Store(ClientConfig config) override {
    stored.push_back(std::move(config));
    return Ok();
  }
  Result<ClientConfig> Load() override {
    if (stored.empty()) return NewError("nothing stored");
    return stored.back();
  }
  bool IsRunning() const override { return running; }
  awaitable<Result<void>> Start() override {
    starts++;
    for (int i = 0; i < startTurns; i++) co_await Yield();
    if (startError) co_return startError;
    running = true;
    co_return Ok();
  }
  Result<void> Stop() override {
    stops++;
    running = false;
    // A stopped library forgets what was plugged in; the next start must plug it again.
    if (!stored.empty()) {
      ClientConfig bare = stored.back();
      bare.Dialer = nullptr;
      bare.PacketDialer = nullptr;
      bare.Resolver = nullptr;
      stored.push_back(std::move(bare));
    }
    return Ok();
  }
  awaitable<Result<ConnPtr>> DialContext(Context, NetAddrSpec destination) override {
    if (!running) co_return NewError("client is not running");
    dials.push_back(destination);
    if (dialError) co_return dialError;
    if (streams.empty()) co_return ConnPtr(std::make_shared<ScriptConn>());
    ConnPtr c = streams.front();
    streams.pop_front();
    co_return c;
  }
};

// Installs a factory handing out `client` for the scope of a test.
class ClientFactoryScope {
 public:
  explicit ClientFactoryScope(std::shared_ptr<FakeClient> client) {
    SetClientFactory([client] { return ClientLibraryPtr(client); });
  }
  ~ClientFactoryScope() { SetClientFactory(nullptr); }
};

}  // namespace engine::adapter::outbound::mieru::testing
