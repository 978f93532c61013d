/*
 * Builds the client's side of a VLESS stream over an existing connection. The request header
 * travels in front of the first write's payload, and the response header is taken off before the
 * first read returns data; after that both directions pass straight to the wrapped connection. Two
 * flags, one per direction, record whether each header is done. When the flow asks for Vision, the
 * stream is wrapped once more by that layer. Datagrams are carried over a stream with a two-byte
 * big-endian length in front of each.
 */
#include "core/engine/transport/vless/vless.h"

#include <cstring>

#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/vless/vision/vision.h"

namespace engine::transport::vless {

namespace pool = common::pool;
using common::buf::Buffer;
using common::buf::ExtendedConnPtr;

const Error ErrUnexpectedResponseVersion = NewError("unexpected response version");
const Error ErrDatagramTooLong = NewError("datagram too long");

namespace {

constexpr uint8_t kAddonsFlowTag = 0x0A;  // field 1, length-delimited
constexpr uint8_t kAddonsSeedTag = 0x12;  // field 2, length-delimited

// Seven bits per byte, lowest group first, with the high bit set on all but the last byte: 300
// becomes AC 02.
void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// Moves *off past the bytes it consumes, also on failure. Fails when the input ends inside a
// number or when ten bytes in a row have the high bit set.
bool GetVarint(std::span<const uint8_t> b, size_t* off, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*off >= b.size()) return false;
    uint8_t c = b[(*off)++];
    *v |= uint64_t(c & 0x7F) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

}  // namespace

// An empty field is left out, so empty add-ons encode to zero bytes. A 16-byte flow gives 0A 10
// and then its bytes.
std::vector<uint8_t> EncodeAddons(const Addons& a) {
  std::vector<uint8_t> out;
  if (!a.Flow.empty()) {
    out.push_back(kAddonsFlowTag);
    PutVarint(out, a.Flow.size());
    out.insert(out.end(), a.Flow.begin(), a.Flow.end());
  }
  if (!a.Seed.empty()) {
    out.push_back(kAddonsSeedTag);
    PutVarint(out, a.Seed.size());
    out.insert(out.end(), a.Seed.begin(), a.Seed.end());
  }
  return out;
}

// Fields other than 1 and 2 are stepped over by their wire type, so extra fields do not fail the
// parse. When a field repeats, the last value wins.
Result<Addons> DecodeAddons(std::span<const uint8_t> b) {
  Addons a;
  size_t off = 0;
  while (off < b.size()) {
    uint64_t key = 0;
    if (!GetVarint(b, &off, &key)) return NewError("vless: addons: bad field key");
    // The low three bits are the wire type and the rest the field number: 0x0A is field 1, type 2.
    const uint64_t field = key >> 3;
    const unsigned wire = unsigned(key & 7);
    if (field == 0) return NewError("vless: addons: field number 0");
    uint64_t v = 0;
    switch (wire) {
      case 0:
        if (!GetVarint(b, &off, &v)) return NewError("vless: addons: cut varint");
        break;
      case 1:
        if (b.size() - off < 8) return NewError("vless: addons: cut fixed64");
        off += 8;
        break;
      case 5:
        if (b.size() - off < 4) return NewError("vless: addons: cut fixed32");
        off += 4;
        break;
      case 2: {
        // The length is compared with what is left before it is narrowed or added to off, so a
        // huge value cannot wrap past the end.
        if (!GetVarint(b, &off, &v) || v > b.size() - off) return NewError("vless: addons: cut field");
        auto body = b.subspan(off, size_t(v));
        off += size_t(v);
        if (field == 1) a.Flow.assign(body.begin(), body.end());
        if (field == 2) a.Seed.assign(body.begin(), body.end());
        break;
      }
      default:
        return NewError("vless: addons: bad wire type");
    }
  }
  return a;
}

Result<DstAddr> MakeDstAddr(bool udp, bool mux, std::string_view host, const IP& ip, uint16_t port) {
  DstAddr d;
  d.UDP = udp;
  d.Port = port;
  d.Mux = udp && mux;
  // A host name wins over ip. With neither, the result is a domain address of length zero.
  if (!host.empty() || !ip.IsValid()) {
    // The length goes into a single byte in front of the name.
    if (host.size() > 255) return Errorf("host too long: %d bytes", host.size());
    d.AddrType = kAtypDomainName;
    d.Addr.reserve(1 + host.size());
    d.Addr.push_back(uint8_t(host.size()));
    d.Addr.insert(d.Addr.end(), host.begin(), host.end());
  } else if (ip.Is4()) {
    d.AddrType = kAtypIPv4;
    auto b = ip.As4();
    d.Addr.assign(b.begin(), b.end());
  } else {
    d.AddrType = kAtypIPv6;
    auto b = ip.As16();
    d.Addr.assign(b.begin(), b.end());
  }
  return d;
}

Result<std::vector<uint8_t>> EncodeRequestHeader(const UUIDBytes& id, const std::optional<Addons>& addons,
                                                 const DstAddr& dst) {
  std::vector<uint8_t> a;
  if (addons) a = EncodeAddons(*addons);
  if (a.size() > 255) return NewError("vless: addons too long");
  std::vector<uint8_t> h;
  // 22 is the fixed part: version 1, id 16, add-ons length 1, command 1, port 2, address type 1.
  h.reserve(22 + a.size() + dst.Addr.size());
  h.push_back(kVersion);
  h.insert(h.end(), id.begin(), id.end());
  h.push_back(uint8_t(a.size()));
  h.insert(h.end(), a.begin(), a.end());
  // A mux request ends at the command; no port or address follows.
  if (dst.Mux) {
    h.push_back(kCommandMux);
    return h;
  }
  h.push_back(dst.UDP ? kCommandUDP : kCommandTCP);
  h.push_back(uint8_t(dst.Port >> 8));
  h.push_back(uint8_t(dst.Port));
  h.push_back(dst.AddrType);
  h.insert(h.end(), dst.Addr.begin(), dst.Addr.end());
  return h;
}

Conn::Conn(ExtendedConnPtr c, UUIDBytes id, std::optional<Addons> addons, DstAddr dst)
    : WrapperConn(std::move(c)), dst_(std::move(dst)), id_(id), addons_(std::move(addons)) {}

awaitable<Result<void>> Conn::ReadResponse() {
  uint8_t head[2];
  if (auto r = co_await ReadFull(*c_, head); !r) co_return r.error();
  if (head[0] != kVersion) co_return ErrUnexpectedResponseVersion;
  if (head[1] > 0) {
    // The server's add-ons carry nothing this client uses; a failure here shows on the
    // next read.
    uint8_t skip[255];
    (void)co_await ReadFull(*c_, std::span<uint8_t>(skip, head[1]));
  }
  received_ = true;
  co_return Ok();
}

// Header and payload leave in one buffer, so the header is not a write of its own; an empty
// payload still sends it. sent_ is set only after the write succeeds, so a second write must not
// start before the first has finished.
awaitable<Result<void>> Conn::WriteRequest(std::span<const uint8_t> payload) {
  auto h = EncodeRequestHeader(id_, addons_, dst_);
  if (!h) co_return h.error();
  Buffer b = Buffer::FromPool(h->size() + payload.size());
  b.Write(*h);
  b.Write(payload);
  if (auto w = co_await c_->WriteBuffer(std::move(b)); !w) co_return w.error();
  sent_ = true;
  co_return Ok();
}

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (!received_) {
    if (auto r = co_await ReadResponse(); !r) co_return r.error();
  }
  co_return co_await c_->Read(b);
}

