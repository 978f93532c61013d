/*
 * Carries a proxied stream or datagram flow in chunks over a carrier connection. Writes copy the
 * payload into a pooled buffer, seal it there and send it, with any pending header in front of the
 * first chunk. Reads go through a read-ahead layer, and the response header has to pass its checks
 * before any chunk is opened. The first read error and the first write error are each kept, and
 * later calls in that direction return them. The packet adapter at the end sits on the same stream
 * and maps one datagram to one chunk.
 */
#include "core/engine/transport/vmessproto/conn.h"

#include <cstring>
#include <optional>

namespace engine::transport::vmessproto {

namespace {

// The response header is 4 bytes and a command of at most 255.
constexpr size_t kMaxResponseHeader = 4 + 255;
// One size serves the write buffer, the read-ahead piece and the room given to ReadChunk, so a
// caller's buffer this large can take the place of a pooled one.
constexpr size_t kChunkBuf = 65536;

// Gives the buffer back when the scope ends, which covers each early co_return in the coroutines
// below.
struct PooledScratch {
  common::pool::Bytes b;
  explicit PooledScratch(size_t n) : b(common::pool::Get(int64_t(n))) {}
  ~PooledScratch() {
    if (b.data()) (void)common::pool::Put(std::move(b));
  }
};

// Reads the carrier in pieces of up to 64 KiB and serves smaller reads from them; a read of
// a piece's size or more goes straight to the carrier when nothing is held.
class vmessReadAhead final : public engine::Conn {
 public:
  explicit vmessReadAhead(ConnPtr c) : c_(std::move(c)) {}
  // A buffer is still held here if bytes were left unread or the last carrier read failed.
  ~vmessReadAhead() override {
    if (buf_.data()) (void)common::pool::Put(std::move(buf_));
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (pos_ == end_) {
      // Tested only once the held bytes are used up; going to the carrier earlier would deliver
      // bytes out of order.
      if (b.size() >= kChunkBuf) co_return co_await c_->Read(b);
      if (!buf_.data()) buf_ = common::pool::Get(int64_t(kChunkBuf));
      auto n = co_await c_->Read(buf_.full().first(kChunkBuf));
      if (!n) co_return n.error();
      pos_ = 0;
      end_ = *n;
    }
    // If the carrier gave 1000 bytes and the caller asks for 18, pos_ becomes 18; a following read
    // of 2000 gets the other 982 without touching the carrier.
    size_t n = std::min(b.size(), end_ - pos_);
    std::memcpy(b.data(), buf_.data() + pos_, n);
    pos_ += n;
    // The buffer goes back as soon as it is drained, so a connection with nothing held does not
    // keep 64 KiB. A null data() stands for no buffer in the checks above.
    if (pos_ == end_) {
      pos_ = end_ = 0;
      (void)common::pool::Put(std::move(buf_));
    }
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }

