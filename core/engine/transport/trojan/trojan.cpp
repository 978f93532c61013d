/*
 * Derives the Trojan key, writes request headers and carries UDP datagrams as frames on one byte
 * stream. Each header or frame is built whole in a pooled buffer, so WritePacket only cuts the
 * payload and calls writePacket for each piece. The readers take address, length, separator and
 * payload in that order. A frame refused for its address or length is read to its end, because
 * nothing but the length tells where the next one starts. PacketConn guards its read state with
 * mux_, while writes take no lock.
 */
#include "core/engine/transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/engine/common/pool/pool.h"

namespace engine::transport::trojan {

namespace pool = common::pool;

// The extern declarations in the header give these const objects external linkage; without them
// each would be local to this file.
const Error ErrReadAddr = NewError("read addr error");
const Error ErrParseAddr = NewError("parse addr error");
const Error ErrReadLength = NewError("read length error");
const Error ErrPacketInvalid = NewError("packet invalid");
const Error ErrReadCRLF = NewError("read crlf error");
const Error ErrReadPacket = NewError("read packet error");

KeyBytes Key(std::string_view password) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  KeyBytes out{};
  // Each digest byte becomes two digits, high half first: 0xAB gives 'a', 'b'. The 28 bytes of
  // SHA-224 fill the 56 places exactly.
  for (unsigned i = 0; i < len && 2 * i + 1 < out.size(); i++) {
    out[2 * i] = uint8_t(kHex[digest[i] >> 4]);
    out[2 * i + 1] = uint8_t(kHex[digest[i] & 15]);
  }
  return out;
}

awaitable<Result<void>> WriteHeader(Conn& w, std::span<const uint8_t> key, uint8_t command, socks5::AddrView addr) {
  const size_t size = key.size() + 2 + 1 + addr.size() + 2;
  pool::Bytes b = pool::Get(int64_t(size));
  uint8_t* p = b.data();
  std::memcpy(p, key.data(), key.size());
  p += key.size();
  *p++ = '\r';
  *p++ = '\n';
  *p++ = command;
  std::memcpy(p, addr.data(), addr.size());
  p += addr.size();
  *p++ = '\r';
  *p++ = '\n';
  // The buffer must live until the write is over, and it goes back to the pool before the result
  // is checked, so a failed write returns it too.
  auto r = co_await w.Write(std::span<const uint8_t>(b.data(), size));
  (void)pool::Put(std::move(b));
  if (!r) co_return r.error();
  co_return Ok();
}

namespace {

// One frame in one write; 0 bytes on failure.
awaitable<WriteResult> writePacket(Conn& w, socks5::AddrView addr, std::span<const uint8_t> payload) {
  // The 4 extra bytes are the length, high byte first, and CR LF. A payload of 3616 bytes is
  // announced as 0x0E 0x20. WritePacket keeps the size within 8192, so 16 bits are enough.
  const size_t size = addr.size() + 4 + payload.size();
  pool::Bytes b = pool::Get(int64_t(size));
  uint8_t* p = b.data();
  std::memcpy(p, addr.data(), addr.size());
  p += addr.size();
  *p++ = uint8_t(payload.size() >> 8);
  *p++ = uint8_t(payload.size());
  *p++ = '\r';
  *p++ = '\n';
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  auto r = co_await w.Write(std::span<const uint8_t>(b.data(), size));
  (void)pool::Put(std::move(b));
  if (!r) co_return WriteResult{0, r.error()};
  co_return WriteResult{payload.size(), Error()};
}

// Reads and drops n bytes through scratch. A frame that cannot be used is still read to its
// end, so the next read starts at the next frame.
awaitable<Result<void>> DiscardFrameBytes(Conn& r, std::span<uint8_t> scratch, size_t n) {
  // The scratch must not be empty, or n would never shrink. With 259 bytes of it, a 300-byte
  // payload goes in reads of 259 and 41.
  while (n > 0) {
    size_t k = std::min(n, scratch.size());
    auto x = co_await ReadFull(r, scratch.subspan(0, k));
    if (!x) co_return x.error();
    n -= k;
  }
  co_return Ok();
}

// The rest of a frame whose address was read but cannot be used: length, separator, payload.
awaitable<void> DiscardFrameAfterAddr(Conn& r, std::span<uint8_t> scratch) {
  // Length and separator come in one read of 4 bytes. A failure is dropped here, since the caller
  // reports the bad address anyway.
  if (!co_await ReadFull(r, scratch.subspan(0, 4))) co_return;
  size_t length = size_t(scratch[0]) << 8 | scratch[1];
  (void)co_await DiscardFrameBytes(r, scratch, length);
}

}  // namespace

awaitable<WriteResult> WritePacket(Conn& w, socks5::AddrView addr, std::span<const uint8_t> payload) {
  // An empty payload takes this path and still sends one frame, with length 0; the loop below
  // would send nothing.
  if (payload.size() <= kMaxPacketSize) co_return co_await writePacket(w, addr, payload);
  size_t written = 0;
  while (written < payload.size()) {
    size_t k = std::min(kMaxPacketSize, payload.size() - written);
    auto r = co_await writePacket(w, addr, payload.subspan(written, k));
    if (r.err) co_return WriteResult{written, r.err};
    written += k;
  }
  co_return WriteResult{written, Error()};
}

