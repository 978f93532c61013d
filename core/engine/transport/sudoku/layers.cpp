/*
 * Builds the connection stack beneath a Sudoku record connection and works out which table a
 * client used. On both sides separate read and write paths over one raw connection are joined in a
 * directionalConn, so the two directions can use different tables or encodings. On the server,
 * selectTableByProbe pulls bytes through a buffered reader and feeds them to one ProbeCandidate
 * per table until a client hello fits or no table is left. The bytes consumed on the way are kept
 * in order, and the recorder connections can return them when a handshake fails.
 */
#include "core/engine/transport/sudoku/layers.h"

#include <cstring>

#include "core/engine/transport/sudoku/crypto/record.h"
#include "core/engine/transport/sudoku/kip.h"

namespace engine::transport::sudoku {
namespace {

// Lets a half close succeed on a connection that cannot do one; other errors pass through
// unchanged.
Result<void> HalfCloseOr(Result<void> r) {
  if (!r && Is(r.error(), ErrUnsupported)) return Ok();
  return r;
}

std::function<void(size_t)>& ProbeCounter() {
  static std::function<void(size_t)> f;
  return f;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(ReplayClock::now().time_since_epoch()).count();
}

}  // namespace

Error SuspiciousError(Error cause, ConnPtr capture) {
  // The text has to be copied before cause is moved into the list of causes below.
  std::string text = cause ? cause.Message() : std::string();
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return WithDetail(std::move(text), Suspicious{std::move(capture)}, std::move(causes));
}

ConnPtr SuspiciousConn(const Error& err) {
  const Suspicious* s = As<Suspicious>(err);
  return s ? s->conn : nullptr;
}

directionalConn::directionalConn(ConnPtr c, ConnPtr reader, ConnPtr writer_conn,
                                 std::shared_ptr<obfs::DataWriter> writer, std::vector<obfs::FlushFunc> closers)
    : WrapperConn(std::move(c)),
      reader_(std::move(reader)),
      writerConn_(std::move(writer_conn)),
      writer_(std::move(writer)),
      closers_(std::move(closers)) {}

// The connection writer wins when both are set. The client side passes only writer_conn and the
// server side only writer, so one of the two must be non-null before the first Write.
awaitable<Result<size_t>> directionalConn::Write(std::span<const uint8_t> b) {
  if (writerConn_) co_return co_await writerConn_->Write(b);
  co_return co_await writer_->Write(b);
}

void directionalConn::ReplaceWriter(std::shared_ptr<obfs::DataWriter> writer, std::vector<obfs::FlushFunc> closers) {
  // Write prefers writerConn_, so without this reset the new writer would never be used. Don't
  // call this while Flush is suspended, because its loop is walking closers_.
  writerConn_.reset();
  writer_ = std::move(writer);
  closers_ = std::move(closers);
}

awaitable<Result<void>> directionalConn::Flush() {
  Result<void> first;
  // A failing closer does not stop the later ones; the first error is the one returned.
  for (auto& f : closers_) {
    auto r = co_await f();
    if (!r && first) first = r;
  }
  co_return first;
}

// Closing cannot wait for a flush; the caller flushes first where the last bytes matter.
Result<void> directionalConn::Close() { return c_->Close(); }

// Half-closes both the writer connection and the underlying one, even if the first fails, and
// reports the earlier error. Nothing is flushed here, so pending packed output needs Flush
// beforehand.
Result<void> directionalConn::CloseWrite() {
  Result<void> first;
  if (writerConn_) first = HalfCloseOr(writerConn_->CloseWrite());
  auto r = HalfCloseOr(c_->CloseWrite());
  return first ? r : first;
}

Result<void> directionalConn::CloseRead() {
  // Unlike CloseWrite, this stops at the first real error and leaves the underlying connection's
  // read side as it was.
  if (auto r = HalfCloseOr(reader_->CloseRead()); !r) return r;
  return HalfCloseOr(c_->CloseRead());
}

// A read is served from the buffer or from the connection, never from both. With 10 bytes left and
// room for 4096 it returns 10, and the next call goes to the connection.
awaitable<Result<size_t>> preBufferedConn::Read(std::span<uint8_t> b) {
  if (off_ < buf_.size()) {
    const size_t n = std::min(b.size(), buf_.size() - off_);
    std::memcpy(b.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      // Swapping with an empty vector releases the memory, which clear() would not do. Resetting
      // off_ with it keeps Buffered() at 0 and Unread() within range.
      std::vector<uint8_t>().swap(buf_);
      off_ = 0;
    }
    co_return n;
  }
  co_return co_await c_->Read(b);
}
Result<void> preBufferedConn::CloseWrite() { return HalfCloseOr(c_->CloseWrite()); }
Result<void> preBufferedConn::CloseRead() { return HalfCloseOr(c_->CloseRead()); }

// The three parts are joined in the order the client sent them, since a fallback has to see one
// continuous stream. grid_ and pending_ may each be null and then add nothing.
std::vector<uint8_t> prefixedRecorderConn::GetBufferedAndRecorded() const {
  std::vector<uint8_t> out = prefix_;
  if (grid_) {
    auto rec = grid_->GetBufferedAndRecorded();
    out.insert(out.end(), rec.begin(), rec.end());
  }
  if (pending_) {
    auto rest = pending_->Unread();
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

awaitable<Result<size_t>> bufferedRecorderConn::Read(std::span<uint8_t> b) {
  auto n = co_await r_->Read(b);
  // Only the n bytes delivered are recorded, not the whole of b. Bytes still inside the reader are
  // added by GetBufferedAndRecorded, so each appears once.
  if (n && *n > 0) recorder_.insert(recorder_.end(), b.begin(), b.begin() + ptrdiff_t(*n));
  co_return n;
}

std::vector<uint8_t> bufferedRecorderConn::GetBufferedAndRecorded() const {
  std::vector<uint8_t> out = recorder_;
  if (r_) {
    auto held = r_->BufferedBytes();
    out.insert(out.end(), held.begin(), held.end());
  }
  return out;
}

// Falls back to the table itself when it has no opposite, so both directions then share one table.
obfs::TablePtr DownlinkTable(const obfs::TablePtr& t) {
  auto o = t ? t->Opposite() : nullptr;
  return o ? o : t;
}

// Picks the reader from the downlink mode: packed when pure downlink is off, a grid reader when it
// is on and the downlink table differs. When pure downlink uses the same table, the uplink
// connection serves both directions and no wrapper is made.
ConnPtr buildClientObfsConn(ConnPtr c, const ProtocolConfig& cfg, const obfs::TablePtr& table) {
  auto up = std::make_shared<obfs::Conn>(c, table, cfg.PaddingMin, cfg.PaddingMax, false);
  const obfs::TablePtr down = DownlinkTable(table);
  ConnPtr reader;
  if (!cfg.EnablePureDownlink) {
    reader = std::make_shared<obfs::PackedConn>(c, down, cfg.PaddingMin, cfg.PaddingMax);
  } else if (down.get() != table.get()) {
    reader = std::make_shared<obfs::Conn>(c, down, cfg.PaddingMin, cfg.PaddingMax, false);
  }
  if (!reader) return up;
  return std::make_shared<directionalConn>(c, reader, up, nullptr, std::vector<obfs::FlushFunc>{});
}

// The grid connection is returned beside the joined one because a recorder needs direct access to
// the bytes it captured when record is set.
ServerObfs buildServerObfsConn(ConnPtr c, const ProtocolConfig& cfg, const obfs::TablePtr& table, bool record) {
  auto grid = std::make_shared<obfs::Conn>(c, table, cfg.PaddingMin, cfg.PaddingMax, record);
  auto dl = obfs::NewServerDownlinkWriter(c, DownlinkTable(table), cfg.PaddingMin, cfg.PaddingMax,
                                          cfg.EnablePureDownlink);
  auto conn = std::make_shared<directionalConn>(c, grid, nullptr, dl.writer, std::move(dl.flush));
  return {grid, conn};
}

bool isLegacyHTTPMaskMode(std::string_view mode) {
  std::string m;
  // Blanks are dropped anywhere in the text, not just at the ends, and case is ignored: " Leg acy
  // " counts as legacy, and so does a string of blanks.
  for (char ch : mode)
    if (!std::isspace(static_cast<unsigned char>(ch))) m += char(std::tolower(static_cast<unsigned char>(ch)));
  return m.empty() || m == "legacy";
}

void SetProbeDecodeCounter(std::function<void(size_t)> f) { ProbeCounter() = std::move(f); }

ProbeCandidate::ProbeCandidate(obfs::TablePtr table, const ProtocolConfig& cfg)
    : table_(std::move(table)), method_(cfg.AEADMethod.empty() ? "chacha20-poly1305" : cfg.AEADMethod) {
  // The server probes what the client sent, so it needs the client-to-server base.
  recvBase_ = derivePSKDirectionalBases(ServerAEADSeed(cfg.Key)).c2s;
}

// Turns raw bytes into grid-decoded bytes, opens the complete records among them and lets Decide
// judge the plaintext so far. Partial groups, partial records and plaintext stay in members, so
// each call must pass only bytes not fed before, in order. After a true result the candidate is
// finished.
bool ProbeCandidate::Feed(std::span<const uint8_t> raw, Error* err) {
  if (ProbeCounter()) ProbeCounter()(raw.size());
  // Four hints make one byte and up to three may be left from the last call: 5 raw bytes plus 3
  // kept hints give 2 bytes, within the 5 / 4 + 2 = 3 reserved.
  stage_.resize(raw.size() / 4 + 2);
  scratch_.resize(raw.size() + 4);
  bool miss = false;
  const size_t n = obfs::DecodeGrid(raw.data(), raw.size(), table_->layout.hintTable.data(), table_->decodeMap, hints_,
                                    hintCount_, stage_.data(), scratch_.data(), &miss);
  if (miss) {
    *err = obfs::ErrMapMiss;
    return true;
  }
  if (method_ == "none") {
    plain_.insert(plain_.end(), stage_.begin(), stage_.begin() + ptrdiff_t(n));
    return Decide(err);
  }
  sealed_.insert(sealed_.end(), stage_.begin(), stage_.begin() + ptrdiff_t(n));
  // Open every whole record, as the record layer would.
  size_t off = 0;
  while (sealed_.size() - off >= 2) {
    // The big-endian length covers record header, ciphertext and tag but not its own two bytes. A
    // prefix of 01 20 means 288, so 290 bytes must be present before the record is opened.
    const size_t len = size_t(sealed_[off]) << 8 | sealed_[off + 1];
    if (len < crypto::kRecordHeader) {
      *err = NewError("frame too short");
      return true;
    }
    if (sealed_.size() - off < 2 + len) break;
    uint8_t* f = sealed_.data() + off + 2;
    const uint32_t epoch = uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
    uint64_t seq = 0;
    for (int i = 4; i < 12; ++i) seq = seq << 8 | f[i];
    // The first record may carry any epoch and sequence. After epoch 5, sequence 9, the next must
    // be epoch 5 with sequence 10, or a later epoch at most kMaxEpochJump ahead, whose sequence
    // may start anywhere.
    if (recvInit_ && !(epoch == recvEpoch_ && seq == recvSeq_) &&
        !(epoch > recvEpoch_ && epoch - recvEpoch_ <= crypto::kMaxEpochJump)) {
      *err = NewError("record out of order");
      return true;
    }
    if (!aead_) {
      auto a = crypto::EpochAEAD::New(method_, recvBase_, epoch, false);
      if (!a) {
        *err = a.error();
        return true;
      }
      aead_ = std::move(*a);
    } else if (aead_->epoch() != epoch) {
      if (auto a = aead_->Rekey(recvBase_, epoch); !a) {
        *err = a.error();
        return true;
      }
    }
    if (!aead_->Open(f, f + crypto::kRecordHeader, len - crypto::kRecordHeader)) {
      *err = Errorf("decryption failed: epoch=%d seq=%d: %w", epoch, seq, crypto::ErrAuthFailed);
      return true;
    }
    // The expected position moves only after the record has authenticated, so a forged header
    // cannot shift it.
    recvInit_ = true;
    recvEpoch_ = epoch;
    recvSeq_ = seq + 1;
    // Open works in place, and the last 16 bytes are the tag, which is not plaintext.
    plain_.insert(plain_.end(), f + crypto::kRecordHeader, f + len - 16);
    off += 2 + len;
  }
  // Erased once after the loop, since f and off index into sealed_ while it runs. What remains is
  // the start of an incomplete record.
  sealed_.erase(sealed_.begin(), sealed_.begin() + ptrdiff_t(off));
  return Decide(err);
}

// Parses plain_ from its start each time. An incomplete frame gives false, meaning more bytes are
// needed; anything else is final, with *err set for a misfit and cleared for a fit.
bool ProbeCandidate::Decide(Error* err) {
  size_t used = 0;
  auto m = ParseKIPFrame(plain_, &used);
  if (!m) {
    *err = m.error();
    return true;
  }
  if (!*m) return false;
  if ((*m)->Type != KIPTypeClientHello) {
    *err = Errorf("unexpected handshake message: %d", int((*m)->Type));
    return true;
  }
  auto hello = DecodeKIPClientHelloPayload((*m)->Payload);
  if (!hello) {
    *err = hello.error();
    return true;
  }
  // Exactly 60 seconds either way is accepted: with the clock at 1000, a hello stamped 940 passes
  // and one stamped 939 fails.
  const int64_t skew = UnixNow() - hello->Timestamp;
  if (skew > 60 || skew < -60) {
    *err = NewError("time skew/replay");
    return true;
  }
  *err = Error();
  return true;
}

awaitable<Result<std::vector<uint8_t>>> drainBuffered(common::net::BufReader& r) {
  // Sized to what the reader already holds, so the read takes bytes in memory; the empty case
  // returns before any read that could wait for the network.
  std::vector<uint8_t> out(r.Buffered());
  if (out.empty()) co_return out;
  auto n = co_await r.Read(out);
  if (!n) co_return n.error();
  out.resize(*n);
  co_return out;
}

awaitable<Result<obfs::TablePtr>> selectTableByProbe(std::shared_ptr<common::net::BufReader> r,
                                                     const ProtocolConfig& cfg, std::vector<obfs::TablePtr> tables,
                                                     std::vector<uint8_t>* probe) {
  if (tables.empty()) co_return NewError("no table candidates");
  if (tables.size() > kMaxTableCandidates) co_return Errorf("too many table candidates: %d", int(tables.size()));
  std::vector<std::unique_ptr<ProbeCandidate>> kept;
  for (auto& t : tables)
    if (t) kept.push_back(std::make_unique<ProbeCandidate>(t, cfg));
  if (kept.empty()) co_return NewError("no table candidates");
  auto first = co_await drainBuffered(*r);
  if (!first) co_return Errorf("drain buffered bytes failed: %w", first.error());
  *probe = std::move(*first);
  // Each candidate keeps its decoding state and is fed only the bytes it has not seen.
  size_t fed = 0;
  for (;;) {
    obfs::TablePtr chosen;
    // A sole remaining candidate is chosen without decoding, so the returned table is not proof
    // that the bytes fit it. The handshake that follows has to find that out.
    if (kept.size() == 1) {
      chosen = kept.front()->table();
    } else {
      const std::span<const uint8_t> fresh(probe->data() + fed, probe->size() - fed);
      std::vector<std::unique_ptr<ProbeCandidate>> next;
      for (auto& c : kept) {
        Error err;
        if (!c->Feed(fresh, &err)) {
          next.push_back(std::move(c));
          continue;
        }
        // The first table in list order that fits wins, and the remaining candidates are not fed.
        if (!err) {
          chosen = c->table();
          break;
        }
      }
      fed = probe->size();
      if (!chosen) kept = std::move(next);
    }
    if (chosen) {
      // Moves everything the reader still holds into probe, so the caller finds all consumed bytes
      // in one place.
      auto more = co_await drainBuffered(*r);
      if (!more) co_return Errorf("drain buffered bytes failed: %w", more.error());
      probe->insert(probe->end(), more->begin(), more->end());
      co_return chosen;
    }
    if (kept.empty()) co_return NewError("handshake table selection failed");
    // Checked before reading, so probe can pass the limit by one read: 65535 bytes held may become
    // 69631.
    if (probe->size() >= kMaxProbeBytes) co_return Errorf("handshake probe exceeded %d bytes", int(kMaxProbeBytes));
    uint8_t buf[kProbeReadSize];
    auto n = co_await r->Read(buf);
    if (!n) co_return Errorf("handshake probe read failed: %w", n.error());
    probe->insert(probe->end(), buf, buf + *n);
  }
}

}  // namespace engine::transport::sudoku