 private:
  ConnPtr c_;
  common::pool::Bytes buf_;
  size_t pos_ = 0, end_ = 0;
};

Error ResponseMismatch(uint8_t want, uint8_t got) {
  return Errorf("vmess: unexpected response header: expecting %d but got %d", int(want), int(got));
}

}  // namespace

// The base is initialised first and gets c as an lvalue; only then is c moved into the read-ahead,
// so both share one carrier. Reads must go through ahead_, since bytes it already holds are gone
// from the carrier.
StreamConn::StreamConn(ConnPtr c, std::vector<uint8_t> header, RequestKeys keys, bool aead,
                       std::array<uint8_t, 16> respKey, std::array<uint8_t, 16> respIV, ChunkWriter w, ChunkReader r,
                       NetAddr dest)
    : WrapperConn(c),
      ahead_(std::make_shared<vmessReadAhead>(std::move(c))),
      header_(std::move(header)),
      keys_(keys),
      aead_(aead),
      respKey_(respKey),
      respIV_(respIV),
      w_(std::move(w)),
      r_(std::move(r)),
      dest_(std::move(dest)) {}

std::shared_ptr<StreamConn> StreamConn::ServerSide(ConnPtr c, std::vector<uint8_t> response, RequestKeys keys,
                                                   ChunkWriter w, ChunkReader r) {
  // Taken before c is moved away below. It is stored as dest_, so RemoteAddr gives the client's
  // address on this side.
  NetAddr source = c->RemoteAddr();
  auto s = std::make_shared<StreamConn>(std::move(c), std::move(response), keys, true, std::array<uint8_t, 16>{},
                                        std::array<uint8_t, 16>{}, std::move(w), std::move(r), std::move(source));
  // Makes Read and ReadPacket skip ReadResponseHeader, the one method that uses aead_, respKey_
  // and respIV_, so the values passed for them above play no part.
  s->responded_ = true;
  return s;
}

// Sends the header by itself, without a chunk. It leaves header_ before the write suspends, so
// NeedHandshake turns false at once and a failed header is not sent again.
awaitable<Result<void>> StreamConn::SendHeader() {
  if (header_.empty()) co_return Ok();
  std::vector<uint8_t> h = std::move(header_);
  // A moved-from vector has no guaranteed contents, and the empty() tests elsewhere decide whether
  // a header is still due.
  header_.clear();
  auto n = co_await c_->Write(h);
  if (!n) {
    werr_ = n.error();
    co_return n.error();
  }
  co_return Ok();
}

// Builds each frame as pending header, Front bytes, payload, Back bytes, and sends it in one
// carrier write. With max at 16000, 40000 bytes leave as 16000, 16000 and 8000. Errors are only
// returned; the callers store them in werr_.
awaitable<Result<void>> StreamConn::WriteChunks(std::span<const uint8_t> b, size_t max) {
  PooledScratch p(kChunkBuf);
  uint8_t* buf = p.b.data();
  size_t done = 0;
  // Lets the loop run once for an empty b, which seals a chunk with no payload.
  bool end = b.empty();
  while (done < b.size() || end) {
    size_t off = 0;
    if (!header_.empty()) {
      off = header_.size();
      std::memcpy(buf, header_.data(), off);
      header_.clear();
    }
    // The header shrinks the first chunk only. With a 100-byte header, a Front of 2 and a Back of
    // 16, room is 65418.
    size_t room = kChunkBuf - off - w_.Front() - w_.Back();
    size_t n = std::min({b.size() - done, max, room});
    if (n > 0) std::memcpy(buf + off + w_.Front(), b.data() + done, n);
    // The sealed size counts from buf + off, so adding off makes the write below cover the header
    // too.
    auto sealed = w_.Seal(buf + off, n);
    if (!sealed) co_return sealed.error();
    auto wr = co_await c_->Write(std::span<const uint8_t>(buf, off + *sealed));
    if (!wr) co_return wr.error();
    done += n;
    end = false;
  }
  co_return Ok();
}

awaitable<Result<size_t>> StreamConn::Write(std::span<const uint8_t> b) {
  // A failed write is final: part of a chunk may have gone out, and the peer could not find the
  // next chunk's start.
  if (werr_) co_return werr_;
  // Without chunks there is no end marker: an empty write only sends a pending header.
  if (b.empty() && !w_.Chunked()) {
    auto r = co_await SendHeader();
    if (!r) co_return r.error();
    co_return size_t(0);
  }
  auto r = co_await WriteChunks(b, kMaxChunkPayload);
  if (!r) {
    werr_ = r.error();
    co_return r.error();
  }
  co_return b.size();
}

awaitable<Result<size_t>> StreamConn::WritePacket(std::span<const uint8_t> b) {
  if (werr_) co_return werr_;
  // Refused, not split, because the peer takes each chunk as a whole datagram. The error is not
  // stored, so the stream stays usable.
  if (b.size() > kMaxPacketPayload) co_return NewError("vmess: packet too large");
  // An empty chunk would end the flow.
  if (b.empty()) co_return size_t(0);
  auto r = co_await WriteChunks(b, kMaxPacketPayload);
  if (!r) {
    werr_ = r.error();
    co_return r.error();
  }
  co_return b.size();
}

// Handles two forms: a sealed length followed by a sealed header, or a header in plain
// AES-128-CFB. Reading through ahead_ keeps body bytes that arrived together with the header. The
// caller sets responded_ after success.
awaitable<Result<void>> StreamConn::ReadResponseHeader() {
  PooledScratch p(kMaxResponseHeader + 64);
  uint8_t* h = p.b.data();
  if (aead_) {
    uint8_t lenBuf[2 + kTagSize];
    if (auto r = co_await ReadFull(*ahead_, std::span(lenBuf, sizeof(lenBuf))); !r) co_return r.error();
    auto lk = KDF16(respKey_, {Bytes(kRespLenKey)});
    // KDF gives 32 bytes, of which Open uses the first 12 as the nonce.
    auto ln = KDF(respIV_, {Bytes(kRespLenIV)});
    auto la = Aead::New(Aead::Kind::kAES128GCM, lk);
    if (!la) co_return la.error();
    if (auto r = la->Open(ln.data(), lenBuf, sizeof(lenBuf)); !r) co_return r.error();
    // Big-endian: 0x01 0x02 means 258. The upper bound also protects the scratch buffer, as 259
    // bytes and a 16-byte tag make 275 of its 323.
    size_t len = (size_t(lenBuf[0]) << 8) | lenBuf[1];
    if (len < 4 || len > kMaxResponseHeader) co_return NewError("vmess: bad response header length");
    if (auto r = co_await ReadFull(*ahead_, std::span(h, len + kTagSize)); !r) co_return r.error();
    auto pk = KDF16(respKey_, {Bytes(kRespKey)});
    auto pn = KDF(respIV_, {Bytes(kRespIV)});
    auto pa = Aead::New(Aead::Kind::kAES128GCM, pk);
    if (!pa) co_return pa.error();
    if (auto r = pa->Open(pn.data(), h, len + kTagSize); !r) co_return r.error();
    if (h[0] != keys_.responseAuth) co_return ResponseMismatch(keys_.responseAuth, h[0]);
    // h[3] is the command's length, so a value of 5 needs a header of at least 9 bytes.
    if (4 + size_t(h[3]) > len) co_return NewError("vmess: bad response header length");
    co_return Ok();
  }
  auto cfb = CfbStream::New(respKey_, respIV_, false);
  if (!cfb) co_return cfb.error();
  if (auto r = co_await ReadFull(*ahead_, std::span(h, 4)); !r) co_return r.error();
  cfb->XorInPlace(h, 4);
  if (h[0] != keys_.responseAuth) co_return ResponseMismatch(keys_.responseAuth, h[0]);
  // A command (the dynamic port of old servers) is read past; nothing here uses it.
  if (h[2] != 0 && h[3] > 0) {
    size_t n = h[3];
    if (auto r = co_await ReadFull(*ahead_, std::span(h + 4, n)); !r) co_return r.error();
    // Decrypted although unused: the cipher state has to pass over these bytes for a body that
    // continues it.
    cfb->XorInPlace(h + 4, n);
  }
  if (keys_.security == Security::kAES128CFB) r_.ContinueCfb(std::move(*cfb));
  co_return Ok();
}

awaitable<Result<size_t>> StreamConn::Read(std::span<uint8_t> b) {
  if (rerr_) co_return rerr_;
  // Returns before the header is read, so an empty read never waits for the server.
  if (b.empty()) co_return size_t(0);
  if (!responded_) {
    auto r = co_await ReadResponseHeader();
    if (!r) {
      rerr_ = r.error();
      co_return rerr_;
    }
    responded_ = true;
  }
  // pending_ points into rbuf_, which must stay held until the view is empty. A 1000-byte chunk
  // read 400 at a time gives 400, 400 and 200, and the last read returns the buffer.
  if (!pending_.empty()) {
    size_t n = std::min(b.size(), pending_.size());
    std::memcpy(b.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    if (pending_.empty()) (void)common::pool::Put(std::move(rbuf_));
    co_return n;
  }
  if (!r_.Chunked()) {
    auto n = co_await r_.ReadChunk(*ahead_, b);
    if (!n) {
      rerr_ = n.error();
      co_return rerr_;
    }
    co_return n->size();
  }
  // A large enough buffer takes the chunk directly, opened where it lies.
  bool direct = b.size() >= kChunkBuf;
  if (!direct && !rbuf_.data()) rbuf_ = common::pool::Get(int64_t(kChunkBuf));
  std::span<uint8_t> into = direct ? b : rbuf_.full().first(kChunkBuf);
  auto chunk = co_await r_.ReadChunk(*ahead_, into);
  if (!chunk) {
    rerr_ = chunk.error();
    if (rbuf_.data()) (void)common::pool::Put(std::move(rbuf_));
    co_return rerr_;
  }
  if (direct) {
    // The opened chunk may start further on in b, so the two ranges can overlap and memcpy would
    // not do.
    if (chunk->data() != b.data()) std::memmove(b.data(), chunk->data(), chunk->size());
    co_return chunk->size();
  }
  size_t n = std::min(b.size(), chunk->size());
  std::memcpy(b.data(), chunk->data(), n);
  pending_ = chunk->subspan(n);
  if (pending_.empty()) (void)common::pool::Put(std::move(rbuf_));
  co_return n;
}

// Keeps no remainder between calls and does not look at pending_, so a stream should be read with
// either this or Read, not both.
awaitable<Result<size_t>> StreamConn::ReadPacket(std::span<uint8_t> b) {
  if (rerr_) co_return rerr_;
  if (!responded_) {
    auto r = co_await ReadResponseHeader();
    if (!r) {
      rerr_ = r.error();
      co_return rerr_;
    }
    responded_ = true;
  }
  bool direct = b.size() >= kChunkBuf;
  // Declared outside the branch because the chunk may point into it until the final copy.
  std::optional<PooledScratch> p;
  if (!direct) p.emplace(kChunkBuf);
  std::span<uint8_t> into = direct ? b : p->b.full().first(kChunkBuf);
  auto chunk = co_await r_.ReadChunk(*ahead_, into);
  if (!chunk) {
    rerr_ = chunk.error();
    co_return rerr_;
  }
  // A datagram longer than the buffer is cut, as a socket would.
  size_t n = std::min(b.size(), chunk->size());
  if (chunk->data() != b.data()) std::memmove(b.data(), chunk->data(), n);
  co_return n;
}

namespace {

// Ignores the address given to WriteTo and reports dest_ as the source of each datagram, since the
// stream has a single destination.
class vmessUDPConn final : public PacketConn {
 public:
  vmessUDPConn(std::shared_ptr<StreamConn> c, NetAddr dest) : c_(std::move(c)), dest_(std::move(dest)) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto n = co_await c_->ReadPacket(b);
    if (!n) co_return n.error();
    co_return Datagram{*n, dest_};
  }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr) override { return c_->WritePacket(b); }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<StreamConn> c_;
  NetAddr dest_;
};

}  // namespace

PacketConnPtr NewStreamPacketConn(std::shared_ptr<StreamConn> c, NetAddr dest) {
  return std::make_shared<vmessUDPConn>(std::move(c), std::move(dest));
}

}  // namespace engine::transport::vmessproto
