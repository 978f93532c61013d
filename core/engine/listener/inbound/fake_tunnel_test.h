#pragma once
// A tunnel for the listeners' tests: it records what the listeners hand over, and on request
// serves it directly (streams relayed to their destination IP, datagrams sent and answered);
// TCP and UDP echo peers on loopback.

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/constant/adapters.h"
#include "core/engine/listener/inbound/inbound.h"

namespace engine::listener::testing {

using namespace std::chrono_literals;

struct SeenConn {
  ConnPtr conn;
  constant::MetadataPtr metadata;
};
struct SeenPacket {
  constant::UDPPacketPtr packet;
  constant::MetadataPtr metadata;
  std::vector<uint8_t> data;
};

class FakeTunnel : public constant::Tunnel, public std::enable_shared_from_this<FakeTunnel> {
 public:
  // Streams go to their destination and datagrams are sent there, answers coming back.
  bool direct = false;
  // Each datagram is answered with its own payload, from reply_from when set.
  bool echo_udp = false;
  NetAddr reply_from;
  Channel<SeenConn> tcp{256};
  Channel<SeenPacket> udp{1024};

  void HandleTCPConn(std::shared_ptr<engine::Conn> conn, constant::MetadataPtr m) override {
    if (direct) Spawn(Relay(conn, m));
    (void)tcp.TrySend({conn, m});
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::vector<uint8_t> data(p->Data().begin(), p->Data().end());
    if (direct) {
      Spawn(SendDirect(shared_from_this(), p, m, data));
    } else if (echo_udp) {
      NetAddr from = reply_from ? reply_from : NetAddr("udp", AddrPort(m->DstIP, m->DstPort));
      Spawn([](constant::UDPPacketPtr p, NetAddr from, std::vector<uint8_t> d) -> awaitable<void> {
        (void)co_await p->WriteBackTo(d, from);
      }(p, from, data));
    }
    (void)udp.TrySend({p, m, std::move(data)});
  }
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }

  void CloseSessions() {
    for (auto& [k, s] : sessions_) (void)s.conn->Close();
    sessions_.clear();
  }

 private:
  static awaitable<void> Relay(ConnPtr conn, constant::MetadataPtr m) {
    auto out = co_await DialTCP({}, AddrPort(m->DstIP.IsValid() ? m->DstIP : IP::V4(127, 0, 0, 1), m->DstPort));
    if (!out) {
      (void)conn->Close();
      co_return;
    }
    co_await common::net::Relay(conn, *out);
  }
  struct Session {
    UDPConnPtr conn;
    constant::UDPPacketPtr last;  // replies go back through the latest packet of the flow
  };
  static awaitable<void> ReadBack(std::shared_ptr<FakeTunnel> self, std::string key) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto it = self->sessions_.find(key);
      if (it == self->sessions_.end()) co_return;
      auto conn = it->second.conn;
      auto d = co_await conn->ReadFrom(buf);
      if (!d) co_return;
      it = self->sessions_.find(key);
      if (it == self->sessions_.end()) co_return;
      auto last = it->second.last;
      NetAddr from("udp", AddrPort(d->addr.IPValue().Unmap(), d->addr.Port()));
      (void)co_await last->WriteBackTo(std::span<const uint8_t>(buf.data(), d->n), from);
    }
  }
  static awaitable<void> SendDirect(std::shared_ptr<FakeTunnel> self, constant::UDPPacketPtr p,
                                    constant::MetadataPtr m, std::vector<uint8_t> data) {
    std::string key = p->LocalAddr().String();
    auto it = self->sessions_.find(key);
    if (it == self->sessions_.end()) {
      auto c = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      if (!c) co_return;
      it = self->sessions_.emplace(key, Session{*c, p}).first;
      Spawn(ReadBack(self, key));
    }
    it->second.last = p;
    IP dst = m->DstIP.IsValid() ? m->DstIP : IP::V4(127, 0, 0, 1);
    (void)co_await it->second.conn->WriteTo(data, NetAddr("udp", AddrPort(dst, m->DstPort)));
  }
  std::map<std::string, Session> sessions_;
};

