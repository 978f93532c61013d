/*
 * Converts OpenVPN control packets to bytes and back, and moves whole packets over stream or
 * datagram connections. Encode joins the plain body with a header of opcode, key id and session
 * id, or hands both to a cryptor; DecodeControlPacket undoes this and leaves the body to
 * DecodeControlPlain. The two carriers return one packet per ReadPacket, the stream one by length
 * prefix and the datagram one in batches where it can. Datagram sends that fail without ending the
 * socket come back marked as dropped, with the cause kept inside.
 */
#include "core/engine/transport/openvpn/packet.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/openvpn/crypt.h"

namespace engine::transport::openvpn {

std::string OpcodeString(Opcode op) {
  switch (op) {
    case P_CONTROL_HARD_RESET_CLIENT_V1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case P_CONTROL_HARD_RESET_SERVER_V1: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case P_CONTROL_SOFT_RESET_V1: return "P_CONTROL_SOFT_RESET_V1";
    case P_CONTROL_V1: return "P_CONTROL_V1";
    case P_ACK_V1: return "P_ACK_V1";
    case P_DATA_V1: return "P_DATA_V1";
    case P_CONTROL_HARD_RESET_CLIENT_V2: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case P_CONTROL_HARD_RESET_SERVER_V2: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case P_DATA_V2: return "P_DATA_V2";
    case P_CONTROL_HARD_RESET_CLIENT_V3: return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case P_CONTROL_WKC_V1: return "P_CONTROL_WKC_V1";
    default: return "P_UNKNOWN";
  }
}

// Leaves out 6 and 9, the data opcodes, as well as 0 and everything above 11. Both the encoder and
// the decoder refuse a packet on this answer.
bool IsControlOpcode(Opcode op) {
  switch (op) {
    case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 10: case 11: return true;
    default: return false;
  }
}

// The body is a count byte, the acknowledged ids in big-endian order, the remote session id if
// there are ids, then the message id and payload unless this is an ack. A message id or payload
// set on an ack is left out without an error.
Result<Bytes> EncodePlain(const ControlPacket& p) {
  if (!IsControlOpcode(p.opcode)) return Errorf("opcode %s is not a control opcode", OpcodeString(p.opcode));
  if (p.ack_ids.size() > kMaxAckIDs) return Errorf("too many ack ids: %d", p.ack_ids.size());
  const size_t n = p.ack_ids.size();
  const bool reliable = p.opcode != P_ACK_V1;
  // An ack of two ids takes 1 + 8 + 8 = 17 bytes; a control message with no acks and 100 bytes of
  // payload takes 1 + 4 + 100 = 105. The writes below must follow this sum exactly.
  Bytes out(1 + 4 * n + (n ? 8 : 0) + (reliable ? 4 + p.payload.size() : 0));
  uint8_t* w = out.data();
  *w++ = uint8_t(n);
  for (uint32_t id : p.ack_ids) {
    PutBE32(w, id);
    w += 4;
  }
  if (n) {
    std::memcpy(w, p.ack_remote_session.data(), 8);
    w += 8;
  }
  if (reliable) {
    PutBE32(w, p.message_id);
    w += 4;
    if (!p.payload.empty()) std::memcpy(w, p.payload.data(), p.payload.size());
  }
  return out;
}

// The packet id and time go only to the cryptor; without one they are ignored.
Result<Bytes> Encode(const ControlPacket& p, const ControlCryptor* crypt, uint32_t packet_id, uint32_t packet_time) {
  auto body = EncodePlain(p);
  if (!body) return body.error();
  uint8_t header[kControlHeaderSize];
  // The opcode fills the top five bits and the key id the low three: opcode 7 with key 0 gives
  // 0x38, opcode 4 with key 2 gives 0x22.
  header[0] = uint8_t(p.opcode << 3 | (p.key_id & 7));
  std::memcpy(header + 1, p.local_session.data(), 8);
  if (crypt) return crypt->Wrap(header, packet_id, packet_time, *body);
  Bytes out(kControlHeaderSize + body->size());
  std::memcpy(out.data(), header, kControlHeaderSize);
  std::memcpy(out.data() + kControlHeaderSize, body->data(), body->size());
  return out;
}

Result<DecodedControl> DecodeControlPacket(const ControlCryptor* crypt, std::span<const uint8_t> b) {
  DecodedControl d;
  // With a cryptor, header and body are views into these two buffers, so the buffers have to live
  // as long as the parsing does.
  Bytes unwrapped_header, unwrapped_body;
  std::span<const uint8_t> header, body;
  if (crypt) {
    auto u = crypt->Unwrap(b);
    if (!u) return u.error();
    // Checked before the opcode and session id are read at fixed offsets from the header.
    if (u->header.size() != kControlHeaderSize) return Errorf("invalid control header length %d", u->header.size());
    d.packet_id = u->packet_id;
    d.packet_time = u->packet_time;
    unwrapped_header = std::move(u->header);
    unwrapped_body = std::move(u->body);
    header = unwrapped_header;
    body = unwrapped_body;
  } else {
    // The extra byte is the ack count, which every control body starts with.
    if (b.size() < kControlHeaderSize + 1) return NewError("control packet too short");
    header = b.first(kControlHeaderSize);
    body = b.subspan(kControlHeaderSize);
  }
  const Opcode op = OpcodeOf(header[0]);
  if (!IsControlOpcode(op)) return Errorf("opcode %s is not a control opcode", OpcodeString(op));
  auto plain = DecodeControlPlain(op, body);
  if (!plain) return plain.error();
  d.packet.opcode = op;
  d.packet.key_id = header[0] & 7;
  std::memcpy(d.packet.local_session.data(), header.data() + 1, 8);
  d.packet.ack_ids = std::move(plain->ack_ids);
  d.packet.ack_remote_session = plain->remote;
  d.packet.message_id = plain->message_id;
  d.packet.payload = std::move(plain->payload);
  return d;
}

Result<ControlPlain> DecodeControlPlain(Opcode op, std::span<const uint8_t> body) {
  if (body.empty()) return NewError("control payload too short");
  const size_t n = body[0];
  // The limit is tested before the count is used for the length check and the reserve.
  if (n > kMaxAckIDs) return Errorf("control ack array exceeds %d entries", kMaxAckIDs);
  if (body.size() < 1 + 4 * n) return NewError("control ack array truncated");
  ControlPlain out;
  size_t at = 1;
  out.ack_ids.reserve(n);
  for (size_t i = 0; i < n; ++i, at += 4) out.ack_ids.push_back(BE32(body.data() + at));
  if (n > 0) {
    // The checks so far guarantee that at is not beyond the end, so this subtraction cannot wrap
    // around.
    if (body.size() - at < 8) return NewError("control ack remote session truncated");
    std::memcpy(out.remote.data(), body.data() + at, 8);
    at += 8;
  }
  if (op != P_ACK_V1) {
    if (body.size() - at < 4) return NewError("control message id truncated");
    out.message_id = BE32(body.data() + at);
    at += 4;
    // The rest of the packet is the payload, and it may be empty.
    out.payload.assign(body.begin() + at, body.end());
  } else if (at != body.size()) {
    // An ack must end right after its ids and session: with one id that is 1 + 4 + 8 = 13 bytes,
    // and a fourteenth is refused.
    return NewError("ack packet has trailing payload");
  }
  return out;
}

// ---- dropped datagrams and terminal errors ----

const Error ErrPacketDropped = NewError("openvpn packet dropped");

namespace {
struct packetDroppedError {
  Error cause;
};
}  // namespace

// Both the dropped marker and the cause are listed as causes, so Is matches either one. An empty
// cause is allowed and leaves just the marker.
Error NewPacketDroppedError(Error cause) {
  std::string text = ErrPacketDropped.Message();
  if (cause) text += ": " + cause.Message();
  std::vector<Error> causes{ErrPacketDropped};
  if (cause) causes.push_back(cause);
  return WithDetail(std::move(text), packetDroppedError{cause}, std::move(causes));
}

// Gives back the error that the dropped wrapper was built with, which is empty if it had none.
// Other errors are returned unchanged.
Error DroppedCause(const Error& err) {
  if (auto* d = As<packetDroppedError>(err)) return d->cause;
  return err;
}

// Tells errors after which the carrier is finished, such as a closed socket or a passed deadline,
// from those that cost one datagram. No error is not terminal.
bool terminalPacketIOError(const Error& err) {
  if (!err) return false;
  return IsClosed(err) || Is(err, ErrNetClosing) || IsCode(err, std::errc::bad_file_descriptor) ||
         Is(err, ErrDeadlineExceeded) || IsTimeout(err);
}

// ---- carriers ----

namespace {

// The largest frame is 2 + 65535 bytes, one less than this, so an incomplete frame at the start of
// the buffer always leaves room to read more.
constexpr size_t kStreamReadChunk = 65536 + 2;
// Larger than the biggest UDP payload, so no datagram is cut short.
constexpr size_t kDatagramReadSize = 65536;

class streamPacketIO final : public PacketIO {
 public:
  explicit streamPacketIO(ConnPtr conn) : conn_(std::move(conn)) {}

