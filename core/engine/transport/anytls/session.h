#pragma once
// Many proxied streams over one connection. Every frame is a 7-byte header (command, stream
// id, data length, big-endian) and its data. The client end announces its settings, opens
// streams and shapes the first packets of the session with the padding scheme; the server
// end answers the settings (pushing its scheme to a client whose digest differs), hands each
// stream the client opens to its new-stream callback and reports the outcome of each stream
// to clients of version 2 or later. Loop-only.
//
//   auto s = Session::NewClientSession(tlsConn, slot, "");
//   co_await s->Run();                          // settings held back, receive loop started
//   auto st = co_await s->OpenStream();         // its first write leaves with the settings

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/common/socket/record_conn.h"
#include "core/engine/transport/anytls/padding.h"
#include "core/engine/transport/anytls/pipe.h"

namespace engine::transport::anytls {

enum Command : uint8_t {
  CmdWaste = 0,
  CmdSyn = 1,
  CmdPsh = 2,
  CmdFin = 3,
  CmdSettings = 4,
  CmdAlert = 5,
  CmdUpdatePaddingScheme = 6,
  CmdSynAck = 7,
  CmdHeartRequest = 8,
  CmdHeartResponse = 9,
  CmdServerSettings = 10,
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFrameData = 65535;
// The largest plaintext of a TLS record.
inline constexpr size_t kRecordSize = 16384;
inline constexpr Duration kControlWriteTimeout = std::chrono::seconds(5);
inline constexpr Duration kSynAckTimeout = std::chrono::seconds(3);
inline constexpr int kProtocolVersion = 2;
inline constexpr std::string_view kNoSettingsAlert = "client did not send its settings";

struct FrameHeader {
  uint8_t cmd = 0;
  uint32_t sid = 0;
  uint16_t length = 0;
};
void PutHeader(uint8_t* out, const FrameHeader& h);
FrameHeader ParseHeader(std::span<const uint8_t, kHeaderSize> in);

class Session;
using SessionPtr = std::shared_ptr<Session>;

class Stream final : public Conn, public std::enable_shared_from_this<Stream> {
 public:
  Stream(SessionPtr sess, uint32_t id);
  ~Stream() override;

  // The stream's bytes; once the stream has closed and nothing is left, its close reason.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // Closes with the closed-pipe error and tells the peer.
  Result<void> Close() override;
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override;
  Result<void> SetDeadline(SteadyTime t) override;
  Result<void> SetReadDeadline(SteadyTime t) override;
  Result<void> SetWriteDeadline(SteadyTime t) override;

  // Server end: the outcome of the stream's request, reported once (to version 2 clients).
  awaitable<Result<void>> HandshakeSuccess();
  awaitable<Result<void>> HandshakeFailure(Error err);

  // Closes with err as the reason and tells the peer with one CmdFin; a stream already closed
  // returns the first reason and does nothing.
  Result<void> closeWithError(Error err);
  // Closes without telling the peer (a received CmdFin, a closing session).
  void closeLocally();

  uint32_t Id() const { return id_; }
  const SessionPtr& Sess() const { return sess_; }
  bool Closed() const { return closed_; }
  // Run once when the stream closes (the pool's bookkeeping).
  std::function<void()> dieHook;

 private:
  friend class Session;
  void runDieHook();

  SessionPtr sess_;
  uint32_t id_;
  std::shared_ptr<PipeReader> pipeR_;
  std::shared_ptr<PipeWriter> pipeW_;
  SteadyTime writeDeadline_{};
  bool closed_ = false;
  Error dieErr_;
  bool reported_ = false;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session final : public std::enable_shared_from_this<Session> {
 public:
  using NewStreamFunc = std::function<awaitable<void>(StreamPtr)>;

  static SessionPtr NewClientSession(ConnPtr conn, PaddingSlotPtr padding, std::string clientMetadata);
  static SessionPtr NewServerSession(ConnPtr conn, NewStreamFunc onNewStream, PaddingSlotPtr padding);
  ~Session();

  // Client end: queues the settings (held back until the first stream's data), starts the
  // receive loop and returns. Server end: runs the receive loop until the session ends.
  awaitable<void> Run();
  // Client end: a new stream (its CmdSyn leaves with its first data on a new session).
  awaitable<Result<StreamPtr>> OpenStream();
  // The first call closes every stream locally and the connection; later calls give the
  // closed-pipe error.
  Result<void> Close();
  bool IsClosed() const { return closed_; }

  uint8_t PeerVersion() const { return peerVersion_; }
  size_t NumStreams() const { return streams_.size(); }
  const ConnPtr& Connection() const { return conn_; }

  // The pool's bookkeeping.
  uint64_t seq = 0;
  SteadyTime idleSince{};
  std::function<void()> dieHook;

  // How long a stream after the first waits for the server's CmdSynAck (tests shorten it).
  Duration synAckTimeout = kSynAckTimeout;

  // The write path, for streams and tests.
  awaitable<Result<size_t>> writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data);
  awaitable<Result<size_t>> writeDataFrame(uint32_t sid, std::span<const uint8_t> data);
  awaitable<Result<size_t>> writeConn(std::span<const uint8_t> b);
  // The parts in the order given, as one packet (shaped while the scheme shapes).
  awaitable<Result<size_t>> writeConnParts(std::span<const std::span<const uint8_t>> parts);