awaitable<Result<void>> Conn::ReadBuffer(Buffer* b) {
  if (!received_) {
    if (auto r = co_await ReadResponse(); !r) co_return r.error();
  }
  co_return co_await c_->ReadBuffer(b);
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (sent_) co_return co_await c_->Write(b);
  if (auto w = co_await WriteRequest(b); !w) co_return w.error();
  // Counts the caller's bytes only, not the header sent with them.
  co_return b.size();
}

awaitable<Result<void>> Conn::WriteBuffer(Buffer b) {
  if (sent_) co_return co_await c_->WriteBuffer(std::move(b));
  // b stays in this coroutine's frame until the write is done, which keeps the span valid.
  auto w = co_await WriteRequest(b.Bytes());
  co_return w;
}

Result<ConnPtr> NewConn(ConnPtr conn, const Client& client, const DstAddr& dst) {
  auto c = std::make_shared<Conn>(common::buf::ToExtended(conn), client.uuid, client.addons, dst);
  if (client.addons && client.addons->Flow == XRV) {
    // c already holds its own copy of conn, so conn can be moved here, as the place where the
    // search for the outer layer starts.
    return vision::NewConn(c, std::move(conn), client.uuid);
  }
  return ConnPtr(c);
}

PacketConn::PacketConn(ConnPtr c, NetAddr rAddr)
    : c_(std::move(c)), writer_(common::buf::ToExtended(c_)), rAddr_(std::move(rAddr)) {}

