/*
 * Encodes and decodes the messages that open and steer a mux carrier, and wraps a connection in a
 * layer of framed filler. The Put functions fill a caller's buffer and return the length used. The
 * Read functions take bytes from a Conn, so their calls must follow the order on the wire: the
 * preface first, then for a stream its request, its status and its payload. PaddingConn keeps a
 * frame count for each direction and sits between the carrier and whatever runs after the preface.
 */
#include "core/engine/transport/mux/protocol.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/engine/common/utils/fastrand.h"
#include "core/engine/transport/mux/wire.h"
#include "core/engine/transport/socks5/socks5.h"

namespace engine::transport::mux {


namespace {

// Skips n bytes of the stream.
awaitable<Result<void>> SkipBytes(Conn& c, size_t n) {
  std::array<uint8_t, 512> scratch;
  while (n > 0) {
    // The fixed buffer bounds memory whatever n is: 1200 bytes go as 512, 512 and 176.
    const size_t k = std::min(n, scratch.size());
    auto r = co_await ReadFull(c, std::span(scratch.data(), k));
    if (!r) co_return r;
    n -= k;
  }
  co_return Ok();
}

}  // namespace

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name.empty() || name == "h2mux") return Protocol::kH2Mux;
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  return Errorf("unknown protocol: %s", std::string(name));
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::kSmux: return "smux";
    case Protocol::kYamux: return "yamux";
    case Protocol::kH2Mux: return "h2mux";
  }
  return "unknown";
}

NetAddr CarrierDestination() { return NetAddr::Host("tcp", std::string(kCarrierHost), kCarrierPort); }

// kMaxPrefaceLen and PaddingConn's wbuf_ leave room for 767 filler bytes, so a wider range here
// needs both enlarged.
uint16_t RandomPaddingLen() { return uint16_t(256 + common::utils::FastRandN(512)); }

// With padding and a padding_len of 300 this gives 01, the protocol byte, 01, 01 2C and 300 zeros,
// 305 bytes in all. Version 0 without padding gives two bytes.
size_t PutPreface(uint8_t* out, Preface p, uint16_t padding_len) {
  size_t n = 0;
  // The flag byte exists only from version 1 on, so padding overrides a lower version in p.
  const uint8_t version = p.padding ? kVersion1 : p.version;
  out[n++] = version;
  out[n++] = uint8_t(p.protocol);
  if (version >= kVersion1) {
    out[n++] = p.padding ? 1 : 0;
    if (p.padding) {
      padding_len = std::min<uint16_t>(padding_len, 767);
      wire::PutU16BE(out + n, padding_len);
      n += 2;
      std::memset(out + n, 0, padding_len);
      n += padding_len;
    }
  }
  return n;
}

awaitable<Result<Preface>> ReadPreface(Conn& c) {
  std::array<uint8_t, 2> head;
  auto r = co_await ReadFull(c, head);
  if (!r) co_return r.error();
  Preface p;
  p.version = head[0];
  // Refused before reading on, because what follows the first two bytes depends on the version.
  if (p.version > kVersion1) co_return Errorf("unsupported version: %d", int(p.version));
  if (head[1] > uint8_t(Protocol::kH2Mux)) co_return Errorf("unknown protocol: %d", int(head[1]));
  p.protocol = Protocol(head[1]);
  if (p.version >= kVersion1) {
    std::array<uint8_t, 1> flag;
    auto f = co_await ReadFull(c, flag);
    if (!f) co_return f.error();
    p.padding = flag[0] != 0;
    if (p.padding) {
      std::array<uint8_t, 2> len;
      auto l = co_await ReadFull(c, len);
      if (!l) co_return l.error();
      // The filler is read off here so that the connection stands at the first byte after the
      // preface on return.
      auto d = co_await SkipBytes(c, wire::GetU16BE(len.data()));
      if (!d) co_return d.error();
    }
  }
  co_return p;
}

// On an address error the flags are already in out, so its content must not be sent. UDP with
// packet addresses sets both bits, which puts 00 03 in front of the address.
Result<size_t> PutStreamRequest(uint8_t* out, const StreamRequest& req) {
  uint16_t flags = 0;
  if (req.udp) flags |= kFlagUDP;
  if (req.packet_addr) flags |= kFlagAddr;
  wire::PutU16BE(out, flags);
  auto n = socks5::PutAddr(out + 2, req.destination);
  if (!n) return n.error();
  return 2 + *n;
}