  // Reads ahead into one buffer so that a burst of small packets costs one read, not two per
  // packet; every packet still leaves in a buffer of its own.
  awaitable<Result<Packet>> ReadPacket() override {
    if (rbuf_.empty()) rbuf_.resize(kStreamReadChunk);
    while (true) {
      const size_t have = rend_ - rstart_;
      if (have >= 2) {
        const size_t n = BE16(rbuf_.data() + rstart_);
        // The length is not consumed, so a further call meets the same two bytes and fails again.
        if (n == 0) co_return NewError("empty openvpn TCP packet");
        if (have >= 2 + n) {
          Packet p = Packet::FromPoolForOverwrite(n);
          p.Write(std::span<const uint8_t>(rbuf_.data() + rstart_ + 2, n));
          rstart_ += 2 + n;
          // Starting over at the front when everything has been handed out saves the move below.
          if (rstart_ == rend_) rstart_ = rend_ = 0;
          co_return p;
        }
      }
      // Moves the unread part forward only when the tail could not take a whole frame. With
      // rstart_ at 60000 and rend_ at 60010 only 5528 bytes are free, so the 10 unread ones go to
      // the front. The ranges may overlap, hence memmove.
      if (rstart_ > 0 && rbuf_.size() - rend_ < 2 + 65535) {
        std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
        rend_ -= rstart_;
        rstart_ = 0;
      }
      auto r = co_await conn_->Read(std::span<uint8_t>(rbuf_.data() + rend_, rbuf_.size() - rend_));
      if (!r) co_return r.error();
      rend_ += *r;
    }
  }

