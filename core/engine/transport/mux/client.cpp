/*
 * Opens multiplexed sessions over dialed carriers and hands out their streams as plain or packet
 * connections. DialContext and ListenPacket go through OpenStream to Offer, which under mu_ reuses
 * a session from sessions_ or has OfferNew build one. OfferNew must keep its order: preface,
 * padding layer, session, Brutal exchange, and only then the entry in sessions_. The returned
 * wrappers delay the stream handshake, so a refusal by the server shows up at the first read and
 * not at the dial.
 */
#include "core/engine/transport/mux/client.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/engine/transport/mux/h2mux.h"
#include "core/engine/transport/mux/smux.h"
#include "core/engine/transport/mux/yamux.h"
#include "core/engine/transport/mux/wire.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::mux {

namespace {

// A client stream: the request rides in front of the first write, the server's status is
// read before the first read.
class ClientStreamConn final : public Conn {
 public:
  ClientStreamConn(ConnPtr stream, NetAddr destination) : stream_(std::move(stream)), dest_(std::move(destination)) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // The flag is set only after a good status, so a Read that follows a failed one tries the
    // status again instead of passing stream bytes off as payload.
    if (!status_read_) {
      auto s = co_await ReadStreamStatus(*stream_);
      if (!s) co_return s.error();
      status_read_ = true;
    }
    auto r = co_await stream_->Read(b);
    co_return r;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (request_written_) {
      auto w = co_await stream_->Write(b);
      co_return w;
    }
    // Request and payload share one buffer so that they leave in a single Write. An empty b sends
    // the request alone, which lets a caller that wants to read first get the request out.
    std::vector<uint8_t> out(kMaxStreamRequestLen + b.size());
    StreamRequest req{false, false, dest_};
    auto n = PutStreamRequest(out.data(), req);
    if (!n) co_return n.error();
    if (!b.empty()) std::memcpy(out.data() + *n, b.data(), b.size());
    // Set before the suspension, so a Write that starts while this one waits does not send a
    // second request.
    request_written_ = true;
    auto w = co_await stream_->Write(std::span<const uint8_t>(out.data(), *n + b.size()));
    if (!w) co_return w.error();
    // The stream's own count includes the request bytes, so the caller is told the size of its
    // payload instead.
    co_return b.size();
  }
  Result<void> Close() override { return stream_->Close(); }
  NetAddr LocalAddr() const override { return stream_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return dest_; }
  Result<void> SetReadDeadline(SteadyTime t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return stream_->SetWriteDeadline(t); }
  std::shared_ptr<Conn> Upstream() const override { return stream_; }

 private:
  ConnPtr stream_;
  NetAddr dest_;
  bool status_read_ = false, request_written_ = false;
};

// Datagrams over a stream, each as [SOCKS address][length u16 BE][payload].
class ClientPacketAddrConn final : public PacketConn {
 public:
  // The buffer is allocated once for the largest case: request, address, two length bytes and
  // 65535 bytes of payload. WriteTo relies on this and makes no further bounds checks.
  ClientPacketAddrConn(ConnPtr stream, NetAddr destination)
      : stream_(std::move(stream)), dest_(std::move(destination)), wbuf_(kMaxStreamRequestLen + socks5::kMaxAddrLen + 2 + 65535) {}

  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    if (!status_read_) {
      auto s = co_await ReadStreamStatus(*stream_);
      if (!s) co_return s.error();
      status_read_ = true;
    }
    auto d = co_await ReadStreamDatagram(*stream_, b, true);
    co_return d;
  }

  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    // The length field has 16 bits, so a larger datagram cannot be described and is refused before
    // anything is written.
    if (b.size() > 65535) co_return NewError("mux: datagram too large");
    size_t n = 0;
    if (!request_written_) {
      StreamRequest req{true, true, dest_};
      auto r = PutStreamRequest(wbuf_.data(), req);
      if (!r) co_return r.error();
      n = *r;
    }
    auto a = socks5::PutAddr(wbuf_.data() + n, addr);
    if (!a) co_return a.error();
    n += *a;
    wire::PutU16BE(wbuf_.data() + n, uint16_t(b.size()));
    n += 2;
    if (!b.empty()) std::memcpy(wbuf_.data() + n, b.data(), b.size());
    n += b.size();
    // Reached only after request and address are both encoded: an address that fails to encode
    // leaves the request for the next datagram.
    request_written_ = true;
    auto w = co_await stream_->Write(std::span<const uint8_t>(wbuf_.data(), n));
    if (!w) co_return w.error();
    co_return b.size();
  }

  Result<void> Close() override { return stream_->Close(); }
  NetAddr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return stream_->SetWriteDeadline(t); }

 private:
  ConnPtr stream_;
  NetAddr dest_;
  bool status_read_ = false, request_written_ = false;
  std::vector<uint8_t> wbuf_;
};

}  // namespace