awaitable<Result<StreamRequest>> ReadStreamRequest(Conn& c) {
  std::array<uint8_t, 2> head;
  auto r = co_await ReadFull(c, head);
  if (!r) co_return r.error();
  const uint16_t flags = wire::GetU16BE(head.data());
  std::array<uint8_t, socks5::kMaxAddrLen> abuf;
  auto a = co_await socks5::ReadAddr(c, abuf);
  if (!a) co_return a.error();
  StreamRequest req;
  req.udp = flags & kFlagUDP;
  req.packet_addr = flags & kFlagAddr;
  const std::string network = req.udp ? "udp" : "tcp";
  // An address that converts to IP and port is used directly; otherwise it goes through its text
  // form and NetAddr::Parse.
  auto ap = socks5::AddrUDPAddr(*a);
  if (ap) {
    req.destination = NetAddr(network, *ap);
  } else {
    auto parsed = NetAddr::Parse(network, socks5::AddrString(*a));
    if (!parsed) co_return parsed.error();
    req.destination = *parsed;
  }
  co_return req;
}

// The top bit of a length byte says that another follows: a size of 300 becomes AC 02, and an
// empty text is a single 00.
size_t PutVString(uint8_t* out, std::string_view s) {
  size_t n = 0;
  uint64_t v = s.size();
  while (v >= 0x80) {
    out[n++] = uint8_t(v | 0x80);
    v >>= 7;
  }
  out[n++] = uint8_t(v);
  std::memcpy(out + n, s.data(), s.size());
  return n + s.size();
}

awaitable<Result<std::string>> ReadVString(Conn& c) {
  uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    // Ten bytes use the shifts 0 to 63; an eleventh would shift past the 64-bit value.
    if (shift > 63) co_return NewError("varint overflows a 64-bit integer");
    std::array<uint8_t, 1> b;
    auto r = co_await ReadFull(c, b);
    if (!r) co_return r.error();
    len |= uint64_t(b[0] & 0x7f) << shift;
    if (!(b[0] & 0x80)) break;
  }
  // Tested before the string is allocated, so a huge announced length costs no memory.
  if (len > 65536) co_return Errorf("message too long: %d", len);
  std::string s(len, '\0');
  if (len > 0) {
    auto r = co_await ReadFull(c, std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
    if (!r) co_return r.error();
  }
  co_return s;
}

awaitable<Result<void>> WriteStreamStatus(Conn& c, const Error& err) {
  if (!err) {
    const uint8_t ok[] = {kStatusSuccess};
    auto w = co_await c.Write(ok);
    if (!w) co_return w.error();
    co_return Ok();
  }
  // The cut matches the limit in ReadVString, which would otherwise refuse the whole text.
  const std::string text = err.Message().substr(0, 65536);
  // Room for the longest varint, trimmed afterwards: a 7-byte text reserves 18 bytes and sends 9.
  std::vector<uint8_t> out(1 + 10 + text.size());
  out[0] = kStatusError;
  out.resize(1 + PutVString(out.data() + 1, text));
  auto w = co_await c.Write(out);
  if (!w) co_return w.error();
  co_return Ok();
}

awaitable<Result<void>> ReadStreamStatus(Conn& c) {
  std::array<uint8_t, 1> status;
  auto r = co_await ReadFull(c, status);
  if (!r) co_return r.error();
  if (status[0] == kStatusSuccess) co_return Ok();
  if (status[0] != kStatusError) co_return Errorf("unknown response status: %d", int(status[0]));
  auto msg = co_await ReadVString(c);
  if (!msg) co_return msg.error();
  co_return Errorf("remote error: %s", *msg);
}

awaitable<Result<Datagram>> ReadStreamDatagram(Conn& c, std::span<uint8_t> b, bool with_addr) {
  Datagram d;
  if (with_addr) {
    std::array<uint8_t, socks5::kMaxAddrLen> abuf;
    auto a = co_await socks5::ReadAddr(c, abuf);
    if (!a) co_return a.error();
    // An address that converts in neither way leaves d.addr unset, and the rest is still read to
    // keep the framing.
    if (auto ap = socks5::AddrUDPAddr(*a)) {
      d.addr = NetAddr("udp", *ap);
    } else if (auto parsed = NetAddr::Parse("udp", socks5::AddrString(*a))) {
      d.addr = *parsed;
    }
  }
  std::array<uint8_t, 2> len;
  auto l = co_await ReadFull(c, len);
  if (!l) co_return l.error();
  const size_t n = wire::GetU16BE(len.data());
  const size_t keep = std::min(n, b.size());
  if (keep > 0) {
    auto r = co_await ReadFull(c, b.first(keep));
    if (!r) co_return r.error();
  }
  // Reading off the cut tail leaves the stream at the next datagram: 1500 bytes into a 1200-byte b
  // keep 1200 and skip 300.
  auto skipped = co_await SkipBytes(c, n - keep);
  if (!skipped) co_return skipped.error();
  d.n = keep;
  co_return d;
}

awaitable<Result<void>> WriteBrutalRequest(Conn& c, uint64_t receive_bps) {
  std::array<uint8_t, 8> out;
  wire::PutU64BE(out.data(), receive_bps);
  auto w = co_await c.Write(out);
  if (!w) co_return w.error();
  co_return Ok();
}

