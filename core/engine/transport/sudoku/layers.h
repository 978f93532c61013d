#pragma once
// The connection layers under a Sudoku record connection: the two directions of the
// obfuscation joined into one connection, the server's table probe, and the capture
// connections through which a failed handshake hands every consumed byte to a fallback.

#include <functional>
#include <memory>
#include <vector>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/transport/sudoku/config.h"
#include "core/engine/transport/sudoku/crypto/record.h"
#include "core/engine/transport/sudoku/obfs/sudoku/conn.h"

namespace engine::transport::sudoku {

using obfs::BufferedRecorder;

// A handshake failure whose connection carries the client's bytes for a fallback. The text
// is the cause's, and Is sees through to the cause.
struct Suspicious {
  ConnPtr conn;  // a BufferedRecorder
};
Error SuspiciousError(Error cause, ConnPtr capture);
// The capture connection of a suspicious error, or null.
ConnPtr SuspiciousConn(const Error& err);

// One connection made of a reader and a writer over the same underlying connection.
class directionalConn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  directionalConn(ConnPtr c, ConnPtr reader, ConnPtr writer_conn, std::shared_ptr<obfs::DataWriter> writer,
                  std::vector<obfs::FlushFunc> closers);
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return reader_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
  // Runs the closers (the packed downlink's flush) ahead of a close.
  awaitable<Result<void>> Flush();
  void ReplaceWriter(std::shared_ptr<obfs::DataWriter> writer, std::vector<obfs::FlushFunc> closers);

 private:
  ConnPtr reader_;
  ConnPtr writerConn_;  // the writer when it is a connection
  std::shared_ptr<obfs::DataWriter> writer_;
  std::vector<obfs::FlushFunc> closers_;
};

// Serves bytes read ahead first, then the connection.
class preBufferedConn final : public common::buf::WrapperConn<engine::Conn> {
 public:
  preBufferedConn(ConnPtr c, std::vector<uint8_t> buf) : WrapperConn(std::move(c)), buf_(std::move(buf)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  Result<void> CloseWrite() override;
  Result<void> CloseRead() override;
  size_t Buffered() const { return buf_.size() - off_; }
  std::span<const uint8_t> Unread() const { return std::span(buf_).subspan(off_); }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

// Capture connections: reads and writes go to the client's raw connection.
class recordedConn final : public common::buf::WrapperConn<engine::Conn>, public BufferedRecorder {
 public:
  recordedConn(ConnPtr raw, std::vector<uint8_t> recorded) : WrapperConn(std::move(raw)), recorded_(std::move(recorded)) {}
  std::vector<uint8_t> GetBufferedAndRecorded() const override { return recorded_; }

 private:
  std::vector<uint8_t> recorded_;
};

// The prefix, then what the server's recording uplink grid connection took from the wire,
// then the probed bytes the grid connection had not reached yet.
class prefixedRecorderConn final : public common::buf::WrapperConn<engine::Conn>, public BufferedRecorder {
 public:
  prefixedRecorderConn(ConnPtr raw, std::shared_ptr<obfs::Conn> grid, std::vector<uint8_t> prefix,
                       std::shared_ptr<const preBufferedConn> pending = nullptr)
      : WrapperConn(std::move(raw)), grid_(std::move(grid)), prefix_(std::move(prefix)), pending_(std::move(pending)) {}
  std::vector<uint8_t> GetBufferedAndRecorded() const override;

 private:
  std::shared_ptr<obfs::Conn> grid_;
  std::vector<uint8_t> prefix_;
  std::shared_ptr<const preBufferedConn> pending_;
};

// Reads through the handshake's buffered reader, recording; hands back what was recorded
// and what the reader still holds.
class bufferedRecorderConn final : public common::buf::WrapperConn<engine::Conn>, public BufferedRecorder {
 public:
  bufferedRecorderConn(ConnPtr raw, std::shared_ptr<common::net::BufReader> r, std::vector<uint8_t> recorded)
      : WrapperConn(std::move(raw)), r_(std::move(r)), recorder_(std::move(recorded)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  std::vector<uint8_t> GetBufferedAndRecorded() const override;

 private:
  std::shared_ptr<common::net::BufReader> r_;
  std::vector<uint8_t> recorder_;
};

obfs::TablePtr DownlinkTable(const obfs::TablePtr& t);
ConnPtr buildClientObfsConn(ConnPtr c, const ProtocolConfig& cfg, const obfs::TablePtr& table);
struct ServerObfs {
  std::shared_ptr<obfs::Conn> grid;
  std::shared_ptr<directionalConn> conn;
};
ServerObfs buildServerObfsConn(ConnPtr c, const ProtocolConfig& cfg, const obfs::TablePtr& table, bool record);

bool isLegacyHTTPMaskMode(std::string_view mode);

inline constexpr size_t kMaxProbeBytes = 65536;
inline constexpr size_t kMaxTableCandidates = 255;
inline constexpr size_t kProbeReadSize = 4096;

// Counts the raw bytes each probe candidate decodes (tests check that no byte is decoded
// twice for one table).
void SetProbeDecodeCounter(std::function<void(size_t)> f);

// Whether bytes begin with a valid client hello for the table: nullopt while more bytes may
// make it fit, else the verdict (no error: it fits).
class ProbeCandidate {
 public:
  ProbeCandidate(obfs::TablePtr table, const ProtocolConfig& cfg);
  // Feeds the next raw bytes; true once decided, with *err empty when the table fits.
  bool Feed(std::span<const uint8_t> raw, Error* err);
  const obfs::TablePtr& table() const { return table_; }

 private:
  bool Decide(Error* err);
  obfs::TablePtr table_;
  std::string method_;
  std::array<uint8_t, 32> recvBase_{};
  uint8_t hints_[4] = {};
  int hintCount_ = 0;
  std::vector<uint8_t> stage_, scratch_;
  std::vector<uint8_t> sealed_;  // decoded bytes not yet opened as records
  std::vector<uint8_t> plain_;
  std::unique_ptr<crypto::EpochAEAD> aead_;
  bool recvInit_ = false;
  uint32_t recvEpoch_ = 0;
  uint64_t recvSeq_ = 0;
};

// The table the client used, and every byte read from it so far (also on failure).
awaitable<Result<obfs::TablePtr>> selectTableByProbe(std::shared_ptr<common::net::BufReader> r,
                                                     const ProtocolConfig& cfg, std::vector<obfs::TablePtr> tables,
                                                     std::vector<uint8_t>* probe);
awaitable<Result<std::vector<uint8_t>>> drainBuffered(common::net::BufReader& r);

}  // namespace engine::transport::sudoku