Result<SessionPtr> NewSession(Protocol protocol, ConnPtr carrier, SessionOptions opts) {
  switch (protocol) {
    case Protocol::kSmux: return NewSmuxSession(std::move(carrier), opts);
    case Protocol::kYamux: return NewYamuxSession(std::move(carrier), opts);
    case Protocol::kH2Mux: return NewH2MuxSession(std::move(carrier), opts);
  }
  return Errorf("unknown protocol: %d", int(protocol));
}

Result<std::shared_ptr<Client>> NewClient(ClientOptions opts) {
  auto p = ParseProtocol(opts.protocol);
  if (!p) return p.error();
  // With no maximum set, a min_streams given by the caller is replaced too. Offer then opens
  // another carrier once the least loaded one has 8 streams.
  if (opts.max_streams == 0 && opts.max_connections == 0) opts.min_streams = 8;
  if (!opts.dialer) return NewError("mux: no carrier dialer");
  return std::make_shared<Client>(std::move(opts), *p);
}

Client::Client(ClientOptions opts, Protocol protocol) : opts_(std::move(opts)), protocol_(protocol) {}

size_t Client::NumCarriers() const {
  size_t n = 0;
  // Closed sessions stay in the list until the next Offer removes them, so they must be skipped
  // here.
  for (auto& s : sessions_) n += s->IsClosed() ? 0 : 1;
  return n;
}

void Client::Reset() {
  // The list is taken out first so that code run by a Close finds an empty sessions_ and cannot
  // change the vector being walked.
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& s : sessions) s->Close();
}

// Offer calls this with mu_ held, so carriers are dialed one at a time.
awaitable<Result<SessionPtr>> Client::OfferNew(Context ctx) {
  auto carrier = co_await opts_.dialer(ctx, CarrierDestination());
  if (!carrier) co_return carrier.error();
  ConnPtr conn = *carrier;
  Preface preface{opts_.padding ? kVersion1 : kVersion0, protocol_, opts_.padding};
  std::array<uint8_t, kMaxPrefaceLen> head;
  const size_t n = PutPreface(head.data(), preface, RandomPaddingLen());
  auto w = co_await conn->Write(std::span<const uint8_t>(head.data(), n));
  if (!w) {
    (void)conn->Close();
    co_return w.error();
  }
  // The wrapper goes on after the preface is written, so the preface itself travels outside the
  // padding layer. *carrier still names the unwrapped connection, which the Brutal setter gets
  // below.
  if (opts_.padding) conn = NewPaddingConn(conn);
  SessionOptions so;
  so.client = true;
  so.idle_timeout = opts_.idle_timeout;
  so.first_stream_id = opts_.first_stream_id;
  auto made = NewSession(protocol_, conn, so);
  if (!made) {
    (void)conn->Close();
    co_return made.error();
  }
  SessionPtr session = *made;
  if (opts_.brutal.enabled) {
    auto b = co_await ExchangeBrutal(session, *carrier);
    if (!b) {
      session->Close();
      co_return b.error();
    }
  }
  // The session is listed only now, so no caller's stream can land on a carrier whose rate has not
  // been set.
  sessions_.push_back(session);
  co_return session;
}

