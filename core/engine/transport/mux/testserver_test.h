#pragma once
// The server half of the multiplexing protocol for tests, over the same frame code: reads a
// carrier's preface, runs the session as its server side and answers every stream: TCP
// streams are echoed, packet streams echo each datagram with its address, a destination
// named "refuse.example" is refused, and the Brutal exchange is answered with `brutal_rx`.

#include <memory>
#include <vector>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/transport/mux/client.h"
#include "core/engine/transport/mux/protocol.h"
#include "core/engine/transport/mux/smux.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::mux::testserver {

struct Harness : std::enable_shared_from_this<Harness> {
  std::vector<Preface> prefaces;
  std::vector<NetAddr> dialled;
  std::vector<ConnPtr> server_ends;  // the server side of every carrier, to break one
  std::vector<SessionPtr> sessions;
  std::vector<uint64_t> brutal_requests;
  uint64_t brutal_rx = 0;
  int dials = 0;

  ~Harness() {
    for (auto& s : sessions) s->Close();
  }

  static awaitable<void> Echo(ConnPtr s) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto r = co_await s->Read(buf);
      if (!r) break;
      auto w = co_await s->Write(std::span<const uint8_t>(buf.data(), *r));
      if (!w) break;
    }
    (void)s->Close();
  }

  static awaitable<void> EchoPackets(ConnPtr s) {
    std::vector<uint8_t> buf(65535 + 300);
    for (;;) {
      std::array<uint8_t, socks5::kMaxAddrLen> abuf;
      auto a = co_await socks5::ReadAddr(*s, abuf);
      if (!a) break;
      std::array<uint8_t, 2> len;
      if (!co_await ReadFull(*s, len)) break;
      const size_t n = size_t(len[0]) << 8 | len[1];
      std::memcpy(buf.data(), a->data(), a->size());
      std::memcpy(buf.data() + a->size(), len.data(), 2);
      if (n > 0 && !co_await ReadFull(*s, std::span(buf.data() + a->size() + 2, n))) break;
      auto w = co_await s->Write(std::span<const uint8_t>(buf.data(), a->size() + 2 + n));
      if (!w) break;
    }
    (void)s->Close();
  }

  static awaitable<void> Handle(std::shared_ptr<Harness> self, ConnPtr s) {
    auto req = co_await ReadStreamRequest(*s);
    if (!req) {
      (void)s->Close();
      co_return;
    }
    if (req->destination.HostName() == kBrutalExchangeHost) {
      auto rx = co_await ReadBrutalRequest(*s);
      if (rx) {
        self->brutal_requests.push_back(*rx);
        (void)co_await WriteBrutalResponse(*s, self->brutal_rx, Error());
      }
      (void)s->Close();
      co_return;
    }
    if (req->destination.HostName() == "refuse.example") {
      (void)co_await WriteStreamStatus(*s, NewError("dial refused"));
      (void)s->Close();
      co_return;
    }
    auto st = co_await WriteStreamStatus(*s, Error());
    if (!st) co_return;
    if (req->udp) {
      co_await EchoPackets(s);
    } else {
      co_await Echo(s);
    }
  }

  static awaitable<void> Serve(std::shared_ptr<Harness> self, ConnPtr carrier) {
    auto p = co_await ReadPreface(*carrier);
    if (!p) {
      (void)carrier->Close();
      co_return;
    }
    self->prefaces.push_back(*p);
    ConnPtr conn = p->padding ? NewPaddingConn(carrier) : carrier;
    SessionOptions so;
    so.client = false;
    auto made = NewSession(p->protocol, conn, so);
    if (!made) {
      (void)carrier->Close();
      co_return;
    }
    SessionPtr session = *made;
    self->sessions.push_back(session);
    for (;;) {
      auto s = co_await session->Accept();
      if (!s) break;
      Spawn(Handle(self, *s));
    }
  }

  // The carrier dialer handed to the client: a pipe whose other end this harness serves.
  CarrierDialer Dialer() {
    std::weak_ptr<Harness> weak = shared_from_this();
    return [weak](Context, NetAddr dest) -> awaitable<Result<ConnPtr>> {
      auto self = weak.lock();
      if (!self) co_return ErrNetClosing;
      self->dials++;
      self->dialled.push_back(dest);
      auto [a, b] = common::net::deadline::Pipe();
      self->server_ends.push_back(b);
      Spawn(Serve(self, b));
      co_return ConnPtr(a);
    };
  }
};

}  // namespace engine::transport::mux::testserver
