#pragma once
// The writes of an HTTP/2 session whose larger DATA payloads a waiting stream writer lends
// over a RecordConn (TLS): what nghttp2 hands out and the frame heads are laid out in a buffer,
// and a lent payload is sealed where it lies in whole records, its first bytes copied behind
// the bytes laid out before it so that those fill their record, the bytes of its last short
// record copied behind it.
//
// A writer that expects another write in the same turn of the loop (the stream writer that
// sends its own frames) may hold those last bytes back for it: a 32 KiB payload then leaves in
// two records instead of three (its head's 9 bytes are one more than two records take). The
// next write of the session takes held bytes first, and the session posts a flush to the loop
// that writes them when no write came, so no peer waits on a later write.
//
//   w.Begin();                                  // held bytes first
//   w.Out().insert(w.Out().end(), head, head + 9);
//   w.Lend(payload);                            // valid until Write returns
//   co_await w.Write(*conn, records, /*hold=*/true);
//   if (w.Holding()) Post(flush);

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/common/socket/conn.h"
#include "core/engine/common/socket/record_conn.h"

namespace engine {

class H2LentWrites {
 public:
  // The largest TLS record's plaintext.
  static constexpr size_t kRecord = 16384;

  std::vector<uint8_t>& Out() { return out_; }
  // The bytes of the next write, laid out and lent.
  size_t Size() const { return out_.size() + lent_bytes_; }
  bool Holding() const { return !held_.empty(); }

  // Starts the next write with the bytes held back from the last one.
  void Begin() {
    out_.swap(held_);
    held_.clear();
    carried_ = out_.size();
    mark_ = 0;
    lent_.clear();
    lent_bytes_ = 0;
  }
  // Nothing came since Begin but the held bytes.
  bool OnlyHeld() const { return lent_.empty() && out_.size() == carried_; }
  // Holds those bytes back again (after OnlyHeld).
  void HoldAgain() { held_.swap(out_); out_.clear(); }

  // p follows Out()'s bytes on the wire. Its whole records are lent, the rest copied.
  void Lend(std::span<const uint8_t> p) {
    const size_t since = (out_.size() - mark_) % kRecord;
    const size_t fill = std::min(p.size(), since == 0 ? 0 : kRecord - since);
    out_.insert(out_.end(), p.begin(), p.begin() + fill);
    p = p.subspan(fill);
    const size_t whole = p.size() / kRecord * kRecord;
    if (whole > 0) {
      lent_.emplace_back(out_.size(), p.first(whole));
      lent_bytes_ += whole;
      mark_ = out_.size();
    }
    p = p.subspan(whole);
    out_.insert(out_.end(), p.begin(), p.end());
  }

  // Writes what was laid out and lent; with hold, the bytes after the last lent records stay
  // back when they make less than a record. The connection's own write, without a coroutine
  // frame of this one: what it writes lies here, and the caller awaits it before the next Begin.
  awaitable<Result<size_t>> Write(Conn& conn, RecordConn* records, bool hold) {
    std::span<const uint8_t> out(out_);
    if (hold && !lent_.empty() && out_.size() > mark_ && out_.size() - mark_ < kRecord) {
      held_.assign(out_.begin() + mark_, out_.end());
      out = out.first(mark_);
    }
    if (lent_.empty()) return conn.Write(out);
    parts_.clear();
    size_t at = 0;
    for (const auto& [offset, payload] : lent_) {
      parts_.push_back(out.subspan(at, offset - at));
      parts_.push_back(payload);
      at = offset;
    }
    if (at < out.size()) parts_.push_back(out.subspan(at));
    return records->WriteRecords(parts_);
  }

  void Reserve(size_t n) { out_.reserve(n); }
  // Forgets a write that will not happen (the session ended).
  void Drop() {
    lent_.clear();
    lent_bytes_ = 0;
  }

 private:
  std::vector<uint8_t> out_, held_;
  size_t carried_ = 0;
  size_t mark_ = 0;  // where in out_ the records after the last lent ones start
  std::vector<std::pair<size_t, std::span<const uint8_t>>> lent_;
  size_t lent_bytes_ = 0;
  std::vector<std::span<const uint8_t>> parts_;
};

}  // namespace engine