// The server learns our receive rate and tells us its own; we send at no more than `up`.
awaitable<Result<void>> Client::ExchangeBrutal(SessionPtr session, ConnPtr carrier) {
  auto opened = co_await session->Open();
  if (!opened) co_return opened.error();
  ConnPtr stream = *opened;
  // The extra 8 bytes hold our receive rate, sent in the same Write as the request.
  std::array<uint8_t, kMaxStreamRequestLen + 8> out;
  StreamRequest req{false, false, NetAddr::Host("tcp", std::string(kBrutalExchangeHost), 0)};
  auto n = PutStreamRequest(out.data(), req);
  if (!n) co_return n.error();
  wire::PutU64BE(out.data() + *n, opts_.brutal.receive_bps);
  auto w = co_await stream->Write(std::span<const uint8_t>(out.data(), *n + 8));
  if (!w) {
    (void)stream->Close();
    co_return w.error();
  }
  auto peer = co_await ReadBrutalResponse(*stream);
  (void)stream->Close();
  if (!peer) co_return Wrap(peer.error(), "brutal exchange");
  // With 12500000 of our own, a server rate of 1000000 gives 1000000, while 99000000 or 0 leaves
  // 12500000.
  auto set = opts_.set_brutal(carrier, BrutalSendRate(opts_.brutal.send_bps, *peer));
  if (!set) co_return set.error();
  co_return Ok();
}

// Picks the least loaded carrier that can take a stream: one below min_streams (or empty)
// is used as is; otherwise a new carrier is opened while max_connections allows, and a
// carrier at max_streams is never used.
awaitable<Result<SessionPtr>> Client::Offer(Context ctx) {
  // Keeps the client alive across the waits. It is declared before guard, so the lock is released
  // before this reference can destroy mu_.
  auto self = shared_from_this();
  auto guard = co_await mu_.Lock(ctx);
  if (!guard) co_return guard.error();
  // Closed carriers must go before the count below, or they would use up max_connections.
  std::erase_if(sessions_, [](const SessionPtr& s) { return s->IsClosed(); });
  SessionPtr best;
  for (auto& s : sessions_) {
    if (!s->CanTakeNewRequest()) continue;
    if (opts_.max_streams > 0 && s->NumStreams() >= size_t(opts_.max_streams)) continue;
    if (!best || s->NumStreams() < best->NumStreams()) best = s;
  }
  // A carrier with fewer streams than this is filled before another is opened. At min_streams 8, a
  // carrier with 7 streams is reused and one with 8 leads to a new carrier. With only
  // max_connections = 2 the value is 1, so busy carriers are shared once two exist.
  const size_t fill = size_t(opts_.min_streams > 0 ? opts_.min_streams : std::max(opts_.max_streams, 1));
  const bool may_open = opts_.max_connections <= 0 || sessions_.size() < size_t(opts_.max_connections);
  if (best && (best->NumStreams() == 0 || best->NumStreams() < fill || !may_open)) {
    co_return best;
  }
  // No carrier qualified at this point, because with the connection limit reached any candidate
  // was returned above.
  if (!may_open) co_return NewError("mux: too many streams on every carrier");
  auto fresh = co_await OfferNew(ctx);
  co_return fresh;
}

awaitable<Result<ConnPtr>> Client::OpenStream(Context ctx) {
  auto self = shared_from_this();
  Error last;
  // A session can close between Offer and Open, so there is a second attempt, in which Offer first
  // drops closed sessions. A failed dial or Brutal exchange is retried as well, and the error of
  // the last attempt is returned.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto session = co_await Offer(ctx);
    if (!session) {
      last = session.error();
      continue;
    }
    SessionPtr s = *session;
    auto stream = co_await s->Open();
    if (stream) co_return *stream;
    last = stream.error();
  }
  co_return last;
}

awaitable<Result<ConnPtr>> Client::DialContext(Context ctx, NetAddr destination) {
  auto stream = co_await OpenStream(ctx);
  if (!stream) co_return stream.error();
  // Nothing about the destination has been sent yet; the wrapper keeps it for the first Write.
  co_return ConnPtr(std::make_shared<ClientStreamConn>(*stream, std::move(destination)));
}

awaitable<Result<PacketConnPtr>> Client::ListenPacket(Context ctx, NetAddr destination) {
  auto stream = co_await OpenStream(ctx);
  if (!stream) co_return stream.error();
  co_return PacketConnPtr(std::make_shared<ClientPacketAddrConn>(*stream, std::move(destination)));
}

}  // namespace engine::transport::mux
