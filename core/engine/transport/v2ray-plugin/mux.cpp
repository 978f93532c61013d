/*
 * Carries one session over a tunnel as length-prefixed frames. The constructor only queues the
 * opening frame in buf_; the first Write appends its data frames and sends everything at once.
 * Read strips the framing, with remain_ counting the data bytes still due from the current frame
 * and ended_ marking the peer's end frame. Close hands the end frame and the tunnel's closing to a
 * background coroutine.
 */
#include "core/engine/transport/v2ray-plugin/mux.h"

#include <algorithm>
#include <chrono>

#include "core/engine/common/netip/netip.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::transport::v2rayplugin {

namespace {

void Put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

constexpr auto kCloseBound = std::chrono::seconds(1);

}  // namespace

void AppendOpenFrame(std::vector<uint8_t>& out, const MuxTarget& t) {
  // The frame may be appended after other bytes, so offsets count from start. The length excludes
  // its own two bytes: 12 for an IPv4 target, 24 for IPv6.
  const size_t start = out.size();
  out.resize(start + 2);  // metadata length, filled in below
  Put16(out, t.id);
  out.push_back(kStatusNew);
  out.push_back(0);
  out.push_back(t.type == "udp" ? 2 : 1);
  Put16(out, t.port);
  auto ip = IP::Parse(t.host);
  if (ip && (ip->Is4() || ip->Is4In6())) {
    out.push_back(1);
    auto a = ip->As4();
    out.insert(out.end(), a.begin(), a.end());
  } else if (ip) {
    out.push_back(3);
    auto a = ip->As16();
    out.insert(out.end(), a.begin(), a.end());
  } else {
    // A name goes as the framing's domain type with a length byte.
    const size_t n = std::min<size_t>(t.host.size(), 255);
    out.push_back(2);
    out.push_back(uint8_t(n));
    out.insert(out.end(), t.host.begin(), t.host.begin() + n);
  }
  const size_t meta = out.size() - start - 2;
  out[start] = uint8_t(meta >> 8);
  out[start + 1] = uint8_t(meta);
}

Mux::Mux(ConnPtr tunnel, const MuxTarget& target) : WrapperConn(std::move(tunnel)), id_(target.id) {
  AppendOpenFrame(buf_, target);
}

std::shared_ptr<Mux> NewMux(ConnPtr tunnel, const MuxTarget& target) {
  return std::make_shared<Mux>(std::move(tunnel), target);
}

awaitable<Result<size_t>> Mux::Write(std::span<const uint8_t> b) {
  // A zero-byte write still sends one empty data frame, as the opening frame must go out.
  size_t off = 0;
  // A write of 70000 bytes becomes two frames, of 65535 and 4465 bytes.
  do {
    const size_t n = std::min(b.size() - off, kMaxFrameData);
    Put16(buf_, 4);
    Put16(buf_, id_);
    buf_.push_back(kStatusKeep);
    buf_.push_back(kOptionData);
    Put16(buf_, n);
    buf_.insert(buf_.end(), b.begin() + off, b.begin() + off + n);
    off += n;
  } while (off < b.size());
  auto w = co_await c_->Write(buf_);
  // The buffer is cleared even if the write failed, so its frames are not sent again by a later
  // call.
  buf_.clear();
  if (!w) co_return w.error();
  co_return b.size();
}

awaitable<Result<void>> Mux::Skip(size_t n) {
  uint8_t scratch[512];
  while (n > 0) {
    const size_t k = std::min(n, sizeof scratch);
    if (auto r = co_await ReadFull(*c_, std::span(scratch, k)); !r) co_return r.error();
    n -= k;
  }
  co_return Ok();
}

awaitable<Result<size_t>> Mux::Read(std::span<uint8_t> b) {
  while (remain_ == 0) {
    // Checked only once remain_ is 0, so data carried by the end frame itself is delivered first.
    if (ended_) co_return ErrEOF;
    uint8_t h[6];
    if (auto r = co_await ReadFull(*c_, h); !r) co_return r.error();
    const size_t meta = Get16(h);
    // The length covers the four fixed bytes already read; a smaller value would make meta - 4
    // below wrap round.
    if (meta < 4 || meta > kMaxMetaLen) co_return NewError(std::string(kInvalidMetaLen));
    id_ = Get16(h + 2);
    const uint8_t status = h[4], option = h[5];
    if (auto r = co_await Skip(meta - 4); !r) co_return r.error();
    size_t len = 0;
    if (option == kOptionData) {
      uint8_t l[2];
      if (auto r = co_await ReadFull(*c_, l); !r) co_return r.error();
      len = Get16(l);
    }
    if (status == kStatusEnd) ended_ = true;
    if (status == kStatusKeepAlive || option != kOptionData) {
      if (auto r = co_await Skip(len); !r) co_return r.error();
      continue;
    }
    // An empty data frame leaves remain_ at 0, so the loop goes on to the next header instead of
    // returning zero bytes.
    remain_ = len;
  }
  // The read is capped at remain_, so it cannot run into the next frame's header.
  auto n = co_await c_->Read(b.first(std::min(b.size(), remain_)));
  if (!n) co_return n.error();
  remain_ -= *n;
  co_return *n;
}

Result<void> Mux::Close() {
  // A second Close does not wait for the end frame and closes the tunnel directly.
  if (closed_) return c_->Close();
  closed_ = true;
  uint8_t end[6] = {0, 4, uint8_t(id_ >> 8), uint8_t(id_), kStatusEnd, 0};
  (void)c_->SetWriteDeadline(SteadyClock::now() + kCloseBound);
  // The tunnel and the frame are passed as parameters, which the coroutine keeps in its own frame.
  // Captures would die with the temporary lambda at the first suspension, and the Mux itself may
  // be gone by then.
  Spawn([](ConnPtr c, std::array<uint8_t, 6> frame) -> awaitable<void> {
    (void)co_await c->Write(frame);
    (void)c->Close();
  }(c_, std::to_array(end)));
  return Ok();
}

}  // namespace engine::transport::v2rayplugin
