/*
 * Keeps the live streams of one carrier and serialises what they write to it. Open and Offer put a
 * stream in the table before handing it on, and SendFrame and SendData fill one shared write
 * buffer under the writer lock. A failed write leads to Fail, which flips closed_ once and leaves
 * err_ for later callers. Emptying the table through Forget starts a timed close.
 */
#include "core/engine/transport/mux/stream_table.h"

#include <algorithm>
#include <cstring>

namespace engine::transport::mux::detail {

StreamTable::StreamTable(ConnPtr conn, SessionOptions opts, size_t frame, size_t batch)
    : conn_(std::move(conn)), opts_(opts), wbuf_(frame * std::max<size_t>(batch, 1)) {
  // Ids step by two: by default a client takes 1, 3, 5 and a server 2, 4, 6, so the two sides
  // cannot pick the same one.
  next_id_ = opts.first_stream_id ? opts.first_stream_id : (opts.client ? 1 : 2);
  auto c = WithCancel(Context{});
  ctx_ = c.first;
  cancel_ = c.second;
}

awaitable<Result<ConnPtr>> StreamTable::Open() {
  auto self = shared_from_this();
  if (closed_) co_return err_;
  if (auto refused = OpenRefusal(); !refused) co_return refused.error();
  const uint32_t id = uint32_t(next_id_);
  next_id_ += 2;
  auto stream = NewStream(id);
  streams_[id] = stream;
  ++idle_gen_;
  auto w = co_await SendOpen(id);
  if (!w) {
    streams_.erase(id);
    co_return w.error();
  }
  co_return ConnPtr(stream);
}

awaitable<Result<ConnPtr>> StreamTable::Accept() {
  auto self = shared_from_this();
  auto s = co_await accept_.Receive();
  if (s) co_return *s;
  co_return err_ ? err_ : ErrSessionClosed();
}

bool StreamTable::Offer(uint32_t id, const std::shared_ptr<StreamBase>& stream) {
  streams_[id] = stream;
  ++idle_gen_;
  if (accept_.TrySend(ConnPtr(stream))) return true;
  streams_.erase(id);
  return false;
}

void StreamTable::Forget(uint32_t id) {
  streams_.erase(id);
  if (streams_.empty()) ArmIdle();
}

void StreamTable::ArmIdle() {
  if (opts_.idle_timeout <= Duration::zero() || closed_) return;
  Spawn(ctx_, IdleWatch(shared_from_this(), ++idle_gen_));
}

awaitable<void> StreamTable::IdleWatch(std::shared_ptr<StreamTable> self, uint64_t gen) {
  Context ctx = self->ctx_;
  auto slept = co_await Sleep(ctx, self->opts_.idle_timeout);
  if (!slept) co_return;
  // The generation covers a stream that came and went during the sleep: the table is empty again,
  // but the number has moved and a newer watch is counting.
  if (gen == self->idle_gen_ && self->streams_.empty()) self->Close();
}

void StreamTable::Fail(Error err) {
  if (closed_) return;
  closed_ = true;
  err_ = err ? err : ErrSessionClosed();
  (void)conn_->Close();
  cancel_();
  // Moved out first, so whatever a wake leads to cannot change the map being walked.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->Wake();
  while (accept_.TryReceive()) {
  }
  accept_.Close();
  OnFail();
}

awaitable<Result<AsyncMutex::Guard>> StreamTable::LockWriter(SteadyTime deadline) {
  if (deadline == kNoDeadline) {
    auto g = co_await write_mu_.Lock();
    co_return g;
  }
  auto timed = WithDeadline(Context{}, deadline);
  Context ctx = timed.first;
  auto g = co_await write_mu_.Lock(ctx);
  timed.second();
  if (!g) co_return ErrDeadlineExceeded;
  co_return std::move(*g);
}

awaitable<Result<void>> StreamTable::SendFrame(FrameHead head, std::span<const uint8_t> data, SteadyTime deadline) {
  auto self = shared_from_this();
  if (closed_) co_return err_;
  auto guard = co_await LockWriter(deadline);
  if (!guard) co_return guard.error();
  // The session may have ended while this writer waited for the lock.
  if (closed_) co_return err_;
  // Head and data together must fit the write buffer, which the constructor sized as frame times
  // batch.
  std::memcpy(wbuf_.data(), head.bytes.data(), head.size);
  if (!data.empty()) std::memcpy(wbuf_.data() + head.size, data.data(), data.size());
  auto w = co_await conn_->Write(std::span<const uint8_t>(wbuf_.data(), head.size + data.size()));
  if (!w) {
    Fail(w.error());
    co_return w.error();
  }
  co_return Ok();
}

awaitable<Result<void>> StreamTable::SendData(PutHead put_head, size_t head_len, size_t max_payload,
                                              std::span<const uint8_t> data, SteadyTime deadline) {
  auto self = shared_from_this();
  while (!data.empty()) {
    if (closed_) co_return err_;
    // The guard lives for one pass, so other streams' frames can go out between two writes of a
    // large send.
    auto guard = co_await LockWriter(deadline);
    if (!guard) co_return guard.error();
    if (closed_) co_return err_;
    size_t n = 0;
    // Stops when not even one payload byte fits: with an 8-byte header, 40-byte payloads and a
    // 100-byte buffer, two frames fill 96 bytes and the rest waits for the next write.
    while (!data.empty() && n + head_len < wbuf_.size()) {
      const size_t k = std::min({data.size(), max_payload, wbuf_.size() - n - head_len});
      put_head(wbuf_.data() + n, k);
      std::memcpy(wbuf_.data() + n + head_len, data.data(), k);
      n += head_len + k;
      data = data.subspan(k);
    }
    auto w = co_await conn_->Write(std::span<const uint8_t>(wbuf_.data(), n));
    if (!w) {
      Fail(w.error());
      co_return w.error();
    }
  }
  co_return Ok();
}

}  // namespace engine::transport::mux::detail
