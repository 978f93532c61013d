/*
 * Decodes and encodes TUIC addresses, reads commands from streams and implements the
 * authentication gate and the stream connection. Received bytes pass through a Reader, whose
 * short-read errors tell PeekCommand to wait for more input; ReadAddress builds an Address from
 * them, and WriteTo produces the same layout for sending. Address keeps its bytes in wire form, so
 * a domain carries its length byte through each conversion. Methods that suspend recheck or count
 * shared state, since other tasks on the loop may run meanwhile.
 */
#include "core/engine/transport/tuic/types/types.h"

#include <algorithm>
#include <charconv>

#include "core/engine/common/net/conn.h"
#include "core/engine/transport/tuic/types/packet_conn.h"

namespace engine::transport::tuic::types {

// ---- Reader ----

Result<uint8_t> Reader::Byte() {
  if (off_ >= b_.size()) return Short();
  return b_[off_++];
}

Result<uint16_t> Reader::U16() {
  // off_ never passes the end, so the subtraction can't wrap. A short read leaves off_ where it
  // was.
  if (b_.size() - off_ < 2) return Short();
  uint16_t v = uint16_t(b_[off_] << 8 | b_[off_ + 1]);
  off_ += 2;
  return v;
}

Result<uint32_t> Reader::U32() {
  if (b_.size() - off_ < 4) return Short();
  // Widening before the shift matters: a byte of 0x80 or more shifted by 24 as a plain int would
  // reach the sign bit.
  uint32_t v = uint32_t(b_[off_]) << 24 | uint32_t(b_[off_ + 1]) << 16 | uint32_t(b_[off_ + 2]) << 8 | b_[off_ + 3];
  off_ += 4;
  return v;
}

Result<std::span<const uint8_t>> Reader::Take(size_t n) {
  if (b_.size() - off_ < n) return Short();
  auto v = b_.subspan(off_, n);
  off_ += n;
  return v;
}

// ---- Address ----

std::string Address::String() const {
  // The domain test comes first because a three-letter name plus its length byte also fills four
  // bytes and would print as IPv4.
  if (TYPE == kAddrDomain && !ADDR.empty()) {
    std::string name(ADDR.begin() + 1, ADDR.end());
    return JoinHostPort(name, PORT);
  }
  if (ADDR.size() == 4 || ADDR.size() == 16) return AddrPortValue().String();
  return AddrPort().String();
}

socks5::Addr Address::SocksAddr() const {
  socks5::Addr out;
  out.reserve(ADDR.size() + 3);
  switch (TYPE) {
    case kAddrDomain: out.push_back(socks5::kAtypDomainName); break;
    case kAddrIPv4: out.push_back(socks5::kAtypIPv4); break;
    case kAddrIPv6: out.push_back(socks5::kAtypIPv6); break;
    default: out.push_back(0x00); break;
  }
  // SOCKS5 also puts a length byte before a domain name, so ADDR is copied unchanged and only the
  // type byte is translated.
  out.insert(out.end(), ADDR.begin(), ADDR.end());
  out.push_back(uint8_t(PORT >> 8));
  out.push_back(uint8_t(PORT));
  return out;
}

AddrPort Address::AddrPortValue() const {
  if (ADDR.size() == 4) return AddrPort(IP::From4(std::span<const uint8_t, 4>(ADDR.data(), 4)), PORT);
  if (ADDR.size() == 16) return AddrPort(IP::From16(std::span<const uint8_t, 16>(ADDR.data(), 16)), PORT);
  return AddrPort();
}

void Address::WriteTo(std::vector<uint8_t>& out) const {
  out.push_back(TYPE);
  if (TYPE == kAddrNone) return;
  out.insert(out.end(), ADDR.begin(), ADDR.end());
  PutU16(out, PORT);
}

Result<Address> ReadAddress(Reader& r, bool noneForm) {
  Address a;
  auto t = r.Byte();
  if (!t) return t.error();
  a.TYPE = *t;
  switch (a.TYPE) {
    case kAddrDomain: {
      auto l = r.Byte();
      if (!l) return l.error();
      auto name = r.Take(*l);
      if (!name) return name.error();
      a.ADDR.reserve(*l + 1);
      // The length byte is kept: "abc" is stored as 3, 'a', 'b', 'c', ready for WriteTo and
      // SocksAddr.
      a.ADDR.push_back(*l);
      a.ADDR.insert(a.ADDR.end(), name->begin(), name->end());
      break;
    }
    case kAddrIPv4:
    case kAddrIPv6: {
      auto b = r.Take(a.TYPE == kAddrIPv4 ? 4 : 16);
      if (!b) return b.error();
      a.ADDR.assign(b->begin(), b->end());
      break;
    }
    default: break;
  }
  // Without noneForm, type 0xff is read like an unknown type: no address bytes, but a port must
  // follow.
  if (a.TYPE == kAddrNone && noneForm) return a;
  auto p = r.U16();
  if (!p) return p.error();
  a.PORT = *p;
  return a;
}

namespace {

Result<Address> DomainAddress(std::string_view name, uint16_t port) {
  // The length must fit one byte; 256 would be stored as 0 and the name bytes would be read as
  // what follows.
  if (name.size() > 255) return Errorf("tuic: host name of %d bytes is longer than 255", name.size());
  Address a;
  a.TYPE = kAddrDomain;
  a.ADDR.reserve(name.size() + 1);
  a.ADDR.push_back(uint8_t(name.size()));
  a.ADDR.insert(a.ADDR.end(), name.begin(), name.end());
  a.PORT = port;
  return a;
}

}  // namespace

Result<Address> NewAddress(const constant::Metadata& m) {
  // A host name wins even when DstIP is valid, which leaves resolving it to the server.
  if (!m.Host.empty()) return DomainAddress(m.Host, m.DstPort);
  if (m.DstIP.IsValid()) return NewAddressAddrPort(AddrPort(m.DstIP, m.DstPort));
  return DomainAddress("", m.DstPort);
}

Address NewAddressAddrPort(const AddrPort& ap) {
  Address a;
  IP ip = ap.Addr().Unmap();
  if (ip.Is4()) {
    a.TYPE = kAddrIPv4;
    auto b = ip.As4();
    a.ADDR.assign(b.begin(), b.end());
  } else {
    a.TYPE = kAddrIPv6;
    auto b = ip.As16();
    a.ADDR.assign(b.begin(), b.end());
  }
  a.PORT = ap.Port();
  return a;
}

Result<Address> NewAddressNetAddr(const NetAddr& na) {
  if (na.IsIP()) return NewAddressAddrPort(na.AddrPortValue());
  const std::string text = na.String();
  if (auto ap = AddrPort::Parse(text)) return NewAddressAddrPort(*ap);
  auto hp = SplitHostPort(text);
  if (!hp) return hp.error();
  unsigned port = 0;
  const auto& ps = hp->second;
  auto pr = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The whole text must be a number up to 65535; "80x", "http" and 70000 all give port 0 rather
  // than an error.
  if (pr.ec != std::errc() || pr.ptr != ps.data() + ps.size() || port > 0xffff) port = 0;
  if (auto ip = IP::Parse(hp->first)) return NewAddressAddrPort(AddrPort(*ip, uint16_t(port)));
  return DomainAddress(hp->first, uint16_t(port));
}

Address NoneAddress() { return Address{}; }

// ---- shared definitions ----

const Error ErrClientClosed = NewError("tuic: client closed");
const Error ErrTooManyOpenStreams = NewError("tuic: too many open streams");

bool IsNetworkError(const Error& err) {
  if (!err) return false;
  if (IsTimeout(err)) return true;
  if (As<component::quic::IdleTimeoutError>(err) || As<component::quic::StatelessResetError>(err)) return true;
  return static_cast<bool>(err.Code());
}

void AuthGate::Decide(const ConnectionPtr& conn, bool ok, uint64_t code, std::string_view reason, bool close) {
  // The first decision stands, so a timeout arriving after a successful authentication neither
  // changes ok_ nor closes the connection.
  if (decided_) return;
  decided_ = true;
  ok_ = ok;
  if (!ok && close && conn) (void)conn->CloseWithError(code, std::string(reason));
  waiters_.NotifyAll();
  // The callback is moved out before it runs, so it is called at most once and its captures are
  // freed afterwards.
  if (ok && onAccepted_) std::exchange(onAccepted_, nullptr)();
}

awaitable<bool> AuthGate::Wait() {
  // Returns at once when already decided; otherwise each wake-up checks decided_ again.
  while (!decided_) {
    if (auto w = co_await waiters_.Wait(); !w) co_return false;
  }
  co_return ok_;
}

// ---- quicStreamConn ----

quicStreamConn::~quicStreamConn() { (void)Close(); }

awaitable<Result<size_t>> quicStreamConn::Write(std::span<const uint8_t> b) {
  if (closed_) co_return ErrNetClosing;
  auto stream = stream_;
  // Counts overlapping writes, since Close may run during the suspension. Members are used after
  // it, so the caller must keep this object alive until the write returns.
  writing_++;
  auto r = co_await stream->Write(b);
  writing_--;
  // With two writes in progress at Close, the first to return leaves writing_ at 1 and the second
  // finishes the sending side.
  if (finPending_ && writing_ == 0) {
    finPending_ = false;
    closeErr_ = stream->CloseWrite();
  }
  co_return r;
}

Result<void> quicStreamConn::Close() {
  if (closed_) return closeErr_;
  // Set before anything else, so a second call, such as the destructor's, returns the stored
  // result without running closeDeferFn_ again.
  closed_ = true;
  (void)stream_->SetWriteDeadline(SteadyClock::now());
  stream_->CancelRead(0);
  if (writing_ > 0) {
    finPending_ = true;
  } else {
    closeErr_ = stream_->CloseWrite();
  }
  if (auto fn = std::exchange(closeDeferFn_, nullptr)) fn();
  return closeErr_;
}

awaitable<Result<std::vector<uint8_t>>> ReadUniStream(component::quic::Stream& s, size_t limit) {
  std::vector<uint8_t> out;
  uint8_t chunk[4096];
  for (;;) {
    auto r = co_await s.Read(chunk);
    if (!r) {
      if (Is(r.error(), ErrEOF)) co_return out;
      co_return r.error();
    }
    // Checked before appending, so out never exceeds limit: at 5000, a read of 4096 followed by
    // 1000 fails, while exactly 5000 bytes pass.
    if (out.size() + *r > limit) co_return Errorf("tuic: unidirectional stream longer than %d bytes", limit);
    out.insert(out.end(), chunk, chunk + *r);
  }
}

awaitable<Result<size_t>> PeekCommand(common::net::BufferedConn& c, std::function<Result<void>(Reader&)> decode,
                                      size_t limit) {
  size_t want = 2;
  for (;;) {
    auto p = co_await c.Peek(want);
    if (!p) {
      // A failure with nothing buffered is reported as a clean end; with part of a command
      // buffered, the end of the stream becomes ErrUnexpectedEOF.
      if (c.Buffered() == 0) co_return ErrEOF;
      co_return Is(p.error(), ErrEOF) ? ErrUnexpectedEOF : p.error();
    }
    // Everything buffered so far, which may hold more than was asked for.
    std::span<const uint8_t> have = c.Reader() ? c.Reader()->BufferedBytes() : *p;
    if (have.size() > limit) have = have.first(limit);
    // Each round decodes again from the first byte, so decode must overwrite, not add to, what an
    // earlier short attempt left behind.
    Reader r(have);
    auto d = decode(r);
    if (d) {
      auto n = r.Offset();
      auto dr = co_await c.Discard(n);
      if (!dr) co_return dr.error();
      co_return n;
    }
    if (!Is(d.error(), ErrEOF) && !Is(d.error(), ErrUnexpectedEOF)) co_return d.error();
    if (have.size() >= limit) co_return d.error();
    // Asks for at least one byte beyond what is buffered, or Peek could return the same bytes
    // again. With want 2 and 10 buffered, the next want is 11.
    want = std::min(limit, std::max(want + 1, c.Buffered() + 1));
  }
}

Error DatagramTooLarge(size_t maxPayload) {
  // The limit travels as a typed detail too, so a caller can get the number without parsing the
  // text.
  return WithDetail(Sprintf("quic: datagram too large (at most %d bytes)", maxPayload),
                    component::quic::DatagramTooLargeError{maxPayload});
}

NetAddr ServerSourceAddr(const std::string& connectionId, uint64_t id, const NetAddr& remote) {
  // The id in the host name gives associations of one client distinct source addresses although
  // they share the same remote.
  return NetAddr::Host("tuic", "tuic-" + connectionId + "-" + std::to_string(id), 0).WithRaw(remote);
}

}  // namespace engine::transport::tuic::types