// Time moves only when the test says so.
class FakeHeadClock final : public inbound::HeadClock {
 public:
  SteadyTime Now() override { return now_; }
  awaitable<Result<void>> SleepUntil(Context ctx, SteadyTime due) override {
    while (now_ < due) {
      auto r = co_await tick_.Wait(ctx);
      if (!r) co_return r;
      if (auto e = ctx.Err()) co_return e;
    }
    co_return Ok();
  }
  void Advance(Duration d) {
    now_ += d;
    tick_.NotifyAll();
  }

 private:
  SteadyTime now_ = SteadyTime() + std::chrono::hours(1);
  WaitQueue tick_;
};

// A TCP echo on loopback (v4 or v6) answering every connection.
struct Echo {
  explicit Echo(IP ip) {
    auto l = ListenTCP(AddrPort(ip, 0));
    EXPECT_TRUE(l);
    if (l) listener = std::move(*l);
  }
  uint16_t Port() const { return listener->Addr().Port(); }
  void Start() {
    Spawn([](TCPListener* l) -> awaitable<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        Spawn([](ConnPtr c) -> awaitable<void> {
          std::vector<uint8_t> buf(32768);
          for (;;) {
            auto r = co_await c->Read(buf);
            if (!r) break;
            if (!co_await c->Write(std::span(buf).first(*r))) break;
          }
          (void)c->Close();
        }(*c));
      }
    }(listener.get()));
  }
  std::unique_ptr<TCPListener> listener;
};

// A UDP echo on loopback.
struct UDPEcho {
  explicit UDPEcho(IP ip) {
    auto c = ListenUDP(AddrPort(ip, 0));
    EXPECT_TRUE(c);
    if (c) conn = *c;
  }
  uint16_t Port() const { return conn->LocalAddr().Port(); }
  void Start() {
    Spawn([](UDPConnPtr c) -> awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto d = co_await c->ReadFrom(buf);
        if (!d) co_return;
        (void)co_await c->WriteTo(std::span(buf).first(d->n), d->addr);
      }
    }(conn));
  }
  UDPConnPtr conn;
};

// A TCP and a UDP echo on 127.0.0.1, both answering from the start.
struct Echoes {
  std::unique_ptr<TCPListener> tcp;
  UDPConnPtr udp;
  uint16_t tcpPort = 0, udpPort = 0;
};

inline Echoes StartEchoes() {
  Echo t(IP::V4(127, 0, 0, 1));
  UDPEcho u(IP::V4(127, 0, 0, 1));
  t.Start();
  u.Start();
  Echoes e;
  e.tcpPort = t.Port();
  e.udpPort = u.Port();
  e.tcp = std::move(t.listener);
  e.udp = u.conn;
  return e;
}

// Writes payload and reads as many bytes back; the text read, or what failed.
inline awaitable<std::string> EchoThrough(ConnPtr c, std::string payload) {
  auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  if (!w) co_return "write: " + w.error().Message();
  std::string got;
  std::vector<uint8_t> buf(16384);
  while (got.size() < payload.size()) {
    auto n = co_await c->Read(buf);
    if (!n) co_return "read: " + n.error().Message();
    got.append(buf.begin(), buf.begin() + long(*n));
  }
  co_return got;
}

// The next item, or none after the time-out.
template <class T>
awaitable<std::optional<T>> NextOf(Channel<T>& ch, Duration limit = 10s) {
  auto [ctx, cancel] = WithTimeout(Context(), limit);
  auto v = co_await ch.Receive(ctx);
  cancel();
  co_return v;
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until `until` appears (included) or the stream ends; what was read.
inline awaitable<std::string> ReadUntil(Conn& c, std::string until, size_t max = 1 << 20) {
  std::string out;
  uint8_t b[1];
  while (out.size() < max) {
    auto n = co_await c.Read(b);
    if (!n) break;
    out.push_back(static_cast<char>(b[0]));
    if (!until.empty() && out.size() >= until.size() && out.compare(out.size() - until.size(), until.size(), until) == 0)
      break;
  }
  co_return out;
}

inline awaitable<std::string> ReadN(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto r = co_await ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!r) co_return std::string();
  co_return out;
}

}  // namespace engine::listener::testing