awaitable<Result<Datagram>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  uint8_t head[2];
  if (auto r = co_await ReadFull(*c_, head); !r) co_return r.error();
  const size_t n = size_t(head[0]) << 8 | head[1];
  // For a datagram of 5000 bytes the loop discards 2048, 2048 and 904, then reports the short
  // buffer; the stream stays usable for the next call.
  if (b.size() < n) {
    // Read the datagram past, so the next length comes from a length field.
    uint8_t scratch[2048];
    size_t left = n;
    while (left > 0) {
      const size_t k = std::min(left, sizeof(scratch));
      if (auto r = co_await ReadFull(*c_, std::span<uint8_t>(scratch, k)); !r) co_return r.error();
      left -= k;
    }
    co_return ErrShortBuffer;
  }
  if (n > 0) {
    if (auto r = co_await ReadFull(*c_, b.subspan(0, n)); !r) co_return r.error();
  }
  co_return Datagram{n, rAddr_};
}

awaitable<Result<constant::PacketConn::Packet>> PacketConn::WaitReadFrom() {
  uint8_t head[2];
  if (auto r = co_await ReadFull(*c_, head); !r) co_return r.error();
  const size_t n = size_t(head[0]) << 8 | head[1];
  // An empty datagram takes no pool memory, so its packet carries no release function.
  if (n == 0) co_return constant::PacketConn::Packet{{}, {}, rAddr_};
  pool::Bytes p = pool::Get(int64_t(n));
  if (auto r = co_await ReadFull(*c_, p.span().subspan(0, n)); !r) {
    (void)pool::Put(std::move(p));
    co_return r.error();
  }
  const size_t cap = p.capacity();
  // Ownership passes from p to the release function, which rebuilds the pool buffer from pointer
  // and capacity. The receiver must call it once, after its last use of the data.
  uint8_t* data = p.release();
  auto release = [data, cap] { (void)pool::Put(pool::Bytes::Adopt(data, 0, cap)); };
  co_return constant::PacketConn::Packet{std::span<const uint8_t>(data, n), release, rAddr_};
}

// The address argument is ignored: the destination was fixed by the request header. Length and
// data share one buffer and so one write, and the result leaves out the two length bytes.
awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, NetAddr) {
  if (b.size() > 0xFFFF) co_return ErrDatagramTooLong;
  Buffer out = Buffer::FromPool(2 + b.size());
  const uint8_t head[2] = {uint8_t(b.size() >> 8), uint8_t(b.size())};
  out.Write(head);
  out.Write(b);
  if (auto w = co_await writer_->WriteBuffer(std::move(out)); !w) co_return w.error();
  co_return b.size();
}

}  // namespace engine::transport::vless
