/*
 * Hands out proxied TCP streams and UDP associations over one shared QUIC connection. Both kinds
 * of request go through getConn, which dials or reuses the connection, then openStream, then write
 * their request on the new stream. The connection starts with the configured congestion
 * controller, and a detached negotiation may replace it later. Client state is guarded by mu_
 * while dialling, but Close works without that lock, so closed_ is looked at again after the dial.
 */
#include "core/engine/transport/shadowquic/client.h"

#include "core/engine/transport/tuic/common/congestion.h"
#include "core/engine/transport/tuic/congestion_v2/brutal.h"

namespace engine::transport::shadowquic {

namespace {
constexpr auto kNegotiationTimeout = std::chrono::seconds(10);
const Error errClientClosed = ErrNetClosing;
}  // namespace

// ---- quicStreamConn -----------------------------------------------------------------------

quicStreamConn::~quicStreamConn() = default;

awaitable<Result<size_t>> quicStreamConn::Write(std::span<const uint8_t> b) {
  // The uncontended case takes the lock without suspending.
  AsyncMutex::Guard g = lock_.TryGuard();
  // Held for the whole stream write, so bytes of concurrent writers cannot interleave when one of
  // them suspends.
  if (!g.Owns()) g = co_await lock_.Lock();
  co_return co_await s_->Write(b);
}

Result<void> quicStreamConn::Close() {
  if (closed_) return closeErr_;
  // Set before the calls below, so a second Close, even one made from closeDeferFn, returns the
  // stored result instead of running the hook twice.
  closed_ = true;
  // A blocked write returns at the deadline; on the loop nothing else writes while this runs,
  // so the FIN follows whatever was written.
  (void)s_->SetWriteDeadline(SteadyClock::now());
  s_->CancelRead(0);
  closeErr_ = s_->CloseWrite();
  if (closeDeferFn) closeDeferFn();
  return closeErr_;
}

// ---- controllers --------------------------------------------------------------------------

void SetCongestionController(quic::Connection& conn, std::string_view name, int cwnd, std::string_view profile) {
  tuic::common::SetCongestionController(conn, name, cwnd, profile);
}

void setBrutalCongestionController(quic::Connection& conn, uint64_t rate) {
  auto s = tuic::congestion_v2::NewBrutalSender(rate);
  // A null sender leaves the current controller in place.
  if (s) conn.ReplaceCongestionController(std::move(s));
}

// The lower of the two rates wins, and a reply of 0 sets no limit. With sendBPS 1000, a reply of
// 400 gives 400, while 0 or 2000 gives 1000. With sendBPS 0 the rate is 0 whatever the reply says,
// so the outcome is bbr.
BrutalChoice clientBrutalChoice(uint64_t sendBPS, uint64_t replyRate, bool replyNoBrutal) {
  const uint64_t rate = replyRate != 0 && replyRate <= sendBPS ? replyRate : sendBPS;
  if (replyNoBrutal || rate == 0) return BrutalChoice{true, 0};
  return BrutalChoice{false, rate};
}

// ---- Client -------------------------------------------------------------------------------

awaitable<Result<connStatePtr>> Client::getConn(Context ctx) {
  auto self = shared_from_this();
  // Held across the dial: callers arriving meanwhile wait here and then find the new conn_ instead
  // of dialling a second connection.
  auto g = co_await mu_.Lock();
  if (closed_) co_return errClientClosed;
  // An ended connection falls through and is replaced by a fresh dial.
  if (conn_ && !conn_->Ended()) co_return conn_;
  if (!option_.Dial) co_return ErrDialFunctionNil;
  auto c = co_await option_.Dial(ctx);
  if (!c) co_return c.error();
  // Close may have run while the dial was suspended. It could not see this connection, which is
  // not in conn_ yet, so it has to be closed here.
  if (closed_) {
    (void)(*c)->CloseWithError(0, "client closed");
    co_return errClientClosed;
  }
  SetCongestionController(**c, option_.CongestionController, option_.CWND, option_.BBRProfile);
  conn_ = connState::newConnState(*c);
  // Runs detached, so the first request does not wait for the server's reply. Either rate alone is
  // enough to start it.
  if (option_.SendBPS != 0 || option_.ReceiveBPS != 0) Spawn(conn_->ctx(), negotiateBrutal(conn_));
  co_return conn_;
}

awaitable<Result<quic::StreamPtr>> Client::openStream(Context ctx, const connStatePtr& st) {
  // Waits for stream credit as long as the request and the connection allow.
  auto [c, cancel] = WithCancel(ctx);
  // Ties the connection's end to the derived context, since ctx covers just the caller's request.
  // Without it, a wait for stream credit could outlast the connection.
  auto reg = st->ctx().AfterFunc(cancel);
  auto s = co_await st->quicConn()->OpenStreamSync(c);
  cancel();
  co_return s;
}

// Opens a stream, sends our receive rate and installs the controller that the reply leads to.
// Every failure returns early and leaves the controller from getConn in place.
awaitable<void> Client::negotiateBrutal(connStatePtr st) {
  auto self = shared_from_this();
  auto [ctx, cancel] = WithTimeout(st->ctx(), kNegotiationTimeout);
  auto s = co_await st->quicConn()->OpenStreamSync(ctx);
  // The context bounds the opening alone. The exchange gets a stream deadline of its own, so the
  // two phases can take up to 10 seconds each.
  cancel();
  if (!s) co_return;
  (void)(*s)->SetDeadline(SteadyClock::now() + kNegotiationTimeout);
  negotiations_++;
  if (auto w = co_await WriteBrutalNegotiationRequest(**s, option_.ReceiveBPS); !w) {
    (*s)->Reset(0);
    co_return;
  }
  auto reply = co_await ReadBrutalNegotiationResponse(**s);
  if (!reply) {
    (*s)->CancelRead(0);
    (void)(*s)->CloseWrite();
    co_return;
  }
  const BrutalChoice choice = clientBrutalChoice(option_.SendBPS, reply->first, reply->second);
  if (choice.bbr) {
    SetCongestionController(*st->quicConn(), "bbr", option_.CWND, option_.BBRProfile);
  } else {
    setBrutalCongestionController(*st->quicConn(), choice.rate);
  }
  // Stored after the controller is installed, so a value here means that the negotiation got its
  // reply.
  lastChoice_ = choice;
  (void)(*s)->CloseWrite();
}

awaitable<Result<ConnPtr>> Client::DialContext(Context ctx, constant::Metadata metadata) {
  auto self = shared_from_this();
  auto st = co_await getConn(ctx);
  if (!st) co_return st.error();
  auto addr = MetadataAddr(metadata);
  if (!addr) co_return addr.error();
  auto s = co_await openStream(ctx, *st);
  if (!s) co_return s.error();
  // Wrapped before the request is written, so a failed write can be cleaned up through Close,
  // which also stops the reading side.
  auto conn = std::make_shared<quicStreamConn>(*s, (*st)->quicConn()->LocalAddr(), (*st)->quicConn()->RemoteAddr());
  if (auto w = co_await WriteRequest(*conn, kCmdConnect, *addr); !w) {
    (void)conn->Close();
    co_return w.error();
  }
  co_return ConnPtr(conn);
}

awaitable<Result<PacketConnPtr>> Client::ListenPacket(Context ctx, constant::Metadata metadata) {
  auto self = shared_from_this();
  (void)metadata;
  auto st = co_await getConn(ctx);
  if (!st) co_return st.error();
  auto s = co_await openStream(ctx, *st);
  if (!s) co_return s.error();
  const Addr unspecified = UnspecifiedAddr();
  // The command tells the server how payloads will travel, so it must agree with the mode given to
  // newAssociation below.
  const uint8_t cmd = option_.UDPOverStream ? kCmdAssociateStream : kCmdAssociateDatagram;
  if (auto w = co_await WriteRequest(**s, cmd, unspecified); !w) {
    (void)(*s)->CloseWrite();
    co_return w.error();
  }
  co_return PacketConnPtr(association::newAssociation(*st, *s, option_.UDPOverStream));
}

Result<void> Client::Close() {
  // Loop-only: the flag is seen by every later getConn, whoever holds the lock now.
  closed_ = true;
  if (!conn_) return Ok();
  // Moved out first, so the client no longer holds the connection when it is closed. Tasks that
  // still use the state keep it alive through their own pointers.
  auto c = std::move(conn_);
  return c->closeWithError(0, "client closed");
}

}  // namespace engine::transport::shadowquic
