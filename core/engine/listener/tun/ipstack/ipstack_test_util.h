/*
 * Lets a test drive a Core by hand. Client::Segment and UdpPacket build whole IP packets, Rig::In
 * passes one to Core::Input, and what the core writes is copied through the output callback into
 * Rig::out, where Take pops the oldest. ParseOut and ChecksumsOk then read such a packet, while
 * connections, datagrams and errors the core hands upward collect in FakeHandler's vectors.
 * Nothing moves by itself: the test advances Rig::now, and also Client's seq and ack after each
 * exchange.
 */
#pragma once
// A rig for the user-space stack's tests: a Core with a hand-turned clock, a handler that keeps
// what it is given, and a client that writes packets in and reads the stack's answers.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/tun/ipstack/core.h"
#include "core/engine/listener/tun/ipstack/segment.h"
#include "core/engine/listener/tun/packet.h"

namespace engine::listener::tun::ipstack::testing {

struct GotPacket {
  AddrPort key;
  common::buf::Buffer buf;
  const uint8_t* data = nullptr;  // where the payload lay when handed over
  inboundhandler::PacketWriterFactory writer;
  inboundhandler::UpstreamMetadata m;
};

class FakeRoute final : public DirectRouteDestination {
 public:
  // The span is only borrowed for the call, so the bytes are copied.
  void WritePacket(std::span<const uint8_t> p) override { packets.emplace_back(p.begin(), p.end()); }
  Result<void> Close() override {
    closed = true;
    return Ok();
  }
  std::vector<std::vector<uint8_t>> packets;
  bool closed = false;
};

class FakeHandler final : public ConnectionHandler {
 public:
  Result<DirectRouteDestinationPtr> PrepareConnection(std::string_view network, AddrPort, AddrPort destination,
                                                      PacketSink reply) override {
    ++prepared;
    last_network = std::string(network);
    sink = std::move(reply);
    // Only the address is compared, not the port. Without a match the result is a success holding
    // a null pointer, not an error; a default direct_for is not valid and so matches nothing.
    if (direct_for.IsValid() && destination.Addr() == direct_for) {
      route = std::make_shared<FakeRoute>();
      return DirectRouteDestinationPtr(route);
    }
    return DirectRouteDestinationPtr{};
  }
  awaitable<Result<void>> NewConnection(Context, ConnPtr conn, inboundhandler::UpstreamMetadata m) override {
    conns.push_back(conn);
    metas.push_back(m);
    // The connection and its metadata are recorded before the failure, so a test can still inspect
    // the closed connection in conns.
    if (fail_connection) {
      (void)conn->Close();
      co_return engine::NewError("dial failed");
    }
    co_return Ok();
  }
  void NewPacket(Context, AddrPort key, common::buf::Buffer buffer, inboundhandler::PacketWriterFactory writer,
                 inboundhandler::UpstreamMetadata m) override {
    GotPacket g;
    g.key = key;
    // Read before the move below, while `buffer` still owns the bytes. Comparing it with the
    // address inside buf shows whether the payload has moved since.
    g.data = buffer.Bytes().data();
    g.buf = std::move(buffer);
    g.writer = std::move(writer);
    g.m = std::move(m);
    packets.push_back(std::move(g));
  }
  void NewError(Context, const Error& err) override { errors.push_back(err.Message()); }