 private:
  friend class Stream;
  Session(ConnPtr conn, PaddingSlotPtr padding, bool isClient);

  awaitable<Result<void>> recvLoop();
  // recvLoop over a connection that keeps its records.
  awaitable<Result<void>> recvRecords();
  // The frame with header h other than data handed over by recvRecords: false when the loop
  // ends without an error.
  awaitable<Result<bool>> recvOne(FrameHeader h);
  // The frames other than data, a stream's opening and its end (the session's settings,
  // alerts, reports, heartbeats): their own step, so the frame of recvOne stays small.
  awaitable<Result<bool>> recvControl(FrameHeader h);
  // The last n bytes of a data frame whose reader went, read whole and offered to s.
  awaitable<Result<void>> readRest(StreamPtr s, size_t n);
  bool takeHeader(FrameHeader* h);
  struct Pulled {
    size_t n;
    bool wake;
  };
  Pulled pull(std::span<uint8_t> b);
  bool nextData();
  awaitable<Result<size_t>> shape(uint32_t p, std::span<const uint8_t> b, const PaddingFactory& scheme);
  // The parts to the connection, in its records when it has them, else joined in one write.
  awaitable<Result<void>> writeParts(std::span<const std::span<const uint8_t>> parts);
  // The connection's records call that writes the parts of a packet past the shaping where
  // they lie, when they need no copy: a frame's header and payload in the records of the
  // joined bytes, or the payload's whole records after the header's; several frames joined.
  // None when the connection keeps no records, or for one part (a plain write).
  std::optional<awaitable<Result<size_t>>> writeInPlace(std::span<const std::span<const uint8_t>> parts);
  // One data frame past the shaping whose header shares a record with the payload's first
  // bytes (writeInPlace writes the others), in as many records of the same sizes as the joined
  // bytes make, the short one first: the header and the payload's first bytes up to a whole
  // number of records after them, then the rest sealed where it lies, so the payload is not
  // copied to put its start in a record with the header.
  awaitable<Result<void>> writeFrameRecords(std::span<const uint8_t> head, std::span<const uint8_t> payload);
  // Tells the peer that a local stream closed (the CmdFin leaves after what the stream wrote).
  Result<void> streamClosed(uint32_t sid);
  void spawnNewStream(StreamPtr s);

  ConnPtr conn_;
  AsyncMutex connLock_;
  std::unordered_map<uint32_t, StreamPtr> streams_;
  uint32_t streamId_ = 0;
  bool closed_ = false;
  Context ctx_;
  CancelFunc cancel_;
  std::function<void()> synDone_;
  PaddingSlotPtr padding_;
  uint8_t peerVersion_ = 0;
  bool isClient_;
  bool sendPadding_;
  bool buffering_ = false;
  bool settingsReceived_ = false;
  // The connection's record interface, when it has one: stream data is then read straight
  // into its reader's buffer, and a data frame's header and payload are written as parts.
  RecordConn* records_ = nullptr;
  // The frame reader's state over records_: a header read in pieces, a header read ahead for
  // the receive loop, and the data frame being handed to its stream.
  std::array<uint8_t, kHeaderSize> hdr_{};
  size_t hdrGot_ = 0;
  bool havePending_ = false;
  FrameHeader pending_;
  uint32_t pshSid_ = 0;
  size_t pshLeft_ = 0;
  // The reader's last pull found nothing more at hand.
  bool dry_ = false;
  std::vector<uint8_t> buffer_;
  uint32_t pktCounter_ = 0;
  std::string clientMetadata_;
  NewStreamFunc onNewStream_;
};

}  // namespace engine::transport::anytls
