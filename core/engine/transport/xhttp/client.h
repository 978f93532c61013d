#pragma once
// The XHTTP client: turns HTTP requests into one byte-stream connection. "stream-one" sends
// one request whose body is the upload and whose response body is the download; "stream-up"
// a download GET and one long upload joined by a session id; "packet-up" a download GET and
// numbered posts, one per batch of written bytes.
//
//   auto c = NewClient(cfg, maker, nullptr, /*reality=*/false);
//   auto conn = co_await (*c)->Dial(ctx);    // returns once the download has a connection
//   co_await (*conn)->Write(bytes);  co_await (*conn)->Read(buf);
//   (*c)->Close();                           // ends every request of every connection
//
// Everything runs on the engine loop.

#include <memory>
#include <optional>
#include <string>

#include "core/engine/common/httputils/httputils.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/xhttp/config.h"
#include "core/engine/transport/xhttp/reuse.h"
#include "core/engine/transport/xhttp/server.h"

namespace engine::transport::xhttp {

inline constexpr std::string_view kNoDownloadMaker = "xhttp: download manager requires download transport maker";

// The download of a connection, readable before its response has arrived.
class WaitReadCloser final : public ReadCloser {
 public:
  // Stores the outcome once; a body given after the outcome was fixed by an error (a Close
  // that came first) is closed at once.
  void setup(std::shared_ptr<ReadCloser> body, Error err);
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  Result<void> Close() override;
  bool Settled() const { return settled_; }

 private:
  bool settled_ = false;
  std::shared_ptr<ReadCloser> rc_;
  Error err_;
  WaitQueue wait_;
};

// The upload of a packet-up connection: bytes are collected into batches of at most
// maxEachPost bytes, and each batch is posted one drawn interval after its first byte.
class PacketUpWriter final : public WriteCloser, public std::enable_shared_from_this<PacketUpWriter> {
 public:
  PacketUpWriter(Context parent, std::shared_ptr<const Config> cfg, std::string sessionID, RoundTripperPtr transport,
                 int64_t maxEachPost, Range interval);
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Posts what is collected (for at most a second), then ends every post and the transport.
  Result<void> Close() override;
  awaitable<Result<void>> CloseAndWait();
  uint64_t NextSeq() const { return seq_; }

 private:
  awaitable<void> flush();
  awaitable<Result<void>> write(std::span<const uint8_t> payload);
  void startTimer();
  void stopTimer();

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<const Config> cfg_;
  std::string sessionID_;
  RoundTripperPtr transport_;
  int64_t maxEachPost_;
  Range interval_;
  AsyncMutex writeMu_;
  WaitQueue writeCond_;
  uint64_t seq_ = 0;
  std::string buf_;
  std::optional<CancelFunc> timer_;
  Error flushErr_;
  bool closed_ = false;
};

class Client {
 public:
  ~Client();
  awaitable<Result<ConnPtr>> Dial(Context ctx);
  void Close();
  const std::string& Mode() const { return mode_; }
  // (main, download) round trippers for one dial.
  std::pair<RoundTripperPtr, RoundTripperPtr> getTransport();
  ReuseManager* UploadManager() const { return uploadManager_.get(); }
  ReuseManager* DownloadManager() const { return downloadManager_.get(); }

 private:
  friend Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<const Config>, TransportMaker, TransportMaker,
                                                    bool);
  awaitable<Result<ConnPtr>> DialStreamOne(Context ctx);
  awaitable<Result<ConnPtr>> DialStreamUp(Context ctx);
  awaitable<Result<ConnPtr>> DialPacketUp(Context ctx);
  const Config& downloadConfig() const { return cfg_->DownloadConfig ? *cfg_->DownloadConfig : *cfg_; }

  Context ctx_;
  CancelFunc cancel_;
  std::string mode_;
  std::shared_ptr<const Config> cfg_;
  Range scMaxEachPostBytes_, scMinPostsIntervalMs_;
  SessionIDGenerator generateSessionID_;
  TransportMaker makeTransport_, makeDownloadTransport_;
  std::unique_ptr<ReuseManager> uploadManager_, downloadManager_;
};

Result<std::unique_ptr<Client>> NewClient(std::shared_ptr<const Config> cfg, TransportMaker makeTransport,
                                          TransportMaker makeDownloadTransport, bool reality);

// The status text of an answer: "404 Not Found".
std::string StatusLine(int status);

}  // namespace engine::transport::xhttp