  awaitable<Result<void>> WritePacket(std::span<const uint8_t> packet) override {
    // The length prefix has 16 bits, so a longer packet could not be framed.
    if (packet.size() > 65535) co_return Errorf("openvpn TCP packet too large: %d", packet.size());
    // Prefix and packet share one buffer so that they go out in a single write.
    auto staging = common::pool::GetForOverwrite(int64_t(packet.size() + 2));
    PutBE16(staging.data(), uint16_t(packet.size()));
    if (!packet.empty()) std::memcpy(staging.data() + 2, packet.data(), packet.size());
    auto w = co_await conn_->Write(std::span<const uint8_t>(staging.data(), packet.size() + 2));
    // Returned to the pool before the result is looked at, so a failed write does not keep the
    // buffer.
    common::pool::Put(std::move(staging));
    if (!w) co_return w.error();
    co_return Ok();
  }

  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  ConnPtr conn_;
  Bytes rbuf_;
  // The unread bytes are those from rstart_ up to, but not including, rend_.
  size_t rstart_ = 0, rend_ = 0;
};

constexpr int kSocketBuffer = 4 << 20;

class datagramPacketIO final : public PacketIO {
 public:
  datagramPacketIO(ConnPtr conn, bool recoverable) : conn_(std::move(conn)), recoverable_udp_(recoverable) {
    // The server's bursts must not overflow the socket while the loop works on other things:
    // each datagram dropped there is a lost segment of a tunnelled connection.
    sock_ = common::net::SocketUnder(conn_.get());
    common::net::GrowSocketBuffers(sock_, kSocketBuffer);
  }