  int prepared = 0;
  std::string last_network;
  PacketSink sink;
  IP direct_for;
  std::shared_ptr<FakeRoute> route;
  bool fail_connection = false;
  std::vector<ConnPtr> conns;
  std::vector<inboundhandler::UpstreamMetadata> metas;
  std::vector<GotPacket> packets;
  std::vector<std::string> errors;
};

// True when the packet's transport checksum (and IPv4 header checksum) add up.
inline bool ChecksumsOk(std::span<const uint8_t> p) {
  packet::View v;
  if (!packet::Parse(p, v)) return false;
  // The stored checksum is part of the sum, so an intact header folds to 0: words adding up to
  // 0x1234 with a checksum of 0xedcb give 0xffff, whose complement is 0.
  if (v.version == 4 && packet::Fold(packet::Sum(p.first(v.ip_header))) != 0) return false;
  // One fragment holds only part of the bytes the transport checksum covers, so the check ends
  // with the IP header.
  if (v.fragment) return true;
  const size_t len = v.total - v.ip_header;
  uint32_t s = 0;
  // ICMP over IPv4 sums its own bytes alone; the other protocols also cover the addresses, the
  // protocol number and the length.
  if (v.protocol != packet::kProtoICMP) {
    s = packet::Sum(v.src.Bytes(), s);
    s = packet::Sum(v.dst.Bytes(), s);
    s += v.protocol;
    s += uint32_t(len);
  }
  return packet::Fold(packet::Sum(p.subspan(v.ip_header, len), s)) == 0;
}

// The callbacks capture `this`, so a Rig must stay where it was built. Handler, output and clock
// in the caller's options are replaced; the other options pass through.
struct Rig {
  explicit Rig(CoreOptions o = {}) {
    handler = std::make_shared<FakeHandler>();
    o.handler = handler;
    o.output = [this](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); };
    o.now = [this] { return now; };
    core = std::make_shared<Core>(std::move(o));
  }
  // The body runs before any member is destroyed, so a packet written during Close still finds
  // `out` and `now` alive.
  ~Rig() { core->Close(); }

  void In(const std::vector<uint8_t>& p) {
    auto b = common::buf::Buffer::FromPool(p.size() + 64);
    b.Write(p);
    core->Input(b);
  }
  // An empty vector means the stack has written nothing more.
  std::vector<uint8_t> Take() {
    if (out.empty()) return {};
    auto p = std::move(out.front());
    out.pop_front();
    return p;
  }

  SteadyTime now = SteadyTime(std::chrono::hours(1000));
  std::shared_ptr<FakeHandler> handler;
  std::deque<std::vector<uint8_t>> out;
  std::shared_ptr<Core> core;
};

// A UDP packet from `from` to `to`.
inline std::vector<uint8_t> UdpPacket(AddrPort from, AddrPort to, std::string_view payload) {
  const bool v6 = from.Addr().Is6();
  std::vector<uint8_t> b(packet::HeaderLen(v6) + payload.size());
  // BuildUDP is given only the payload's length, so the bytes must already lie behind the headers
  // when it runs.
  std::memcpy(b.data() + packet::HeaderLen(v6), payload.data(), payload.size());
  size_t n = packet::BuildUDP(b, from, to, payload.size());
  b.resize(n);
  return b;
}

// The client's side of one TCP connection.
struct Client {
  AddrPort src;
  AddrPort dst;
  uint32_t seq = 1000;  // next sequence number to send
  uint32_t ack = 0;     // next byte expected from the stack
  uint16_t window = 65535;

  // Ports, seq, ack, flags and window always come from the client and the arguments; `extra`
  // matters for its options. An IPv4 SYN with only an mss comes to 20 + 24 = 44 bytes. The method
  // is const, so sending does not advance seq.
  std::vector<uint8_t> Segment(uint8_t flags, std::string_view payload = {}, SegmentOut extra = {}) const {
    SegmentOut o = extra;
    o.src_port = src.Port();
    o.dst_port = dst.Port();
    o.seq = seq;
    o.ack = (flags & kAck) ? ack : 0;
    o.flags = flags;
    o.window = window;
    const bool v6 = src.Addr().Is6();
    // TCPHeaderLen depends on the options in `o`, so they must be set before the payload's place
    // is computed.
    std::vector<uint8_t> b(IPHeaderLen(v6) + TCPHeaderLen(o) + payload.size());
    if (!payload.empty()) std::memcpy(b.data() + IPHeaderLen(v6) + TCPHeaderLen(o), payload.data(), payload.size());
    Endpoints e{src.Addr(), dst.Addr(), v6};
    b.resize(BuildSegment(b, e, o, payload.size()));
    return b;
  }
};

// The TCP segment of a packet the stack wrote; false when it is none.
inline bool ParseOut(const std::vector<uint8_t>& p, ipstack::Segment& s, packet::View* view = nullptr) {
  packet::View v;
  if (!packet::Parse(p, v) || v.protocol != packet::kProtoTCP) return false;
  if (view) *view = v;
  // The payload in `s` points into `p`, which must outlive it. Cutting at v.total keeps bytes
  // behind the IP packet out of the payload.
  return ParseSegment(std::span<const uint8_t>(p.data() + v.ip_header, v.total - v.ip_header), s);
}

}  // namespace engine::listener::tun::ipstack::testing