awaitable<Result<uint64_t>> ReadBrutalRequest(Conn& c) {
  std::array<uint8_t, 8> in;
  auto r = co_await ReadFull(c, in);
  if (!r) co_return r.error();
  co_return wire::GetU64BE(in.data());
}

awaitable<Result<void>> WriteBrutalResponse(Conn& c, uint64_t receive_bps, const Error& err) {
  // A refusal carries a status and text but no rate, so ReadBrutalResponse stops after the status.
  if (err) {
    auto s = co_await WriteStreamStatus(c, err);
    co_return s;
  }
  std::array<uint8_t, 9> out;
  out[0] = kStatusSuccess;
  wire::PutU64BE(out.data() + 1, receive_bps);
  auto w = co_await c.Write(out);
  if (!w) co_return w.error();
  co_return Ok();
}

awaitable<Result<uint64_t>> ReadBrutalResponse(Conn& c) {
  auto s = co_await ReadStreamStatus(c);
  if (!s) co_return s.error();
  auto rate = co_await ReadBrutalRequest(c);
  co_return rate;
}

uint64_t BrutalSendRate(uint64_t up, uint64_t peer_receive) {
  // Zero from the peer sets no limit: with up at 100, a peer value of 0 gives 100 and one of 40
  // gives 40.
  if (peer_receive == 0) return up;
  return std::min(up, peer_receive);
}

namespace {

// Framed and plain bytes share one stream, so both ends must count frames alike: after
// kFirstPaddings frames in a direction, the next byte is plain data.
class PaddingConn final : public Conn {
 public:
  explicit PaddingConn(ConnPtr inner) : inner_(std::move(inner)), wbuf_(4 + 65535 + 767) {}

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (read_left_ == 0 && read_frames_ >= kFirstPaddings) {
      auto r = co_await inner_->Read(b);
      co_return r;
    }
    while (read_left_ == 0) {
      // The previous frame's filler goes before the next header.
      if (read_pad_ > 0) {
        auto d = co_await SkipBytes(*inner_, read_pad_);
        if (!d) co_return d.error();
        read_pad_ = 0;
      }
      // Reached when the last frame had no data: its filler is gone, so what follows is plain.
      if (read_frames_ >= kFirstPaddings) {
        auto r = co_await inner_->Read(b);
        co_return r;
      }
      std::array<uint8_t, 4> head;
      auto h = co_await ReadFull(*inner_, head);
      if (!h) co_return h.error();
      read_frames_++;
      read_left_ = wire::GetU16BE(head.data());
      read_pad_ = wire::GetU16BE(head.data() + 2);
    }
    // Stops at the end of the frame's data, or filler would be returned as payload.
    const size_t want = std::min(b.size(), read_left_);
    auto r = co_await inner_->Read(b.first(want));
    if (!r) co_return r;
    read_left_ -= *r;
    // The filler goes together with the last data byte, since after the last frame the shortcut at
    // the top reads from inner_ without looking at read_pad_.
    if (read_left_ == 0 && read_pad_ > 0) {
      auto d = co_await SkipBytes(*inner_, read_pad_);
      if (!d) co_return d.error();
      read_pad_ = 0;
    }
    co_return *r;
  }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    size_t done = 0;
    // The limit counts frames, not calls: a first write of 100000 bytes becomes frames of 65535
    // and 34465 and uses up two.
    while (write_frames_ < kFirstPaddings && done < b.size()) {
      const size_t n = std::min<size_t>(b.size() - done, 65535);
      const uint16_t pad = RandomPaddingLen();
      wire::PutU16BE(wbuf_.data(), uint16_t(n));
      wire::PutU16BE(wbuf_.data() + 2, pad);
      std::memcpy(wbuf_.data() + 4, b.data() + done, n);
      std::memset(wbuf_.data() + 4 + n, 0, pad);
      write_frames_++;
      auto w = co_await inner_->Write(std::span<const uint8_t>(wbuf_.data(), 4 + n + pad));
      if (!w) co_return w.error();
      done += n;
    }
    // A write that crosses the limit sends its rest unframed.
    if (done < b.size()) {
      auto w = co_await inner_->Write(b.subspan(done));
      if (!w) co_return w.error();
    }
    co_return b.size();
  }

  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<Conn> Upstream() const override { return inner_; }

 private:
  ConnPtr inner_;
  int read_frames_ = 0, write_frames_ = 0;
  size_t read_left_ = 0, read_pad_ = 0;
  // Holds one frame of the largest size. Its bytes are in use until inner_ has taken them, so one
  // Write must end before the next begins.
  std::vector<uint8_t> wbuf_;
};

}  // namespace

ConnPtr NewPaddingConn(ConnPtr inner) { return std::make_shared<PaddingConn>(std::move(inner)); }

}  // namespace engine::transport::mux