  // Over the system's own socket the datagrams already waiting come in with one recvmmsg;
  // otherwise one read. Either way each lands in a scratch array of 65,536 bytes and moves
  // into a pooled buffer of its own size, so that queued packets do not each pin 64 KiB.
  awaitable<Result<Packet>> ReadPacket() override {
    if (sock_) co_return co_await readBatched();
    if (!scratch_) scratch_ = Packet::FromPoolForOverwrite(kDatagramReadSize);
    scratch_.Reset();
    auto r = co_await conn_->Read(scratch_.FreeBytes());
    if (!r) co_return r.error();
    // An empty datagram still becomes a packet of length zero; only the buffer request is raised
    // to one byte.
    Packet p = Packet::FromPoolForOverwrite(*r ? *r : 1);
    p.Write(scratch_.FreeBytes().first(*r));
    co_return p;
  }

  awaitable<Result<Packet>> readBatched() {
    while (true) {
      if (next_ < count_) {
        const size_t i = next_++;
        Packet p = Packet::FromPoolForOverwrite(lens_[i] ? lens_[i] : 1);
        p.Write(slots_[i].FreeBytes().first(lens_[i]));
        co_return p;
      }
      // The slots are refilled only after the whole batch has been handed out, since the next
      // receive overwrites them.
      next_ = count_ = 0;
      // Allocated on the first read, because eight slots of 64 KiB come to 512 KiB, which a
      // carrier without a socket of its own does not need.
      if (slots_.empty()) {
        slots_.resize(kReadBatch);
        for (auto& s : slots_) s = Packet::FromPoolForOverwrite(kDatagramReadSize);
      }
      mmsghdr msgs[kReadBatch] = {};
      iovec iov[kReadBatch];
      for (size_t i = 0; i < kReadBatch; ++i) {
        // The kernel writes into the slots' free space and nothing marks it as used, so the same
        // space is offered again for each batch.
        iov[i] = {slots_[i].FreeBytes().data(), slots_[i].FreeLen()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // Must not block, as that would stop the whole event loop. With nothing waiting it fails
      // with EAGAIN, and the coroutine then suspends until the socket is readable.
      const int n = ::recvmmsg(sock_->NativeHandle(), msgs, kReadBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        for (int i = 0; i < n; ++i) lens_[size_t(i)] = msgs[i].msg_len;
        count_ = size_t(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        co_return SysError("read", std::error_code(errno, std::system_category()));
      auto w = co_await sock_->WaitReadable();
      if (!w) co_return w.error();
    }
  }

  awaitable<Result<void>> WritePacket(std::span<const uint8_t> packet) override {
    auto w = co_await conn_->Write(packet);
    if (w) co_return Ok();
    // The Conn interface reports no partial count on failure: a failed write wrote nothing.
    if (!recoverable_udp_ || terminalPacketIOError(w.error())) co_return w.error();
    // The wrapper leaves the decision to the caller, which can carry on after a lost datagram or
    // look at the cause.
    co_return NewPacketDroppedError(w.error());
  }

  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  static constexpr size_t kReadBatch = 8;
  ConnPtr conn_;
  bool recoverable_udp_;
  Packet scratch_;
  // Null when conn_ does not sit on a kernel socket; reads then go through conn_ one at a time.
  UDPConn* sock_ = nullptr;  // the kernel socket under conn_, which keeps it alive
  std::vector<Packet> slots_;
  size_t lens_[kReadBatch] = {};
  // Slots from next_ up to count_ are received but not yet handed out; equal values mean the batch
  // is used up.
  size_t next_ = 0, count_ = 0;
};

}  // namespace

PacketIOPtr NewStreamPacketIO(ConnPtr conn) { return std::make_shared<streamPacketIO>(std::move(conn)); }
// With recoverable_udp false, each write error reaches the caller as it is, without the dropped
// wrapper.
PacketIOPtr NewDatagramPacketIO(ConnPtr conn, bool recoverable_udp) {
  return std::make_shared<datagramPacketIO>(std::move(conn), recoverable_udp);
}

}  // namespace engine::transport::openvpn