awaitable<Result<ReadResult>> ReadPacket(Conn& r, std::span<uint8_t> buf) {
  auto a = co_await socks5::ReadAddr(r, buf);
  if (!a) co_return ErrReadAddr;
  // The address was read into buf, so it is turned into a value of its own before the length
  // overwrites it.
  auto addr = socks5::AddrUDPAddr(*a);
  if (!addr) {
    co_await DiscardFrameAfterAddr(r, buf);
    co_return ErrParseAddr;
  }
  if (!co_await ReadFull(r, buf.subspan(0, 2))) co_return ErrReadLength;
  const size_t length = size_t(buf[0]) << 8 | buf[1];
  // The length is checked before the separator, so both the separator and the payload still have
  // to be skipped.
  if (length > kMaxPacketSize) {
    if (co_await ReadFull(r, buf.subspan(0, 2))) (void)co_await DiscardFrameBytes(r, buf, length);
    co_return ErrPacketInvalid;
  }
  if (!co_await ReadFull(r, buf.subspan(0, 2))) co_return ErrReadCRLF;
  // A 1000-byte payload and a 300-byte buffer give n = 300 and remain = 700; the caller has to
  // read those 700 bytes before the next frame.
  const size_t n = std::min(length, buf.size());
  if (!co_await ReadFull(r, buf.subspan(0, n))) co_return ErrReadPacket;
  co_return ReadResult{*addr, n, length - n};
}

awaitable<Result<Datagram>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto guard = co_await mux_.Lock();
  if (remain_ > 0) {
    // The read may return less than asked, so remain_ drops by what really came. An error leaves
    // it as it was.
    auto r = co_await stream_->Read(b.subspan(0, std::min(remain_, b.size())));
    if (!r) co_return r.error();
    remain_ -= *r;
    // The source is copied before rAddr_ is cleared, so the last piece still carries it.
    NetAddr from("udp", rAddr_);
    if (remain_ == 0) rAddr_ = AddrPort();
    co_return Datagram{*r, std::move(from)};
  }
  auto p = co_await ReadPacket(*stream_, b);
  if (!p) co_return p.error();
  if (p->remain > 0) {
    remain_ = p->remain;
    rAddr_ = p->addr;
  }
  co_return Datagram{p->n, NetAddr("udp", p->addr)};
}

awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  // An address without a SOCKS form (no address, a host name over 255 bytes) sends nothing.
  uint8_t a[socks5::kMaxAddrLen];
  auto n = socks5::PutAddr(a, addr);
  if (!n) co_return n.error();
  auto w = co_await WritePacket(*stream_, socks5::AddrView(a, *n), b);
  if (w.err) co_return w.err;
  co_return w.n;
}

awaitable<Result<constant::PacketConn::Packet>> PacketConn::WaitReadFrom() {
  auto guard = co_await mux_.Lock();
  co_return co_await WaitReadFromLocked();
}

awaitable<Result<constant::PacketConn::Packet>> PacketConn::WaitReadFromLocked() {
  // addrScratch_ is a member shared by the calls, so the caller must hold mux_.
  auto a = co_await socks5::ReadAddr(*stream_, addrScratch_);
  if (!a) co_return a.error();
  NetAddr from;
  if (auto ip = socks5::AddrUDPAddr(*a)) {
    from = NetAddr("udp", *ip);
  } else if (hostTargets_ && a->size() >= 4 && (*a)[0] == socks5::kAtypDomainName) {
    // Byte 0 is the type, byte 1 the name's length, then comes the name; the last two bytes are
    // the port, high byte first.
    const size_t n = a->size();
    std::string host(reinterpret_cast<const char*>(a->data() + 2), (*a)[1]);
    from = NetAddr::Host("udp", std::move(host), static_cast<uint16_t>((*a)[n - 2] << 8 | (*a)[n - 1]));
  } else {
    co_await DiscardFrameAfterAddr(*stream_, addrScratch_);
    co_return ErrParseAddr;
  }
  // The buffer is taken only after the address has arrived, so waiting for a frame holds no pooled
  // memory.
  pool::Bytes b = pool::Get(int64_t(kWaitReadBufferSize));
  if (auto h = co_await ReadFull(*stream_, b.span().subspan(0, 4)); !h) {
    (void)pool::Put(std::move(b));
    co_return h.error();
  }
  const size_t length = size_t(b[0]) << 8 | b[1];
  if (length > kMaxPacketSize) {
    (void)co_await DiscardFrameBytes(*stream_, b.full(), length);
    (void)pool::Put(std::move(b));
    co_return ErrPacketInvalid;
  }
  if (length == 0) {
    (void)pool::Put(std::move(b));
    co_return constant::PacketConn::Packet{{}, {}, std::move(from)};
  }
  if (auto x = co_await ReadFull(*stream_, b.span().subspan(0, length)); !x) {
    (void)pool::Put(std::move(b));
    co_return x.error();
  }
  // The release function holds the array itself (two words, kept inside the function object).
  const size_t cap = b.capacity();
  // From here b no longer owns the array. The receiver must call release once, after its last use
  // of the data.
  uint8_t* data = b.release();
  auto release = [data, cap] { (void)pool::Put(pool::Bytes::Adopt(data, 0, cap)); };
  co_return constant::PacketConn::Packet{std::span<const uint8_t>(data, length), release, std::move(from)};
}

PacketConnPtr NewPacketConn(ConnPtr stream) { return std::make_shared<PacketConn>(std::move(stream)); }

}  // namespace engine::transport::trojan
