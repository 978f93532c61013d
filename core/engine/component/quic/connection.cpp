// One QUIC connection in either role: packet assembly and opening, recovery, flow control,
// streams and the TLS record layer that carries the handshake in CRYPTO frames. The client
// dials; the server side is made by a listener for a client's first Initial.

#include "core/engine/component/quic/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/quic/frames.h"
#include "core/engine/component/quic/protection.h"
#include "core/engine/component/quic/ranges.h"
#include "core/engine/component/quic/ring.h"
#include "core/engine/component/quic/transport_params.h"
#include "core/engine/component/quic/versions.h"
#include "core/engine/component/quic/wire.h"
#include "core/engine/component/tls/utls/crypto.h"
#include "core/engine/component/tls/utls/server.h"

namespace engine::component::quic {

namespace crypto = tls::utls::crypto;

const Error ErrStreamLimit = NewError("quic: too many open streams");
const Error ErrDatagramsDisabled = NewError("quic: datagrams are not enabled on this connection");
const Error ErrEarlyDataRejected = NewError("0-RTT rejected");
const Error ErrDiverted = NewError("quic: the client's flow was handed to the caller");

namespace {

using common::net::deadline::Event;
using common::net::deadline::PipeDeadline;
using common::net::deadline::WaitAny;
namespace utls = tls::utls;

enum Space : int { kInit = 0, kHs = 1, kApp = 2 };
constexpr int kSpaces = 3;
bool SameAddr(const AddrPort& a, const AddrPort& b) { return a.Port() == b.Port() && a.Addr().Unmap() == b.Addr().Unmap(); }
PacketType TypeOf(int s) { return s == kInit ? PacketType::kInitial : s == kHs ? PacketType::kHandshake : PacketType::kOneRTT; }

constexpr MonoDuration kMs = 1'000'000;
constexpr MonoDuration kOurMaxAckDelay = 25 * kMs;
constexpr MonoDuration kPacingRecheck = kMs / 10;
constexpr uint64_t kOurAckDelayExponent = 3;
constexpr size_t kMaxAckRanges = 32;
constexpr uint64_t kStreamSendBuffer = 4 * 1024 * 1024;
// A writer waiting for room in a full send buffer is woken once acknowledgements freed this
// much, not at every ACK: resumed for the few KiB one ACK frees, a bulk writer cost a turn of
// the loop each time for a copy of a couple of packets.
constexpr uint64_t kSendRoomToWake = kStreamSendBuffer / 16;
constexpr size_t kCryptoLimit = 256 * 1024;
// The most bytes of frames before a packet's stream data that its seal puts in front of the
// data in the send ring (ConnCore::Seal).
constexpr size_t kMaxJoinedPrefix = 64;
// A server takes less ahead of what it has read: a client's flight is a hello and a Finished
// (and a certificate chain when asked for one).
constexpr size_t kServerCryptoLimit = 64 * 1024;
constexpr uint64_t kMaxOpenIncomingStreams = 65'536;
constexpr uint64_t kActiveCIDLimit = 4;
// Packets kept until their keys come (a server: 0-RTT until the hello before it is read).
constexpr size_t kMaxBufferedPackets = 32;
constexpr size_t kRecvBuffer = 65536;
// A server connection reads only what its listener queued for it: datagrams of a client that
// may send no more than our max_udp_payload_size (1452), its first Initials up to its MTU.
constexpr size_t kServerRecvBuffer = 2048;
constexpr size_t kDatagramQueue = 128;
// Path MTU discovery: the largest size probed (a 1500-byte Ethernet path under IPv6 and UDP
// headers), and the probes of one size lost before the size counts as too large.
constexpr size_t kMaxProbedPacket = 1452;
// The most room a carrier may ask for in front of each datagram of a batch.
constexpr size_t kMaxBatchHeadroom = 64;
constexpr int kMaxProbes = 3;

enum class Rec : uint8_t {
  kCrypto, kStream, kReset, kStopSending, kMaxData, kMaxStreamData, kMaxStreamsBidi, kMaxStreamsUni, kRetireCID,
  kHandshakeDone, kNewToken, kPathChallenge, kNewCID,
};
struct Record {
  Rec kind;
  bool fin = false;
  uint64_t id = 0;
  uint64_t offset = 0;
  uint64_t len = 0;
};
constexpr size_t kMaxRecords = 6;

struct SentPacket {
  uint64_t pn = 0;
  MonoTime time = 0;
  uint32_t size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  bool done = false;  // acknowledged, declared lost or dropped with its keys
  bool key_phase = false;
  bool mtu_probe = false;  // its loss says the size is too large, not that the path is congested
  uint8_t n = 0;
  std::array<Record, kMaxRecords> rec;
};

// A space's sent packets, oldest first, in a ring that keeps its storage as packets come and
// go: a deque of them took a block from the heap every second packet and gave one back as
// acknowledgements took them off the front. It grows to the most packets in flight at once.
class SentPackets {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  SentPacket& front() { return v_[head_]; }
  const SentPacket& front() const { return v_[head_]; }
  SentPacket& back() { return (*this)[n_ - 1]; }
  SentPacket& operator[](size_t i) { return v_[(head_ + i) & (v_.size() - 1)]; }
  void push_back(const SentPacket& p) {
    if (n_ == v_.size()) Grow();
    (*this)[n_++] = p;
  }
  void pop_front() {
    head_ = (head_ + 1) & (v_.size() - 1);
    n_--;
  }
  void clear() { head_ = n_ = 0; }
  // Gives the storage back (a space that sends no more: the handshake's once discarded).
  void Release() {
    std::vector<SentPacket>().swap(v_);
    clear();
  }

  struct iterator {
    SentPackets* q;
    size_t i;
    SentPacket& operator*() const { return (*q)[i]; }
    iterator& operator++() {
      i++;
      return *this;
    }
    bool operator!=(const iterator& o) const { return i != o.i; }
  };
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, n_}; }

 private:
  void Grow() {
    std::vector<SentPacket> next(v_.empty() ? 4 : v_.size() * 2);
    for (size_t i = 0; i < n_; i++) next[i] = (*this)[i];
    v_.swap(next);
    head_ = 0;
  }
  std::vector<SentPacket> v_;  // a power of two long, or empty
  size_t head_ = 0, n_ = 0;
};

// Received bytes by offset: a ring from the first unread byte and the ranges that arrived.
struct Reassembly {
  ByteRing ring;
  uint64_t base = 0;  // first byte not consumed
  uint64_t end = 0;   // one past the highest byte received
  RangeSet got;
  // The bytes [offset, offset + n) arrive; limit: the highest end this buffer may hold.
  bool Add(uint64_t offset, std::span<const uint8_t> d, uint64_t limit) {
    uint64_t e = offset + d.size();
    if (e > limit) return false;
    if (e <= base || d.empty()) return true;
    if (offset < base) {
      d = d.subspan(size_t(base - offset));
      offset = base;
    }
    ring.Reserve(base, e - base, end);
    ring.Write(offset, d.data(), d.size());
    got.Add(offset, e - 1);
    end = std::max(end, e);
    return true;
  }
  uint64_t Contiguous() const {
    if (got.Empty()) return 0;
    const auto& low = got.Lowest();
    return low.first <= base && low.second + 1 > base ? low.second + 1 - base : 0;
  }
  void Consume(uint64_t n) {
    base += n;
    got.RemoveBelow(base);
  }
};

struct CryptoLevel {
  std::vector<uint8_t> out;  // every byte of our handshake at this level
  uint64_t sent = 0;
  RangeSet lost;
  Reassembly in;
  bool HasData() const { return sent < out.size() || !lost.Empty(); }
};

struct PeerCID {
  uint64_t seq = 0;
  ConnectionID cid;
  std::optional<std::array<uint8_t, 16>> reset_token;
  bool retired = false;
};

struct PnSpace {
  uint64_t next_pn = 0;
  int64_t largest_acked = -1;
  SentPackets sent;  // consecutive packet numbers from sent.front().pn
  MonoTime loss_time = 0;
  MonoTime last_ack_eliciting = 0;
  int64_t largest_received = -1;
  MonoTime largest_received_time = 0;
  RangeSet received;
  bool ack_pending = false;
  bool ack_now = false;
  int unacked_eliciting = 0;
  MonoTime ack_deadline = 0;
  bool ping = false;
  int probes = 0;
  int eliciting_in_flight = 0;  // ack-eliciting packets neither acknowledged nor lost
  DirectionKeys rx, tx;
  bool discarded = false;
  CryptoLevel crypto;
  SentPacket* Find(uint64_t pn) {
    if (sent.empty() || pn < sent.front().pn || pn - sent.front().pn >= sent.size()) return nullptr;
    return &sent[size_t(pn - sent.front().pn)];
  }
};

}  // namespace

struct StreamState {
  uint64_t id = 0;
  bool local = false;
  bool bidi = true;
  bool can_send = true, can_recv = true;
  // Sending: bytes [sbase, write_end) are kept until acknowledged; send_next is the first
  // byte never sent.
  ByteRing sring;
  uint64_t sbase = 0, send_next = 0, write_end = 0;
  // What WriteShared gave, left where its writer keeps it, by stream offset (in order, each
  // piece dropped once acknowledged): packets copy these bytes from there, and the ring's
  // storage at their offsets goes unused.
  struct Lent {
    uint64_t offset;
    SharedBytes b;
    uint64_t End() const { return offset + b.bytes.size(); }
  };
  std::deque<Lent> lent;
  RangeSet slost, sacked;
  uint64_t max_send = 0;
  bool fin_wanted = false, fin_sent = false, fin_acked = false, fin_lost = false;
  bool reset_pending = false, reset_sent = false, reset_acked = false;
  uint64_t reset_code = 0;
  bool stop_received = false;
  uint64_t stop_received_code = 0;
  // Receiving.
  Reassembly r;
  uint64_t max_recv = 0, recv_window = 0;
  std::optional<uint64_t> final_size;
  bool fin_read = false;
  bool reset_received = false;
  uint64_t reset_received_code = 0;
  bool stop_pending = false, read_cancelled = false;
  uint64_t stop_code = 0;
  bool max_data_pending = false;
  MonoTime last_window_update = 0;
  // Opened in 0-RTT that the server refused: every operation fails, nothing goes out.
  bool early_rejected = false;
  // Scheduling and waking.
  bool queued = false, ctrl_queued = false, removed = false;
  Event readable, writable;
  PipeDeadline rd, wd;

  // Sending is over once the peer has every byte and the FIN (or we reset): a FIN
  // acknowledged before earlier bytes still leaves those to be sent again.
  bool SendDone() const { return !can_send || reset_sent || (fin_acked && sbase == write_end); }
  bool RecvDone() const { return !can_recv || fin_read || reset_received || read_cancelled; }
  bool HasSendData() const {
    if (!can_send || reset_sent) return false;
    return !slost.Empty() || send_next < write_end || (fin_wanted && (!fin_sent || fin_lost) && !fin_acked);
  }
};

class ConnCore : public std::enable_shared_from_this<ConnCore>, public utls::RecordLayer {
 public:
  ConnCore(PacketConnPtr pc, NetAddr remote, std::shared_ptr<const utls::Config> tls, Config cfg, bool owns);
  ~ConnCore() override;

  awaitable<Result<void>> Start(Context ctx, std::optional<utls::HelloSpec> spec);
  // The server role: the IDs of the client's first Initial, then the handshake to its end.
  void InitServer(const ServerSide& side, std::shared_ptr<const utls::ServerConfig> tls);
  awaitable<Result<void>> StartServer(Context ctx);
  bool IsServer() const { return server_; }

  // ---- RecordLayer ----
  Result<void> WriteHandshake(std::span<const uint8_t> msg) override;
  awaitable<Result<void>> Flush() override;
  awaitable<Result<std::span<const uint8_t>>> ReadHandshake() override;
  Result<void> SetReadSecret(utls::Level level, uint16_t suite, std::span<const uint8_t> secret) override;
  Result<void> SetWriteSecret(utls::Level level, uint16_t suite, std::span<const uint8_t> secret) override;
  awaitable<void> SendAlert(uint8_t alert) override;

  // ---- streams ----
  Result<StreamPtr> Open(bool bidi);
  awaitable<Result<StreamPtr>> OpenSync(Context ctx, bool bidi);
  awaitable<Result<StreamPtr>> Accept(Context ctx, bool bidi);
  awaitable<Result<size_t>> StreamRead(std::shared_ptr<StreamState> st, std::span<uint8_t> b);
  // keep: the bytes are kept where they are, held by it, until acknowledged (WriteShared);
  // none: copied into the send ring.
  awaitable<Result<size_t>> StreamWrite(std::shared_ptr<StreamState> st, std::span<const uint8_t> b,
                                        std::shared_ptr<const void> keep = nullptr);
  // b after the stream's last byte: in the ring, or left where it is when keep holds it.
  void Append(StreamState& st, std::span<const uint8_t> b, const std::shared_ptr<const void>& keep);
  // A connection that sends no more stream data (closing, draining, ended) holds none of its
  // writers' buffers: a writer's object that keeps the connection would otherwise keep itself.
  void LetGoOfLentBytes();
  void StreamCloseWrite(StreamState& st);
  void StreamCancelRead(StreamState& st, uint64_t code);
  void StreamReset(StreamState& st, uint64_t code);
  void StreamReleased(StreamState& st);

  Result<void> CloseApp(uint64_t code, std::string reason);
  Result<void> CloseTransport(uint64_t code, std::string reason);
  // Ends at once, without the draining period (a dial that failed).
  void Abandon();
  Error CloseReason() const { return close_err_; }
  awaitable<void> Done();
  awaitable<Result<void>> HandshakeComplete(Context ctx);

  const utls::ConnectionState& TLSState() const { return tls_state_; }
  const std::string& HelloUser() const { return hello_user_; }
  NetAddr LocalAddr() const { return pc_->LocalAddr(); }
  const NetAddr& RemoteAddr() const { return remote_; }
  size_t PacketSize() const { return max_packet_; }
  size_t InitialPacketSize() const { return cfg_.initial_packet_size; }
  bool MtuSearchDone() const { return pmtu_.done; }
  bool HandshakeCompleted() const { return handshake_complete_; }
  uint32_t Version() const { return version_; }
  bool VersionNegotiated() const { return negotiated_; }
  RTTStats& RTT() { return rtt_; }
  void ReplaceCC(std::unique_ptr<CongestionControl> cc);
  Result<void> SendDatagram(std::span<const uint8_t> payload);
  awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram(Context ctx);
  Connection::Stats stats;

 private:
  // Notifies one of our events when ctx ends, for as long as the registration is kept.
  auto NotifyWhenDone(Context& ctx, Event ConnCore::*event) {
    return ctx.AfterFunc([weak = weak_from_this(), event] {
      Dispatch([weak, event] {
        if (auto c = weak.lock()) ((*c).*event).Notify();
      });
    });
  }

  // Tasks.
  awaitable<void> ReceiveLoop();
  awaitable<void> SendLoop();
  awaitable<void> HandshakeTask();
  awaitable<Result<void>> ServerHandshakeTask();
  void CompleteHandshake();
  void Wake();

  // Receiving.
  void HandleDatagram(std::span<uint8_t> d, MonoTime now);
  bool HandlePacket(std::span<uint8_t> pkt, const PacketHeader& h, MonoTime now);
  void HandleRetry(std::span<const uint8_t> pkt, const PacketHeader& h);
  void HandleVersionNegotiation(const PacketHeader& h);
  bool IsStatelessReset(std::span<const uint8_t> d) const;
  Result<void> HandleFrames(int space, PacketType type, std::span<const uint8_t> payload, MonoTime now, bool* eliciting);
  Result<void> OnAck(int space, const AckFrame& ack, MonoTime now);
  Result<void> OnCrypto(int space, const Frame& f);
  Result<void> OnStream(const Frame& f);
  Result<void> OnResetStream(const Frame& f);
  Result<void> OnStopSending(const Frame& f);
  Result<void> OnMaxStreamData(const Frame& f);
  Result<void> OnNewConnectionID(const Frame& f);
  Result<std::shared_ptr<StreamState>> StreamFor(uint64_t id, bool for_sending_frame);
  void RetryBuffered();

  // Recovery.
  void DetectLost(int space, MonoTime now, std::vector<LostPacketInfo>* lost);
  void OnPacketAcked(int space, SentPacket& p);
  void OnPacketLost(int space, SentPacket& p);
  void PopDone(int space);
  void DropSpace(int space);
  MonoTime LossTimer(int* space_out) const;
  void OnLossTimer(MonoTime now);
  void CallCC(ByteCount prior, MonoTime now, bool rtt_sample);

  // Sending.
  // Builds the next datagram at out (room for the packet size); its length, 0 when there is
  // nothing to send now.
  size_t BuildDatagram(MonoTime now, uint8_t* out);
  // A batch of datagrams straight to a UDP socket, as one GSO send when the kernel takes it:
  // false when the socket would block, and nothing went.
  awaitable<bool> SendBatchUDP(UDPConn& udp, int* sent);
  // The same through a carrier that takes batches, each datagram built behind `headroom`
  // bytes of room for it.
  awaitable<bool> SendBatchCarrier(BatchPacketConn& carrier, size_t headroom, int* sent);
  const sockaddr* PeerSockaddr(int fd, socklen_t* len);
  void SendClose();
  void WriteFrames(int space, FrameWriter& w, SentPacket& sp, MonoTime now, bool* eliciting);
  bool WriteStreams(FrameWriter& w, SentPacket& sp);
  void WriteControl(FrameWriter& w, SentPacket& sp);
  bool AddRecord(SentPacket& sp, Record r);
  void QueueStream(StreamState& st);
  void QueueControl(StreamState& st);
  size_t BuildClose(MonoTime now);
  // One packet of the close at that level into p; `last`: the datagram's last packet.
  size_t SealClose(int space, uint8_t* p, size_t room, bool last);
  void MaybeUpdateKeys();
  size_t Header(int space, uint8_t* p, uint64_t pn, size_t pn_len, size_t* len_at);
  struct Slot {
    int space = 0;
    size_t start = 0, hdr = 0, pn_offset = 0, pn_len = 0, payload_end = 0, len_at = 0;
    uint64_t pn = 0;
    bool registered = false;
  };
  bool BuildPacketAt(int space, MonoTime now, size_t at, size_t room, Slot* slot);
  // False when the packet could not be sealed (the connection is then closing).
  bool Seal(const Slot& slot, size_t pad, MonoTime now);
  enum class WriteOutcome { kWrote, kBlocked, kNoRoom };
  WriteOutcome WriteOneStream(FrameWriter& w, SentPacket& sp, StreamState& st);
  std::vector<uint64_t> conn_blocked_;
  Event closed_event_;

  // Flow control.
  void OnConsumed(StreamState& st, uint64_t n, MonoTime now);

  // Ending.
  void CloseLocal(Error err, uint64_t code, uint64_t frame_type, bool application, std::string reason);
  void EnterDraining(Error err);
  void Finish(Error err);
  MonoDuration IdleTimeout() const;
  // The configured keep-alive period, at most half the idle time-out; 0: none.
  MonoDuration KeepAlivePeriod() const;
  void MaybeRemove(StreamState& st);

  PacketConnPtr pc_;
  NetAddr remote_;
  std::shared_ptr<const utls::Config> tls_cfg_;
  Config cfg_;
  bool owns_;

  // The server role: its TLS half, whether the client's address is proven (a Handshake packet
  // came), and the bytes each way before that (at most three times what came may go).
  bool server_ = false;
  std::unique_ptr<utls::ServerHandshake> shs_;
  // The server's TLS configuration and transport parameters, until the client's hello has
  // said which version the connection runs (our parameters name it).
  std::shared_ptr<utls::ServerConfig> server_tls_;
  // The listener's hello hook, and the user it named.
  std::function<bool(const utls::ParsedClientHello&, std::span<const uint8_t>, ServerRandomFunc*, std::string*)>
      judge_hello_;
  std::string hello_user_;
  TransportParameters server_params_;
  bool version_settled_ = false;
  std::optional<std::array<uint8_t, 16>> reset_token_;
  bool address_validated_ = true;
  uint64_t unvalidated_received_ = 0, unvalidated_sent_ = 0;
  bool handshake_done_pending_ = false;
  // The server's NEW_TOKEN token for this client, sent once the handshake is complete.
  std::vector<uint8_t> new_token_;
  bool new_token_pending_ = false;
  size_t max_certificate_size_ = 0;
  // Streams we opened have the low bit of our role.
  bool LocalID(uint64_t id) const { return (id & 1) == (server_ ? 1u : 0u); }

  // TLS. A Version Negotiation starts the handshake again with another version, from a new
  // hello (its transport parameters name the version).
  Result<void> NewHandshake();
  // The transport parameters both roles send; each adds its own.
  TransportParameters OwnParameters() const;
  std::optional<utls::HelloSpec> spec_;
  bool restart_pending_ = false;
  std::optional<utls::HandshakeState> hello_;
  std::unique_ptr<utls::ClientHandshake> hs_;
  utls::ConnectionState tls_state_;
  int read_level_ = kInit, write_level_ = kInit;
  std::vector<uint8_t> hs_msg_;
  Event crypto_event_;
  Event handshake_event_;
  Error handshake_err_;
  bool handshake_complete_ = false, handshake_confirmed_ = false;
  uint8_t sent_alert_ = 0;

  // 0-RTT: the keys, whether they were made, and the server's parameters kept with the ticket
  // (they bound what goes before the handshake completes).
  DirectionKeys early_tx_;
  bool early_ready_ = false;
  // The server's side: the client's 0-RTT keys when its early data was accepted, whether the
  // TLS half has decided (0-RTT packets without keys are dropped from then on), and whether
  // this listener allows 0-RTT at all.
  DirectionKeys early_rx_;
  bool early_decided_ = false;
  bool server_early_ = false;
  // The server took the client's early data and has sent its flight: the application gets
  // the connection now and may answer in 1-RTT before the client's Finished (0.5-RTT).
  bool early_accepted_ = false;
  std::optional<TransportParameters> remembered_;
  uint64_t early_datagrams_ = 0;  // sent in 0-RTT packets
  // Application data may go: after the handshake, or in 0-RTT until the 1-RTT keys come.
  bool AppDataAllowed() const {
    return handshake_complete_ || (early_ready_ && !spaces_[kApp].tx.Active()) || early_accepted_;
  }
  bool ZeroRTT(int space) const { return space == kApp && !spaces_[kApp].tx.Active(); }
  // Nothing may go now: a server before the client's hello settled the version, or a path
  // whose three times what came from the client is spent. Only a datagram from the peer
  // lifts either.
  bool SendBlocked() const {
    if (server_ && !version_settled_) return true;
    if (address_validated_) return false;
    // During the handshake every datagram is a full one. On a new path after it, what room
    // the limit leaves carries a smaller datagram (RFC 9000 8.2.1): a client that moved and
    // has only a short packet to send (a probe, an ACK) would otherwise never hear the
    // challenge that proves its path, nor anything else.
    return AmplificationRoom() < (handshake_confirmed_ ? kMinDatagramRoom : max_packet_);
  }
  static constexpr size_t kMinDatagramRoom = 64;
  size_t AmplificationRoom() const {
    const uint64_t budget = 3 * unvalidated_received_;
    return budget > unvalidated_sent_ ? size_t(std::min<uint64_t>(budget - unvalidated_sent_, 1 << 20)) : 0;
  }
  // An acknowledgement of this space can go once it is due: the space has keys to send with
  // (a client reads Handshake packets before it may write any, and 0-RTT packets carry no
  // ACK frames) and nothing blocks sending.
  bool AckCanGo(int space) const {
    return spaces_[space].ack_pending && !spaces_[space].discarded && spaces_[space].tx.Active() && !SendBlocked();
  }
  DirectionKeys& TxKeys(int space) { return ZeroRTT(space) ? early_tx_ : spaces_[space].tx; }
  // The server refused 0-RTT: what went in it is gone, its streams fail, numbering starts again.
  void OnEarlyDataRejected();
  Event handshake_done_event_;

  // Versions: ours in order, the one in use, and whether a Version Negotiation chose it.
  std::vector<uint32_t> versions_;
  uint32_t version_ = kVersion1;
  bool negotiated_ = false;
  void SetInitialKeys();
  // The token store's key of this server: its name, else its address.
  std::string TokenKey() const {
    return tls_cfg_->server_name.empty() ? remote_.String() : tls_cfg_->server_name;
  }
  // Forgets what went in Initials (Retry, Version Negotiation): none of it counts as lost.
  void ResetInitialSpace();

  // Packets.
  std::array<PnSpace, kSpaces> spaces_;
  ConnectionID scid_, dcid_, original_dcid_, retry_scid_, server_initial_scid_;
  std::vector<uint8_t> token_;
  bool retried_ = false, received_any_ = false, got_server_scid_ = false;
  std::vector<PeerCID> peer_cids_;
  uint64_t dcid_seq_ = 0;
  std::vector<uint64_t> retire_pending_;
  std::optional<std::array<uint8_t, 8>> path_response_;
  // The server following a client to a new address: where the datagram being handled came
  // from when that is not remote_, and the challenge of the new path until its response.
  std::optional<NetAddr> datagram_from_;
  // The server's further IDs: sequence numbers from 1, sent in NEW_CONNECTION_ID once the
  // handshake completed, retired by the client.
  struct OwnCID {
    uint64_t seq = 0;
    IssuedID issued;
    bool pending = false;
  };
  std::vector<OwnCID> own_cids_;
  uint64_t next_own_seq_ = 1;
  bool own_cids_pending_ = false;
  bool scid_retired_ = false;
  std::function<std::optional<IssuedID>()> issue_id_;
  std::function<void(const ConnectionID&)> retire_id_;
  bool OwnID(const ConnectionID& id) const {
    if (id == scid_) return true;
    for (const auto& c : own_cids_) {
      if (c.issued.id == id) return true;
    }
    return false;
  }
  void IssueIDs();
  Result<void> OnRetireOwnID(uint64_t seq);
  std::optional<std::array<uint8_t, 8>> path_challenge_;
  bool path_challenge_pending_ = false;
  // The proven path before a migration, kept until the new one is proven: the connection goes
  // back to it when the client sends from there again, or when the new path's PATH_RESPONSE
  // has not come by path_deadline_.
  struct OldPath {
    NetAddr remote;
    RTTStats rtt;
  };
  std::optional<OldPath> old_path_;
  MonoTime path_deadline_ = 0;
  void RestoreOldPath();
  void MigrateTo(const NetAddr& to, size_t datagram_size);
  std::vector<std::pair<int, std::vector<uint8_t>>> buffered_;  // packets waiting for keys
  // The receive buffers are read only as far as the kernel wrote them, and a datagram goes
  // out only as far as it was built: made without zeroing, a connection's first datagrams
  // cost no memset of some 160 KiB (a large cost of a dial when many handshakes run).
  using IOBuffer = std::vector<uint8_t, NoZeroing>;
  IOBuffer rbuf_;
  IOBuffer sbuf_;
  uint8_t* out_ = nullptr;  // the datagram being built
  // Stream data of the datagram being built, left in the send rings: each packet's seal
  // reads it from there into the packet (offsets from out_), a copy the fewer.
  static constexpr size_t kMaxPieces = 8;
  std::array<PacketAEAD::Piece, kMaxPieces> pieces_{};
  // Where each piece lies in its ring, and how many of the ring's bytes come before it there.
  struct PieceInRing {
    uint8_t* at = nullptr;
    size_t room_before = 0;
  };
  std::array<PieceInRing, kMaxPieces> piece_rings_{};
  size_t npieces_ = 0;
  // Stream bytes at [off, off + n) of the ring for dst in the datagram being built: noted
  // for the seal, or copied when the datagram has too many pieces already.
  void ReadLater(ByteRing& ring, uint64_t off, uint8_t* dst, size_t n);
  // A stream's bytes at [off, off + n) for dst: those WriteShared left with their writer
  // copied into the datagram, the ring's noted as ReadLater does.
  void StreamBytes(StreamState& st, uint64_t off, uint8_t* dst, size_t n);
  // GSO: up to kGsoSegments datagrams of one size in one send; off once the kernel refused it.
  // A plain UDP socket takes up to the kernel's 64 segments in one datagram's 65 507 bytes
  // (45 of 1452).
  static constexpr size_t kGsoSegments = 32, kUDPGsoSegments = 64, kUDPGsoBytes = 65507;
  size_t UDPGsoSegments() const { return std::clamp<size_t>(kUDPGsoBytes / max_packet_, 1, kUDPGsoSegments); }
  // Whether a batch waits for the window to open by a burst of kGsoSegments datagrams
  // (WaitsForBurst): only while nothing else is due.
  bool WaitForBurst(MonoTime now) const;
  bool gso_ok_ = true;
  sockaddr_storage peer_ss_{};
  socklen_t peer_sl_ = 0;
  size_t close_len_ = 0;
  uint32_t closing_received_ = 0;
  bool abandon_ = false;
  std::vector<uint8_t> close_buf_;  // the CONNECTION_CLOSE datagram, apart from a send in progress
  // Batched reads on a plain UDP socket: what one readiness brings is taken without waiting.
  // A slot holds the largest datagram a carrier makes of a packet too.
  static constexpr size_t kBatch = 32, kBatchSlot = 2048;
  IOBuffer batch_;
  std::array<BatchPacketConn::Received, kBatch> received_{};
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iov_{};
  std::array<sockaddr_storage, kBatch> from_{};
  // The kernel's arrival time of each datagram (SO_TIMESTAMPNS): a loop that reads late
  // still times the ACKs when they came, so the senders' delivery rates and RTT samples do
  // not take the loop's lateness for the path's. Never earlier than the last time used.
  std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, kBatch> ctrl_{};
  MonoTime last_rx_ = 0;
  MonoTime ArrivalTime(const msghdr& h, MonoTime now, int64_t real_now);
  MonoTime ArrivalTime(int64_t kernel_ns, MonoTime now, int64_t real_now);
  void Drain(int fd);
  void Drain(BatchPacketConn& carrier);
  void MakeBatchBuffer();
  // One datagram from the socket or the listener: who sent it decides whether it counts.
  void OnDatagram(std::span<uint8_t> d, const NetAddr& from);
  size_t max_packet_ = 1252;
  // Path MTU discovery: `low` is known to pass; `high` the largest size not yet refused. One
  // probe at a time: first the largest, then halving the range between the two.
  struct Pmtud {
    bool on = false, done = false, tried_high = false;
    size_t low = 0, high = 0;
    size_t probing = 0;  // the size of the probe in flight (0: none)
    uint64_t probe_pn = 0;
    int losses = 0;
  } pmtu_;
  std::vector<uint8_t> probe_buf_;
  bool ProbeDue() const;
  size_t BuildProbe(MonoTime now);
  void ProbeAcked(size_t size);
  void ProbeLost(size_t size);
  TransportParameters peer_params_;
  MonoDuration peer_ack_delay_exp_ = 3;

  // 1-RTT key phases.
  bool rx_phase_ = false, tx_phase_ = false;
  PacketAEAD rx_prev_, rx_next_;
  std::vector<uint8_t> rx_next_secret_;
  bool rx_prev_valid_ = false;
  uint64_t rx_phase_first_pn_ = 0;
  MonoTime rx_prev_drop_at_ = 0;
  uint64_t tx_phase_packets_ = 0;
  uint64_t tx_phase_first_pn_ = 0;
  bool tx_phase_acked_ = true;
  // The application space's first packet under the 1-RTT keys: those before it went in 0-RTT.
  uint64_t one_rtt_first_pn_ = UINT64_MAX;
  uint64_t failed_opens_ = 0;

  // Recovery and congestion.
  RTTStats rtt_;
  std::unique_ptr<CongestionControl> cc_;
  CongestionControlEx* cc_ex_ = nullptr;
  ByteCount in_flight_ = 0;
  int pto_count_ = 0;
  std::vector<AckedPacketInfo> acked_scratch_;
  std::vector<LostPacketInfo> lost_scratch_;
  std::vector<uint64_t> acked_pns_;
  MonoTime pacing_until_ = 0;

  // Flow control.
  uint64_t conn_max_send_ = 0, conn_sent_ = 0;
  uint64_t conn_max_recv_ = 0, conn_recv_window_ = 0, conn_received_ = 0, conn_consumed_ = 0;
  bool max_data_pending_ = false;
  MonoTime conn_last_window_update_ = 0;

  // Streams.
  std::unordered_map<uint64_t, std::shared_ptr<StreamState>> streams_;
  uint64_t next_bidi_ = 0, next_uni_ = 0;               // our next stream index
  uint64_t peer_max_bidi_ = 0, peer_max_uni_ = 0;       // streams the peer lets us open
  uint64_t max_in_bidi_ = 0, max_in_uni_ = 0;           // streams we let the peer open
  uint64_t in_bidi_opened_ = 0, in_uni_opened_ = 0;     // the peer's next index
  uint64_t max_open_in_ = kMaxOpenIncomingStreams;     // the peer's streams that exist at once
  uint64_t in_bidi_closed_ = 0, in_uni_closed_ = 0;
  bool max_streams_bidi_pending_ = false, max_streams_uni_pending_ = false;
  std::deque<std::shared_ptr<StreamState>> accept_bidi_, accept_uni_;
  Event accept_event_, open_event_;
  std::deque<uint64_t> send_queue_;
  std::vector<uint64_t> ctrl_queue_;

  // Datagrams waiting to go and waiting to be read; spent buffers are kept for reuse.
  std::deque<std::vector<uint8_t>> dgram_out_, dgram_in_;
  std::vector<std::vector<uint8_t>> dgram_pool_;
  Event dgram_event_;
  size_t MaxDatagramPayload() const;
  std::vector<uint8_t> DatagramBuffer(std::span<const uint8_t> d);

  // Timers and state.
  std::unique_ptr<boost::asio::steady_timer> timer_;
  bool waiting_ = false, wake_ = false;
  MonoTime sleep_until_ = 0;  // the time the send loop sleeps until, while waiting_
  // The send loop sleeps on wake_event_, which its timer notifies when it runs out. The timer
  // stays set across wake-ups and is set again only for a sooner time: setting it is a system
  // call whenever it is the loop's soonest timer, and the probe time moves with every send
  // (forty times per MiB of a bulk sender). One that runs out too soon turns the loop once.
  Event wake_event_;
  bool timer_set_ = false;
  MonoTime timer_at_ = 0;
  // The next time the send loop must look at (a timer, an ACK to send, pacing), 0 for none.
  MonoTime NextDeadline() const;
  MonoTime start_ = 0, last_activity_ = 0, last_sent_eliciting_ = 0, drain_until_ = 0;
  bool eliciting_since_receive_ = false;
  bool closing_ = false, draining_ = false, finished_ = false, close_pending_ = false;
  bool close_app_ = false;
  uint64_t close_code_ = 0, close_frame_type_ = 0;
  std::string close_reason_;
  Error close_err_;
  Event done_event_;
};

namespace {
// One space's reading side of the RecordLayer level.
int SpaceOf(utls::Level l) { return l == utls::Level::kInitial ? kInit : l == utls::Level::kHandshake ? kHs : kApp; }

Error StreamResetErr(uint64_t id, uint64_t code) {
  return WithDetail(Sprintf("quic: stream %d reset by the peer with code %d", id, code),
                    ApplicationError{code, true, ""});
}
Error StopSendingErr(uint64_t id, uint64_t code) {
  return WithDetail(Sprintf("quic: stream %d: the peer stopped reading with code %d", id, code),
                    ApplicationError{code, true, ""});
}
const Error errReadCancelled = NewError("quic: read on a stream whose reading was cancelled");
const Error errWriteClosed = NewError("quic: write on a stream closed for writing");
const Error errNoVersion = NewError("quic: the server supports no version we offer");
const Error errRestart = NewError("quic: the handshake starts again in another version");
}  // namespace

// ---- set-up and tasks ------------------------------------------------------------------------

ConnCore::ConnCore(PacketConnPtr pc, NetAddr remote, std::shared_ptr<const utls::Config> tls, Config cfg, bool owns)
    : pc_(std::move(pc)), remote_(std::move(remote)), tls_cfg_(std::move(tls)), cfg_(std::move(cfg)), owns_(owns) {
  if (cfg_.initial_packet_size < kMinInitialSize) cfg_.initial_packet_size = kMinInitialSize;
  if (cfg_.initial_packet_size > 1500) cfg_.initial_packet_size = 1500;
  max_packet_ = cfg_.initial_packet_size;
  versions_ = OfferedVersions(cfg_.versions);
  version_ = FirstVersion(versions_);
  const size_t cid_len = cfg_.connection_id_length == 0 ? 8 : std::min<size_t>(cfg_.connection_id_length, 20);
  std::array<uint8_t, 20> b{};
  RandomIDBytes(std::span<uint8_t>(b.data(), cid_len));
  scid_ = ConnectionID(std::span<const uint8_t>(b.data(), cid_len));
  RandomIDBytes(b);
  dcid_ = ConnectionID(std::span<const uint8_t>(b.data(), 8 + (b[19] & 7)));
  original_dcid_ = dcid_;
  cc_ = std::make_unique<NewRenoSender>(ByteCount(max_packet_));
  cc_->SetRTTStatsProvider(&rtt_);
  conn_recv_window_ = cfg_.initial_connection_receive_window;
  conn_max_recv_ = conn_recv_window_;
  max_in_bidi_ = std::min(kMaxStreams, cfg_.max_incoming_streams);
  if (cfg_.max_open_incoming_streams) max_open_in_ = cfg_.max_open_incoming_streams;
  max_in_uni_ = std::min(kMaxStreams, cfg_.max_incoming_uni_streams);
  timer_ = std::make_unique<boost::asio::steady_timer>(Loop());
  pmtu_.on = !cfg_.disable_path_mtu_discovery;
  if (auto* udp = SocketUnder(pc_.get()); udp && pmtu_.on) {
    // Probes must not be fragmented on the way (under a carrier too): the don't-fragment bit on every datagram,
    // without the kernel's own path MTU estimate cutting our sizes.
    const int probe4 = IP_PMTUDISC_PROBE, probe6 = IPV6_PMTUDISC_PROBE;
    (void)setsockopt(udp->NativeHandle(), IPPROTO_IP, IP_MTU_DISCOVER, &probe4, sizeof probe4);
    (void)setsockopt(udp->NativeHandle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof probe6);
  }
  if (auto* udp = dynamic_cast<UDPConn*>(pc_.get())) {
    const int on = 1;
    (void)setsockopt(udp->NativeHandle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
}

ConnCore::~ConnCore() = default;

awaitable<Result<void>> ConnCore::Start(Context ctx, std::optional<utls::HelloSpec> spec) {
  auto self = shared_from_this();
  start_ = MonoNow();
  last_activity_ = start_;
  SetInitialKeys();
  spec_ = std::move(spec);
  if (cfg_.token_store) {
    if (auto t = cfg_.token_store->Pop(TokenKey())) {
      token_ = std::move(*t);
      stats.used_token = true;
    }
  }
  if (tls_cfg_->next_protos.empty()) co_return NewError("quic: an ALPN protocol is required");
  auto made = NewHandshake();
  if (!made) co_return made.error();

  Spawn([](std::shared_ptr<ConnCore> c) -> awaitable<void> { co_await c->ReceiveLoop(); }(self));
  Spawn([](std::shared_ptr<ConnCore> c) -> awaitable<void> { co_await c->SendLoop(); }(self));
  Spawn([](std::shared_ptr<ConnCore> c) -> awaitable<void> { co_await c->HandshakeTask(); }(self));

  // The handshake ends in success, an error, or the context's end (which closes us).
  auto weak = std::weak_ptr<ConnCore>(self);
  auto reg = ctx.AfterFunc([weak] {
    Dispatch([weak] {
      if (auto c = weak.lock(); c && !c->handshake_complete_) {
        c->CloseLocal(NewError("quic: handshake cancelled"), 0, 0, true, "");
      }
    });
  });
  // An early dial returns once 0-RTT may go (or the handshake is over, without a ticket).
  while (!handshake_complete_ && !finished_ && !handshake_err_ && !(cfg_.early_data && early_ready_)) {
    co_await WaitAny(&handshake_event_);
  }
  if (early_ready_ && !handshake_complete_ && !finished_ && !handshake_err_) co_return Ok();
  if (ctx.Err() && !handshake_complete_) co_return ctx.Err();
  if (handshake_err_) co_return handshake_err_;
  if (finished_ && !handshake_complete_) co_return close_err_;
  co_return Ok();
}

void ConnCore::SetInitialKeys() {
  // A reserved version at the start only draws the server's list: its packets are version 1's.
  // Both ends derive them from the ID of the client's first Initial (after a Retry: the
  // server's ID from it).
  auto s0 = DeriveInitialSecrets(server_ ? original_dcid_.Span() : dcid_.Span(), version_);
  (void)spaces_[kInit].tx.Set(utls::TLS_AES_128_GCM_SHA256, server_ ? s0.server : s0.client, true, version_);
  (void)spaces_[kInit].rx.Set(utls::TLS_AES_128_GCM_SHA256, server_ ? s0.client : s0.server, false, version_);
  crypto::Cleanse(s0.client);
  crypto::Cleanse(s0.server);
}

void ConnCore::ResetInitialSpace() {
  auto& sp = spaces_[kInit];
  for (auto& p : sp.sent) {
    if (!p.done && p.in_flight) in_flight_ -= p.size;
    p.done = true;
  }
  sp.sent.clear();
  sp.eliciting_in_flight = 0;
  sp.crypto.sent = 0;
  sp.crypto.lost.Clear();
  sp.loss_time = 0;
  pto_count_ = 0;
}

TransportParameters ConnCore::OwnParameters() const {
  TransportParameters ours;
  ours.max_idle_timeout_ms = uint64_t(cfg_.max_idle_timeout.count() / 1'000'000);
  ours.max_udp_payload_size = 1452;
  ours.initial_max_data = conn_max_recv_;
  ours.initial_max_stream_data_bidi_local = cfg_.initial_stream_receive_window;
  ours.initial_max_stream_data_bidi_remote = cfg_.initial_stream_receive_window;
  ours.initial_max_stream_data_uni = cfg_.initial_stream_receive_window;
  ours.initial_max_streams_bidi = max_in_bidi_;
  ours.initial_max_streams_uni = max_in_uni_;
  ours.active_connection_id_limit = kActiveCIDLimit;
  ours.initial_source_connection_id = scid_;
  ours.max_datagram_frame_size = cfg_.max_datagram_frame_size;
  return ours;
}

Result<void> ConnCore::NewHandshake() {
  TransportParameters ours = OwnParameters();
  ours.version_information = ClientVersionInformation(versions_, version_);

  auto cfg = std::make_shared<utls::Config>(*tls_cfg_);
  cfg->quic = true;
  cfg->min_version = utls::VersionTLS13;
  cfg->max_version = utls::VersionTLS13;
  utls::HelloSpec hs = spec_ ? *spec_ : utls::DefaultSpec(*cfg);
  // The profile's own ALPN list would override the configuration's; QUIC takes ours.
  for (auto& e : hs.extensions) {
    if (e.type == utls::kExtALPN) e.protos = cfg->next_protos;
  }
  hs.extensions.erase(std::remove_if(hs.extensions.begin(), hs.extensions.end(),
                                     [](const utls::Ext& e) { return e.type == utls::kExtQUICTransportParameters; }),
                      hs.extensions.end());
  hs.extensions.push_back(utls::Ext{.type = utls::kExtQUICTransportParameters, .raw = true, .data = EncodeClientParameters(ours)});
  std::shared_ptr<const utls::ClientSession> session;
  if (cfg->client_session_cache && !cfg->session_tickets_disabled) session = cfg->client_session_cache->Get(cfg->server_name);
  // 0-RTT only with a ticket that allows it in QUIC's way (0xffffffff), the server's
  // parameters kept with it and the same ALPN.
  hs.extensions.erase(std::remove_if(hs.extensions.begin(), hs.extensions.end(),
                                     [](const utls::Ext& e) { return e.type == utls::kExtEarlyData; }),
                      hs.extensions.end());
  remembered_.reset();
  if (cfg_.early_data && session && session->max_early_data == 0xffffffff && !session->quic_transport_parameters.empty() &&
      std::find(cfg->next_protos.begin(), cfg->next_protos.end(), session->alpn) != cfg->next_protos.end()) {
    if (auto rp = ParseServerParameters(session->quic_transport_parameters)) {
      remembered_ = std::move(*rp);
      auto psk = std::find_if(hs.extensions.begin(), hs.extensions.end(),
                              [](const utls::Ext& e) { return e.type == utls::kExtPreSharedKey; });
      hs.extensions.insert(psk, utls::Ext{.type = utls::kExtEarlyData});
    }
  }
  if (cfg_.verify_server_hello) {
    // Called by hs_ during its run, so hs_ and this connection are alive then.
    cfg->verify_connection = [this, check = cfg_.verify_server_hello](const utls::ConnectionState& st) -> Result<void> {
      if (!hs_) return NewError("quic: no handshake to verify");
      return check(hs_->ServerHello(), st);
    };
  }
  // A sealed hello is encoded twice when it resumes: one clock for both, so the ticket's
  // age (which the seal covers) stays the same.
  utls::Config build = *cfg;
  if (cfg_.seal_client_hello) {
    const SystemTime at = cfg->time ? cfg->time() : std::chrono::system_clock::now();
    build.time = [at] { return at; };
  }
  auto hello = utls::BuildHello(hs, build, session);
  if (!hello) return hello.error();
  if (cfg_.seal_client_hello) {
    if (auto r = cfg_.seal_client_hello(*hello); !r) return r.error();
    // The binders cover the random: made again over the sealed one.
    if (hello->offered_psk) {
      if (auto r = utls::Reencode(*hello, build, session); !r) return r.error();
    }
  }
  hs_.reset();
  hello_ = std::move(*hello);
  tls_cfg_ = cfg;
  hs_ = std::make_unique<utls::ClientHandshake>(cfg, *this, *hello_, session);
  return Ok();
}

void ConnCore::InitServer(const ServerSide& side, std::shared_ptr<const utls::ServerConfig> tls) {
  server_ = true;
  // After our Retry the client's Initials go to the ID it gave, which makes their keys.
  original_dcid_ = side.retry_scid ? *side.retry_scid : side.original_dcid;
  dcid_ = side.client_scid;
  scid_ = side.scid;
  version_ = side.version;
  versions_ = side.versions.empty() ? std::vector<uint32_t>{side.version} : side.versions;
  reset_token_ = side.reset_token;
  address_validated_ = side.address_validated;
  new_token_ = side.new_token;
  issue_id_ = side.issue_id;
  retire_id_ = side.retire_id;
  judge_hello_ = side.judge_hello;
  if (tls->client_auth != tls::stdtls::ClientAuthType::NoClientCert) max_certificate_size_ = kServerCryptoLimit;
  // The server neither keeps tokens nor sends early data; early_data lets it take the
  // client's.
  cfg_.token_store.reset();
  server_early_ = cfg_.early_data;
  cfg_.early_data = false;
  TransportParameters ours = OwnParameters();
  ours.original_destination_connection_id = side.original_dcid;
  ours.retry_source_connection_id = side.retry_scid;
  ours.stateless_reset_token = reset_token_;
  ours.version_information = VersionInformation{version_, versions_};
  auto c = std::make_shared<utls::ServerConfig>(*tls);
  c->quic = true;
  c->extra_encrypted_extensions.erase(
      std::remove_if(c->extra_encrypted_extensions.begin(), c->extra_encrypted_extensions.end(),
                     [](const auto& e) { return e.first == utls::kExtQUICTransportParameters; }),
      c->extra_encrypted_extensions.end());
  server_params_ = ours;
  // Tickets keep our limits: early data under one is refused once any of them is lower now
  // (the client would send what it was allowed then).
  c->early_data = server_early_ && c->tickets;
  TransportParameters limits;
  limits.active_connection_id_limit = ours.active_connection_id_limit;
  limits.initial_max_data = ours.initial_max_data;
  limits.initial_max_stream_data_bidi_local = ours.initial_max_stream_data_bidi_local;
  limits.initial_max_stream_data_bidi_remote = ours.initial_max_stream_data_bidi_remote;
  limits.initial_max_stream_data_uni = ours.initial_max_stream_data_uni;
  limits.initial_max_streams_bidi = ours.initial_max_streams_bidi;
  limits.initial_max_streams_uni = ours.initial_max_streams_uni;
  limits.max_datagram_frame_size = ours.max_datagram_frame_size;
  // (Empty IDs: the encoding is the server's parameters', which always carry both.)
  limits.initial_source_connection_id = ConnectionID();
  limits.original_destination_connection_id = ConnectionID();
  c->ticket_app_data = EncodeServerParameters(limits);
  c->accept_early_data = [limits, next = c->accept_early_data](const utls::TicketState& t) {
    auto then = ParseServerParameters(t.app_data);
    if (!then || !CheckRememberedParameters(*then, limits)) return false;
    return !next || next(t);
  };
  server_tls_ = std::move(c);
  PeerCID first;
  first.cid = dcid_;
  peer_cids_.push_back(first);
}

awaitable<Result<void>> ConnCore::StartServer(Context ctx) {
  auto self = shared_from_this();
  start_ = MonoNow();
  last_activity_ = start_;
  SetInitialKeys();
  Spawn([](std::shared_ptr<ConnCore> c) -> awaitable<void> { co_await c->ReceiveLoop(); }(self));
  Spawn([](std::shared_ptr<ConnCore> c) -> awaitable<void> { co_await c->SendLoop(); }(self));
  Spawn([](std::shared_ptr<ConnCore> c) -> awaitable<void> { co_await c->HandshakeTask(); }(self));
  auto reg = NotifyWhenDone(ctx, &ConnCore::handshake_event_);
  // Early data taken: the connection is the application's before the handshake ends.
  while (!handshake_complete_ && !early_accepted_ && !finished_ && !handshake_err_ && !ctx.Err()) {
    co_await WaitAny(&handshake_event_);
  }
  if (handshake_complete_ || (early_accepted_ && !finished_ && !handshake_err_)) co_return Ok();
  if (handshake_err_) co_return handshake_err_;
  if (finished_) co_return close_err_;
  co_return ctx.Err();
}

void ConnCore::MigrateTo(const NetAddr& to, size_t datagram_size) {
  // Back on the proven path the client left: nothing to prove there.
  if (old_path_ && SameAddr(to.AddrPortValue(), old_path_->remote.AddrPortValue())) {
    RestoreOldPath();
    stats.paths_restored++;
    return;
  }
  // The new path is unproven until its PATH_RESPONSE: three times what came from it. The
  // sender stays; a new IP address is another path, whose RTT is learnt again.
  const bool new_ip = !(to.AddrPortValue().Addr().Unmap() == remote_.AddrPortValue().Addr().Unmap());
  const MonoDuration old_pto = rtt_.PTO(false);
  if (!old_path_ && address_validated_) old_path_ = OldPath{remote_, rtt_};
  remote_ = to;
  peer_sl_ = 0;  // the batched sends' address is made again
  address_validated_ = false;
  unvalidated_received_ = datagram_size;
  unvalidated_sent_ = 0;
  std::array<uint8_t, 8> c;
  RAND_bytes(c.data(), int(c.size()));
  path_challenge_ = c;
  path_challenge_pending_ = true;
  if (new_ip) {
    const MonoDuration max_ack_delay = rtt_.MaxAckDelay();
    rtt_ = RTTStats();
    rtt_.SetMaxAckDelay(max_ack_delay);
  }
  // Three times the larger PTO of the two paths, the new one's from the initial RTT (it has
  // no sample yet): srtt + 4 * srtt/2.
  path_deadline_ = MonoNow() + 3 * std::max(old_pto, 3 * rtt_.InitialRTT());
  stats.migrations++;
  Wake();
}

void ConnCore::RestoreOldPath() {
  remote_ = old_path_->remote;
  rtt_ = old_path_->rtt;
  old_path_.reset();
  peer_sl_ = 0;
  address_validated_ = true;
  path_challenge_.reset();
  path_challenge_pending_ = false;
  path_deadline_ = 0;
  Wake();
}

void ConnCore::IssueIDs() {
  // As many as the client takes, up to 8 with the first.
  const uint64_t want = std::min<uint64_t>(peer_params_.active_connection_id_limit, 8);
  while (issue_id_ && own_cids_.size() + 1 < want) {
    auto id = issue_id_();
    if (!id) break;
    own_cids_.push_back({next_own_seq_++, std::move(*id), true});
    own_cids_pending_ = true;
  }
  Wake();
}

Result<void> ConnCore::OnRetireOwnID(uint64_t seq) {
  if (seq >= next_own_seq_) {
    return NewTransportError(code::kProtocolViolation, false, "retiring a connection ID never issued", frame::kRetireConnectionID);
  }
  if (seq == 0) {
    // Our first ID: the client has moved on to another. Its route goes; scid_ still names
    // the connection in what we send.
    if (retire_id_ && !scid_retired_) retire_id_(scid_);
    scid_retired_ = true;
  }
  for (auto it = own_cids_.begin(); it != own_cids_.end(); ++it) {
    if (it->seq != seq) continue;
    if (retire_id_) retire_id_(it->issued.id);
    own_cids_.erase(it);
    break;
  }
  IssueIDs();
  return Ok();
}

void ConnCore::Wake() {
  wake_ = true;
  if (waiting_) wake_event_.Notify();
}


void ConnCore::MakeBatchBuffer() {
  if (!batch_.empty()) return;
  batch_.resize(kBatch * kBatchSlot);
  for (size_t i = 0; i < kBatch; i++) {
    iov_[i] = {batch_.data() + i * kBatchSlot, kBatchSlot};
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
}

void ConnCore::Drain(BatchPacketConn& carrier) {
  MakeBatchBuffer();
  for (int round = 0; round < 4 && !finished_; round++) {
    for (size_t i = 0; i < kBatch; i++) received_[i] = {std::span<uint8_t>(batch_.data() + i * kBatchSlot, kBatchSlot), {}, 0};
    const size_t n = carrier.ReadBatch(received_);
    if (n == 0) return;
    const MonoTime mono_now = MonoNow();
    timespec rt{};
    clock_gettime(CLOCK_REALTIME, &rt);
    const int64_t real_now = int64_t(rt.tv_sec) * 1'000'000'000 + rt.tv_nsec;
    for (size_t i = 0; i < n && !finished_; i++) {
      if (!SameAddr(received_[i].from, remote_.AddrPortValue())) {
        stats.datagrams_dropped++;
        continue;
      }
      HandleDatagram(received_[i].data, ArrivalTime(received_[i].realtime_ns, mono_now, real_now));
    }
    if (n < kBatch) return;
  }
}

void ConnCore::Drain(int fd) {
  MakeBatchBuffer();
  // A few batches, then the sender gets its turn (the ACKs of what came).
  for (int round = 0; round < 4 && !finished_; round++) {
    for (size_t i = 0; i < kBatch; i++) {
      msgs_[i].msg_hdr.msg_name = &from_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs_[i].msg_hdr.msg_control = ctrl_[i].data();
      msgs_[i].msg_hdr.msg_controllen = ctrl_[i].size();
      msgs_[i].msg_hdr.msg_flags = 0;
    }
    const int n = recvmmsg(fd, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    const MonoTime mono_now = MonoNow();
    timespec rt{};
    clock_gettime(CLOCK_REALTIME, &rt);
    const int64_t real_now = int64_t(rt.tv_sec) * 1'000'000'000 + rt.tv_nsec;
    for (int i = 0; i < n && !finished_; i++) {
      if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) {
        stats.datagrams_dropped++;
        continue;
      }
      if (!SameAddr(AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&from_[i])), remote_.AddrPortValue())) {
        stats.datagrams_dropped++;
        continue;
      }
      const MonoTime now = ArrivalTime(msgs_[i].msg_hdr, mono_now, real_now);
      HandleDatagram(std::span<uint8_t>(batch_.data() + size_t(i) * kBatchSlot, msgs_[i].msg_len), now);
    }
    if (size_t(n) < kBatch) return;
  }
}

MonoTime ConnCore::ArrivalTime(const msghdr& h, MonoTime now, int64_t real_now) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    return ArrivalTime(int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec, now, real_now);
  }
  return ArrivalTime(0, now, real_now);
}

MonoTime ConnCore::ArrivalTime(int64_t kernel_ns, MonoTime now, int64_t real_now) {
  MonoTime t = now;
  if (kernel_ns) {
    const int64_t age = real_now - kernel_ns;
    // A wall clock that stepped says nothing: only ages within a second count.
    if (age > 0 && age < 1'000'000'000) t = now - age;
  }
  t = std::max(t, last_rx_);
  last_rx_ = t;
  return t;
}

void ConnCore::OnDatagram(std::span<uint8_t> d, const NetAddr& from) {
  if (finished_) return;
  datagram_from_.reset();
  if (!SameAddr(from.AddrPortValue(), remote_.AddrPortValue())) {
    // A server follows its client to a new address once the handshake is confirmed (a
    // 1-RTT packet from there that opens moves it); a client takes nothing from strangers.
    if (!server_ || !handshake_confirmed_) {
      stats.datagrams_dropped++;
      return;
    }
    datagram_from_ = from;
  } else if (!address_validated_) {
    // Every byte from the client's address counts, whether it opens or not.
    unvalidated_received_ += d.size();
  }
  const MonoTime now = std::max(MonoNow(), last_rx_);
  last_rx_ = now;
  HandleDatagram(d, now);
  datagram_from_.reset();
  // A datagram after which the batch still waits for a burst (most of a bulk sender's ACKs)
  // leaves the sleeping send loop alone unless it brought a time to keep sooner: a wake-up
  // would only cancel its timer and set it again.
  if (waiting_ && !wake_ && WaitForBurst(now) && !ProbeDue()) {
    const MonoTime next = NextDeadline();
    if (next == 0 || next >= sleep_until_) return;
  }
  Wake();
}

awaitable<void> ConnCore::ReceiveLoop() {
  auto self = shared_from_this();
  auto* udp = dynamic_cast<UDPConn*>(pc_.get());
  auto* carrier = udp ? nullptr : dynamic_cast<BatchPacketConn*>(pc_.get());
  if (auto* inl = dynamic_cast<InlineDelivery*>(pc_.get())) {
    inl->SetReceiver([w = weak_from_this()](std::span<uint8_t> d, const NetAddr& from) {
      if (auto c = w.lock()) c->OnDatagram(d, from);
    });
  }
  if (rbuf_.empty()) rbuf_.resize(server_ ? kServerRecvBuffer : kRecvBuffer);
  while (!finished_) {
    auto r = co_await pc_->ReadFrom(rbuf_);
    if (finished_) break;
    if (!r) {
      if (IsTimeout(r.error())) continue;
      Finish(Wrap(r.error(), "quic: read"));
      break;
    }
    OnDatagram(std::span<uint8_t>(rbuf_.data(), r->n), r->addr);
    if (udp && !finished_) Drain(udp->NativeHandle());
    if (carrier && !finished_) Drain(*carrier);
  }
}

awaitable<void> ConnCore::SendLoop() {
  auto self = shared_from_this();
  auto* udp = dynamic_cast<UDPConn*>(pc_.get());
  BatchPacketConn* carrier = udp ? nullptr : dynamic_cast<BatchPacketConn*>(pc_.get());
  if (auto* shared = dynamic_cast<SharedUDPSender*>(pc_.get()); !udp && shared) {
    udp = shared->SendSocket();
    if (!udp) carrier = shared->SendBatcher();
  }
  while (!finished_) {
    stats.send_loop_turns++;
    MonoTime now = MonoNow();
    OnLossTimer(now);
    if (finished_) break;
    if (close_pending_) {
      // The closing period's copy of the close (the first goes out at once on a UDP socket).
      close_pending_ = false;
      if (close_len_) {
        (void)co_await pc_->WriteTo(std::span<const uint8_t>(close_buf_.data(), close_len_), remote_);
        stats.closes_sent++;
      }
      if (abandon_) {
        Finish(close_err_);
        break;
      }
    }
    if ((draining_ || closing_) && !sbuf_.empty()) {
      // Nothing is built any more (a close goes from its own buffer): the datagram buffer goes
      // back to the heap now, not when the closing or draining period ends. A server that
      // finishes many handshakes at once holds thousands of closed connections for their
      // 3 PTOs, and with the buffer each held some 64 KiB: the heap grew by that much at every
      // handshake, each one's fresh pages faulted in.
      IOBuffer().swap(sbuf_);
    }
    if (!draining_ && !closing_ && ProbeDue()) {
      // A probe goes on its own (a batch is cut into segments of the packet size).
      const size_t n = BuildProbe(MonoNow());
      if (n) {
        stats.mtu_probes_sent++;
        auto w = co_await pc_->WriteTo(std::span<const uint8_t>(probe_buf_.data(), n), remote_);
        if (!w && !finished_) {
          // Too large for this host's own path (EMSGSIZE) or any other refusal: a lost probe.
          if (SentPacket* p = spaces_[kApp].Find(pmtu_.probe_pn); p && !p->done) {
            p->done = true;
            spaces_[kApp].eliciting_in_flight--;
            in_flight_ -= p->size;
            ProbeLost(p->size);
            PopDone(kApp);
          }
        }
      }
    }
    if (!draining_ && !closing_ && !SendBlocked()) {
      // A batch of datagrams, then the other tasks get their turn; a full batch means there
      // may be more to send at once, so the loop comes back without sleeping. The buffer is
      // made (not zeroed) once something may go: a server's half-open connections that never
      // answer (a flood of Initials) hold none.
      if (sbuf_.empty()) sbuf_.resize(std::max((1500 + kMaxBatchHeadroom) * kGsoSegments, kUDPGsoBytes));
      int batch = 0;
      const std::optional<size_t> headroom = carrier ? carrier->BatchHeadroom() : std::nullopt;
      const bool batched = (udp && gso_ok_) || (headroom && *headroom <= kMaxBatchHeadroom);
      if (batched && WaitForBurst(MonoNow())) {
        // The next ACK wakes us; the pacing time the last batch left is past.
        pacing_until_ = 0;
      } else if (udp && gso_ok_) {
        while (batch < 64 && !finished_ && !closing_ && !draining_) {
          int sent = 0;
          const bool more = co_await SendBatchUDP(*udp, &sent);
          batch += sent;
          if (!more) break;
        }
      } else if (headroom && *headroom <= kMaxBatchHeadroom) {
        while (batch < 64 && !finished_ && !closing_ && !draining_) {
          int sent = 0;
          const bool more = co_await SendBatchCarrier(*carrier, *headroom, &sent);
          batch += sent;
          if (!more) break;
        }
      } else {
        for (; batch < 64 && !finished_ && !closing_; batch++) {
          now = MonoNow();
          size_t n = BuildDatagram(now, sbuf_.data());
          if (n == 0) break;
          auto w = co_await pc_->WriteTo(std::span<const uint8_t>(sbuf_.data(), n), remote_);
          if (!w && !finished_ && !IsTimeout(w.error())) {
            Finish(Wrap(w.error(), "quic: write"));
            break;
          }
        }
      }
      if (batch >= 64) wake_ = true;
    }
    if (finished_) break;
    if (close_pending_ || wake_) {
      wake_ = false;
      if (!close_pending_) {
        co_await Yield();
      }
      continue;
    }
    // Sleep until the next timer or a wake-up.
    MonoTime next = NextDeadline();
    const MonoTime now2 = MonoNow();
    if (next == 0) next = now2 + 3'600'000 * kMs;
    if (next > now2) {
      waiting_ = true;
      sleep_until_ = next;
      if (!timer_set_ || next < timer_at_) {
        timer_set_ = true;
        timer_at_ = next;
        timer_->expires_after(std::chrono::nanoseconds(next - now2));
        timer_->async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
          auto core = w.lock();
          if (ec || !core) return;  // set again (its new wait is pending) or cancelled
          core->timer_set_ = false;
          core->wake_event_.Notify();
        });
      }
      (void)co_await WaitAny(&wake_event_);
      waiting_ = false;
    } else {
      // Something is due at once: the other tasks on the loop (the TLS half, the socket's
      // reads, the blocking pool's answers) get their turn first, whatever is due.
      co_await Yield();
    }
    wake_ = false;
  }
}

MonoTime ConnCore::NextDeadline() const {
  MonoTime next = 0;
  auto consider = [&](MonoTime t) {
    if (t && (next == 0 || t < next)) next = t;
  };
  if (closing_ || draining_) {
    // The closing and draining periods wait only for their end (what still comes from the
    // peer wakes us to repeat the close): no loss detection, probes, ACKs or time-outs,
    // whose times would stay in the past and keep the send loop turning.
    consider(drain_until_);
    return next;
  }
  int sp = 0;
  next = LossTimer(&sp);
  // An ACK that cannot go yet sets no time: the keys or the datagram that let it go wake
  // us (counting it would keep the loop turning without end).
  for (int s = 0; s < kSpaces; s++) {
    if (AckCanGo(s)) consider(spaces_[s].ack_now ? MonoNow() : spaces_[s].ack_deadline);
  }
  consider(last_activity_ + IdleTimeout());
  if (KeepAlivePeriod() > 0 && handshake_complete_) {
    consider(std::max(last_activity_, last_sent_eliciting_) + KeepAlivePeriod());
  }
  consider(pacing_until_);
  consider(drain_until_);
  consider(rx_prev_drop_at_);
  consider(path_deadline_);
  return next;
}

awaitable<void> ConnCore::HandshakeTask() {
  auto self = shared_from_this();
  if (server_) {
    auto sr = co_await ServerHandshakeTask();
    if (!sr) {
      handshake_err_ = sr.error();
      if (close_err_) handshake_err_ = close_err_;
      handshake_event_.Notify();
    }
    co_return;
  }
  auto r = co_await hs_->Run();
  while (!r && restart_pending_ && !finished_ && !closing_ && !draining_) {
    // A Version Negotiation moved us to another version: a new hello naming it.
    restart_pending_ = false;
    auto made = NewHandshake();
    if (!made) {
      r = made.error();
      break;
    }
    Wake();
    r = co_await hs_->Run();
  }
  if (!r) {
    handshake_err_ = r.error();
    if (!finished_ && !closing_ && !draining_) {
      const auto* a = As<utls::AlertError>(r.error());
      const bool ech_rejected = As<utls::ECHRejectionError>(r.error()) != nullptr;
      const uint8_t alert = ech_rejected ? utls::alert::kECHRequired : a ? a->alert : utls::alert::kInternalError;
      if (!a || !a->remote) {
        handshake_err_ = NewTransportError(code::kCryptoError + alert, false, r.error().Message());
        // A refused ECH keeps the server's retry configurations for the caller.
        if (ech_rejected) {
          handshake_err_ = WithDetail(handshake_err_.Message(), *As<TransportError>(handshake_err_), {r.error()});
        }
        CloseLocal(handshake_err_, code::kCryptoError + alert, frame::kCrypto, false, "");
      }
    } else if (close_err_) {
      handshake_err_ = close_err_;
    }
    handshake_event_.Notify();
    co_return;
  }
  tls_state_ = hs_->State();
  auto p = ParseServerParameters(tls_state_.quic_transport_parameters);
  Error bad;
  if (!p) {
    bad = p.error();
  } else if (!(p->original_destination_connection_id == original_dcid_)) {
    bad = NewTransportError(code::kTransportParameterError, false, "original_destination_connection_id mismatch");
  } else if (!(p->initial_source_connection_id == server_initial_scid_)) {
    bad = NewTransportError(code::kTransportParameterError, false, "initial_source_connection_id mismatch");
  } else if (retried_ != p->retry_source_connection_id.has_value() ||
             (retried_ && !(*p->retry_source_connection_id == retry_scid_))) {
    bad = NewTransportError(code::kTransportParameterError, false, "retry_source_connection_id mismatch");
  } else if (auto v = CheckServerVersionInformation(versions_, version_, negotiated_, p->version_information); !v) {
    bad = v.error();
  } else if (early_ready_ && tls_state_.early_data_accepted) {
    if (auto l = CheckRememberedParameters(*remembered_, *p); !l) bad = l.error();
  }
  if (bad) {
    handshake_err_ = bad;
    CloseLocal(bad, As<TransportError>(bad)->code, 0, false, As<TransportError>(bad)->reason);
    handshake_event_.Notify();
    co_return;
  }
  if (early_ready_) {
    stats.early_data_accepted = tls_state_.early_data_accepted;
    if (!tls_state_.early_data_accepted) OnEarlyDataRejected();
    early_tx_.Drop();
  }
  peer_params_ = *p;
  peer_ack_delay_exp_ = MonoDuration(p->ack_delay_exponent);
  rtt_.SetMaxAckDelay(MonoDuration(p->max_ack_delay_ms) * kMs);
  max_packet_ = std::min<size_t>(max_packet_, size_t(p->max_udp_payload_size));
  pmtu_.low = max_packet_;
  pmtu_.high = std::min<size_t>(kMaxProbedPacket, size_t(p->max_udp_payload_size));
  if (pmtu_.high <= pmtu_.low) pmtu_.done = true;
  // 1-RTT frames may have raised these already (the server's flight can carry them).
  conn_max_send_ = std::max(conn_max_send_, p->initial_max_data);
  peer_max_bidi_ = std::max(peer_max_bidi_, p->initial_max_streams_bidi);
  peer_max_uni_ = std::max(peer_max_uni_, p->initial_max_streams_uni);
  for (auto& [id, st] : streams_) {
    if (!st->local && st->bidi) st->max_send = std::max(st->max_send, p->initial_max_stream_data_bidi_local);
    // Opened in accepted 0-RTT under the remembered limits, which may have grown.
    if (st->local) {
      st->max_send = std::max(st->max_send, st->bidi ? p->initial_max_stream_data_bidi_remote : p->initial_max_stream_data_uni);
      QueueStream(*st);
    }
  }
  PeerCID first;
  first.seq = 0;
  first.cid = dcid_;
  first.reset_token = p->stateless_reset_token;
  peer_cids_.insert(peer_cids_.begin(), first);
  CompleteHandshake();
  // Post-handshake messages (tickets) come in 1-RTT CRYPTO frames.
  while (!finished_) {
    auto m = co_await ReadHandshake();
    if (!m) break;
    bool reply = false;
    auto h = hs_->HandlePostHandshake(*m, &reply);
    if (!h) {
      const auto* a = As<utls::AlertError>(h.error());
      const uint8_t alert = a ? a->alert : utls::alert::kInternalError;
      CloseLocal(NewTransportError(code::kCryptoError + alert, false, h.error().Message()),
                 code::kCryptoError + alert, frame::kCrypto, false, "");
      break;
    }
  }
}

void ConnCore::CompleteHandshake() {
  handshake_complete_ = true;
  if (server_) {
    // The server's handshake is confirmed once complete: the client learns it from
    // HANDSHAKE_DONE, and the Handshake keys go.
    handshake_confirmed_ = true;
    handshake_done_pending_ = true;
    new_token_pending_ = !new_token_.empty();
    IssueIDs();
    DropSpace(kHs);
  }
  handshake_event_.Notify();
  handshake_done_event_.Fire();
  open_event_.Notify();
  Wake();
}

awaitable<Result<void>> ConnCore::ServerHandshakeTask() {
  auto self = shared_from_this();
  // The client's hello first, checked for QUIC before the TLS half answers it.
  auto first = co_await ReadHandshake();
  if (!first) co_return first.error();
  std::vector<uint8_t> hello(first->begin(), first->end());
  auto fail = [&](uint64_t c, uint64_t frame_type, std::string reason) {
    Error e = NewTransportError(c, false, reason, frame_type);
    CloseLocal(e, c, frame_type, false, std::move(reason));
    return e;
  };
  auto parsed = utls::ParseClientHello(hello);
  if (!parsed || hello[0] != 1) {
    co_return fail(code::kCryptoError + utls::alert::kDecodeError, frame::kCrypto, "");
  }
  // The listener's hook sees the whole hello before anything goes out (nothing has: the
  // version is not settled yet). It may take the client's flow for itself.
  if (judge_hello_) {
    ServerRandomFunc random;
    std::string user;
    if (!judge_hello_(*parsed, hello, &random, &user)) co_return ErrDiverted;
    hello_user_ = std::move(user);
    if (random) server_tls_->server_random = std::move(random);
  }
  if (!parsed->session_id.empty()) {
    co_return fail(code::kProtocolViolation, frame::kCrypto, "legacy_session_id in the ClientHello");
  }
  tls_state_.server_name = parsed->server_name;
  if (parsed->quic_transport_parameters) {
    auto p = ParseClientParameters(*parsed->quic_transport_parameters);
    if (!p) {
      const auto* t = As<TransportError>(p.error());
      co_return fail(code::kTransportParameterError, 0, t ? t->reason : p.error().Message());
    }
    if (!(*p->initial_source_connection_id == dcid_)) {
      co_return fail(code::kTransportParameterError, 0, "initial_source_connection_id mismatch");
    }
    peer_params_ = *p;
    peer_ack_delay_exp_ = MonoDuration(p->ack_delay_exponent);
    rtt_.SetMaxAckDelay(MonoDuration(p->max_ack_delay_ms) * kMs);
    max_packet_ = std::min<size_t>(max_packet_, size_t(p->max_udp_payload_size));
    pmtu_.low = max_packet_;
    pmtu_.high = std::min<size_t>(kMaxProbedPacket, size_t(p->max_udp_payload_size));
    if (pmtu_.high <= pmtu_.low) pmtu_.done = true;
    conn_max_send_ = p->initial_max_data;
    peer_max_bidi_ = p->initial_max_streams_bidi;
    peer_max_uni_ = p->initial_max_streams_uni;
    // A compatible upgrade (RFC 9368): a client that lists a version we prefer, which can
    // take over its first Initial, gets the rest of the handshake in that version (our
    // Initials from now on, and every later key).
    if (p->version_information) {
      const uint32_t next = CompatibleVersion(versions_, version_, p->version_information->available);
      if (next != version_) {
        version_ = next;
        SetInitialKeys();
      }
    }
  }
  version_settled_ = true;
  Wake();
  server_params_.version_information = VersionInformation{version_, versions_};
  server_tls_->extra_encrypted_extensions.emplace_back(utls::kExtQUICTransportParameters,
                                                       EncodeServerParameters(server_params_));
  shs_ = std::make_unique<utls::ServerHandshake>(std::move(server_tls_), *this);
  // Without the parameters the TLS half refuses with missing_extension.
  auto r = co_await shs_->Run(hello);
  if (!r) {
    if (!finished_ && !closing_ && !draining_) {
      const auto* a = As<utls::AlertError>(r.error());
      const uint8_t alert = a ? a->alert : utls::alert::kInternalError;
      if (!a || !a->remote) {
        co_return fail(code::kCryptoError + alert, frame::kCrypto, r.error().Message());
      }
    }
    co_return r.error();
  }
  const auto& st = shs_->State();
  tls_state_.version = st.version;
  tls_state_.cipher_suite = st.cipher_suite;
  tls_state_.handshake_complete = true;
  tls_state_.server_name = st.server_name;
  tls_state_.negotiated_protocol = st.negotiated_protocol;
  tls_state_.export_keying_material = st.export_keying_material;
  tls_state_.did_resume = st.did_resume;
  tls_state_.early_data_accepted = st.early_data_accepted;
  tls_state_.peer_certificates = st.peer_certificates;
  tls_state_.ech_accepted = st.ech_accepted;
  if (st.peer_verified) tls_state_.verified_chains = {st.peer_certificates};
  stats.early_data_accepted = st.early_data_accepted;
  // 0-RTT ends with the handshake: later 0-RTT packets are dropped (the client sends their
  // frames again in 1-RTT).
  early_rx_.Drop();
  CompleteHandshake();
  // A ticket for the client's next connection, in 1-RTT now that the handshake is confirmed.
  if (auto t = shs_->NewSessionTicket()) {
    (void)WriteHandshake(*t);
    Wake();
  }
  // The client sends nothing more in CRYPTO frames that the server takes.
  while (!finished_) {
    auto m = co_await ReadHandshake();
    if (!m) break;
    fail(code::kCryptoError + utls::alert::kUnexpectedMessage, frame::kCrypto, "post-handshake message from the client");
    break;
  }
  co_return Ok();
}

// ---- the record layer ------------------------------------------------------------------------

Result<void> ConnCore::WriteHandshake(std::span<const uint8_t> msg) {
  auto& c = spaces_[write_level_].crypto;
  c.out.insert(c.out.end(), msg.begin(), msg.end());
  return Ok();
}

awaitable<Result<void>> ConnCore::Flush() {
  Wake();
  co_return Ok();
}

awaitable<Result<std::span<const uint8_t>>> ConnCore::ReadHandshake() {
  auto self = shared_from_this();
  for (;;) {
    if (finished_ || closing_ || draining_) co_return close_err_ ? close_err_ : ErrNetClosing;
    if (restart_pending_) co_return errRestart;
    auto& in = spaces_[read_level_].crypto.in;
    const uint64_t have = in.Contiguous();
    if (have >= 4) {
      uint8_t head[4];
      in.ring.Read(in.base, head, 4);
      const size_t len = size_t(head[1]) << 16 | size_t(head[2]) << 8 | head[3];
      if (len > utls::MaxHandshakeBody(head[0], tls_cfg_ ? tls_cfg_->max_certificate_size : max_certificate_size_)) {
        co_return utls::AlertErr(utls::alert::kUnexpectedMessage, "tls: oversized handshake message");
      }
      if (have >= 4 + len) {
        hs_msg_.resize(4 + len);
        in.ring.Read(in.base, hs_msg_.data(), 4 + len);
        in.Consume(4 + len);
        co_return std::span<const uint8_t>(hs_msg_);
      }
    }
    co_await WaitAny(&crypto_event_);
  }
}

Result<void> ConnCore::SetReadSecret(utls::Level level, uint16_t suite, std::span<const uint8_t> secret) {
  if (level == utls::Level::kEarly) {
    // The server accepted the client's early data: its 0-RTT packets open from now on.
    if (!server_) return Ok();
    auto r = early_rx_.Set(suite, secret, false, version_);
    if (!r) return r;
    early_decided_ = true;
    Post([w = weak_from_this()] {
      if (auto c = w.lock()) c->RetryBuffered();
    });
    return Ok();
  }
  // The server half decides about early data before it names the handshake keys.
  if (level == utls::Level::kHandshake) early_decided_ = true;
  const int s = SpaceOf(level);
  auto r = spaces_[s].rx.Set(suite, secret, false, version_);
  if (!r) return r;
  read_level_ = s;
  if (s == kApp) {
    rx_next_secret_.assign(secret.begin(), secret.end());
    auto n = NextPhaseAEAD(spaces_[kApp].rx, false, &rx_next_secret_);
    if (!n) return n.error();
    rx_next_ = std::move(*n);
  }
  if (!buffered_.empty()) Post([w = weak_from_this()] {
    if (auto c = w.lock()) c->RetryBuffered();
  });
  return Ok();
}

Result<void> ConnCore::SetWriteSecret(utls::Level level, uint16_t suite, std::span<const uint8_t> secret) {
  if (level == utls::Level::kEarly) {
    if (!remembered_) return Ok();
    auto r = early_tx_.Set(suite, secret, true, version_);
    if (!r) return r;
    early_ready_ = true;
    stats.early_data_offered = true;
    // What the server allowed last time bounds what goes now.
    peer_params_ = *remembered_;
    conn_max_send_ = remembered_->initial_max_data;
    peer_max_bidi_ = remembered_->initial_max_streams_bidi;
    peer_max_uni_ = remembered_->initial_max_streams_uni;
    handshake_event_.Notify();
    open_event_.Notify();
    Wake();
    return Ok();
  }
  const int s = SpaceOf(level);
  auto r = spaces_[s].tx.Set(suite, secret, true, version_);
  if (!r) return r;
  write_level_ = s;
  if (s == kApp) one_rtt_first_pn_ = spaces_[kApp].next_pn;
  if (server_ && level == utls::Level::kApplication && early_rx_.Active()) {
    early_accepted_ = true;
    tls_state_.negotiated_protocol = shs_->State().negotiated_protocol;
    tls_state_.early_data_accepted = true;
    // A resumption: the client's chain is its ticket's.
    tls_state_.peer_certificates = shs_->State().peer_certificates;
    stats.early_data_accepted = true;
    handshake_event_.Notify();
    open_event_.Notify();
  }
  Wake();
  return Ok();
}

awaitable<void> ConnCore::SendAlert(uint8_t alert) {
  // The handshake task turns the failed handshake's alert into CRYPTO_ERROR itself.
  sent_alert_ = alert;
  co_return;
}

// ---- receiving -------------------------------------------------------------------------------

bool ConnCore::IsStatelessReset(std::span<const uint8_t> d) const {
  if (d.size() < 21) return false;
  const uint8_t* tail = d.data() + d.size() - 16;
  for (const auto& c : peer_cids_) {
    if (c.reset_token && CRYPTO_memcmp(c.reset_token->data(), tail, 16) == 0) return true;
  }
  return false;
}

void ConnCore::HandleDatagram(std::span<uint8_t> d, MonoTime now) {
  if (finished_) return;
  if (closing_) {
    // Closing: what still comes from the peer has missed our close. It gets the close again,
    // for the 1st, 2nd, 4th, 8th ... such datagram, so a flood draws only a few.
    auto h = ParseHeader(d, scid_.len);
    if (h && OwnID(h->dcid)) {
      closing_received_++;
      if ((closing_received_ & (closing_received_ - 1)) == 0) SendClose();
    }
    return;
  }
  std::span<uint8_t> rest = d;
  bool first = true;
  while (!rest.empty()) {
    auto h = ParseHeader(rest, scid_.len);
    if (!h) {
      if (first && (rest[0] & 0x80) == 0 && IsStatelessReset(d)) {
        Finish(NewStatelessResetError());
        return;
      }
      stats.datagrams_dropped++;
      return;
    }
    auto pkt = rest.first(h->length);
    rest = rest.subspan(h->length);
    first = false;
    if (h->type == PacketType::kVersionNegotiation || h->type == PacketType::kRetry) {
      if (server_) return;
      if (h->type == PacketType::kRetry) {
        HandleRetry(pkt, *h);
      } else {
        HandleVersionNegotiation(*h);
      }
      return;
    }
    if (h->type == PacketType::kZeroRTT && !server_) continue;
    if (server_ && h->type != PacketType::kOneRTT && h->version != version_) continue;
    if (h->type != PacketType::kOneRTT && h->version != version_) {
      // The server may answer our first Initial in another version of ours that it prefers
      // (a compatible switch); its transport parameters confirm that choice later.
      if (h->type != PacketType::kInitial || received_any_ || version_ == 0 || ReservedVersion(version_) ||
          std::find(versions_.begin(), versions_.end(), h->version) == versions_.end()) {
        continue;
      }
      version_ = h->version;
      SetInitialKeys();
    }
    // A stateless reset looks like a short-header packet of random bytes: its "connection ID"
    // is not ours, or it does not open.
    // The client's Initials go to the ID it chose until ours reaches it.
    const bool ours = OwnID(h->dcid) || (server_ && (h->type == PacketType::kInitial || h->type == PacketType::kZeroRTT) &&
                                         h->dcid == original_dcid_);
    if (!ours) {
      if (h->type == PacketType::kOneRTT && IsStatelessReset(pkt)) {
        Finish(NewStatelessResetError());
        return;
      }
      continue;
    }
    if (!HandlePacket(pkt, *h, now) && h->type == PacketType::kOneRTT && IsStatelessReset(pkt)) {
      Finish(NewStatelessResetError());
      return;
    }
    if (finished_) return;
  }
}

void ConnCore::HandleVersionNegotiation(const PacketHeader& h) {
  // Only before anything else came, only once, and only for the IDs of our first Initial.
  if (received_any_ || negotiated_ || retried_ || !(h.dcid == scid_) || !(h.scid == original_dcid_)) return;
  auto versions = NegotiatedVersions(h);
  // A list with the version we sent is no negotiation (RFC 9000 6.2): ignored.
  if (std::find(versions.begin(), versions.end(), version_) != versions.end()) return;
  const uint32_t next = VersionAfterNegotiation(versions_, version_, versions);
  if (next == 0) {
    std::string list;
    for (uint32_t v : versions) list += Sprintf(" %#x", v);
    Finish(Errorf("%w (the server offers%s)", errNoVersion, list));
    return;
  }
  // The handshake starts again in the next version: new Initial keys, a new hello.
  negotiated_ = true;
  version_ = next;
  SetInitialKeys();
  ResetInitialSpace();
  spaces_[kInit].crypto.out.clear();
  restart_pending_ = true;
  crypto_event_.Notify();
  Wake();
}

void ConnCore::HandleRetry(std::span<const uint8_t> pkt, const PacketHeader& h) {
  if (retried_ || received_any_ || h.token.empty() || h.scid == dcid_ || h.version != version_) return;
  if (!RetryValid(original_dcid_.Span(), pkt)) return;
  retried_ = true;
  stats.retried = true;
  retry_scid_ = h.scid;
  dcid_ = h.scid;
  token_.assign(h.token.begin(), h.token.end());
  SetInitialKeys();
  // Everything sent in Initials goes again under the new keys.
  ResetInitialSpace();
  Wake();
}

void ConnCore::RetryBuffered() {
  auto pending = std::move(buffered_);
  buffered_.clear();
  const MonoTime now = MonoNow();
  for (auto& [space, bytes] : pending) {
    if (finished_) return;
    auto h = ParseHeader(bytes, scid_.len);
    if (!h) continue;
    const bool zero_rtt = h->type == PacketType::kZeroRTT;
    if (zero_rtt && !early_rx_.Active() && early_decided_) continue;  // early data refused
    if (!(zero_rtt ? early_rx_ : spaces_[space].rx).Active()) {
      if (buffered_.size() < kMaxBufferedPackets) buffered_.emplace_back(space, std::move(bytes));
      continue;
    }
    HandlePacket(std::span<uint8_t>(bytes.data(), h->length), *h, now);
  }
  Wake();
}

bool ConnCore::HandlePacket(std::span<uint8_t> pkt, const PacketHeader& h, MonoTime now) {
  const int space = h.type == PacketType::kInitial ? kInit : h.type == PacketType::kHandshake ? kHs : kApp;
  PnSpace& sp = spaces_[space];
  // 0-RTT shares the application space's numbers, under keys of its own.
  const bool zero_rtt = h.type == PacketType::kZeroRTT;
  DirectionKeys& rx = zero_rtt ? early_rx_ : sp.rx;
  if (sp.discarded) return true;
  if (!rx.Active()) {
    // Refused early data, or 0-RTT after its keys went: dropped, the client sends it again.
    if (zero_rtt && (early_decided_ || !server_early_)) return true;
    // Keys for this level come once TLS has read what came before it: keep the packet.
    if (buffered_.size() < kMaxBufferedPackets) buffered_.emplace_back(space, std::vector<uint8_t>(pkt.begin(), pkt.end()));
    return true;
  }
  // Header protection off a copy of the first byte and packet number, so a failed open leaves
  // the bytes for the stateless-reset check.
  const size_t pn_len = RemoveHeaderProtection(rx.hp, pkt, h.pn_offset);
  if (pn_len == 0) return false;
  uint64_t truncated = 0;
  for (size_t i = 0; i < pn_len; i++) truncated = truncated << 8 | pkt[h.pn_offset + i];
  const uint64_t pn = DecodePacketNumber(sp.largest_received, truncated, pn_len);
  const size_t hdr = h.pn_offset + pn_len;
  const std::span<const uint8_t> aad(pkt.data(), hdr);
  ptrdiff_t n = -1;
  bool rotate = false;
  if (space == kApp && !zero_rtt) {
    const bool phase = (pkt[0] & 0x04) != 0;
    if (phase == rx_phase_) {
      n = sp.rx.aead.Open(pn, aad, pkt.data() + hdr, pkt.size() - hdr);
    } else if (rx_prev_valid_ && pn < rx_phase_first_pn_) {
      n = rx_prev_.Open(pn, aad, pkt.data() + hdr, pkt.size() - hdr);
    } else {
      n = rx_next_.Open(pn, aad, pkt.data() + hdr, pkt.size() - hdr);
      rotate = n >= 0;
    }
  } else {
    n = rx.aead.Open(pn, aad, pkt.data() + hdr, pkt.size() - hdr);
  }
  if (n < 0) {
    if (++failed_opens_ >= IntegrityLimit(rx.suite)) {
      CloseLocal(NewTransportError(code::kAEADLimitReached, false, ""), code::kAEADLimitReached, 0, false, "");
    }
    return false;
  }
  const uint8_t reserved = (pkt[0] & 0x80) ? 0x0c : 0x18;
  if (pkt[0] & reserved) {
    CloseLocal(NewTransportError(code::kProtocolViolation, false, "reserved bits set"), code::kProtocolViolation, 0,
               false, "reserved bits set");
    return true;
  }
  if (rotate) {
    // The peer moved to the next key phase: follow it, and answer with ours if we have not
    // moved first. A server may update as soon as its own handshake is done, which can be
    // before its HANDSHAKE_DONE reaches us (lost on the way): only an update before the
    // handshake completed here is refused.
    if (!handshake_complete_) {
      CloseLocal(NewTransportError(code::kKeyUpdateError, false, "key update before the handshake was confirmed"),
                 code::kKeyUpdateError, 0, false, "");
      return true;
    }
    rx_prev_ = std::move(sp.rx.aead);
    rx_prev_valid_ = true;
    sp.rx.aead = std::move(rx_next_);
    crypto::Cleanse(sp.rx.secret);
    sp.rx.secret = rx_next_secret_;
    auto next = NextPhaseAEAD(sp.rx, false, &rx_next_secret_);
    if (next) rx_next_ = std::move(*next);
    rx_phase_ = !rx_phase_;
    rx_phase_first_pn_ = pn;
    rx_prev_drop_at_ = now + 3 * rtt_.PTO(false);
    stats.key_updates_received++;
    if (tx_phase_ != rx_phase_) {
      std::vector<uint8_t> secret;
      auto tx = NextPhaseAEAD(sp.tx, true, &secret);
      if (tx) {
        sp.tx.aead = std::move(*tx);
        crypto::Replace(sp.tx.secret, std::move(secret));
        tx_phase_ = rx_phase_;
        tx_phase_packets_ = 0;
        tx_phase_first_pn_ = sp.next_pn;
        tx_phase_acked_ = false;
      }
    }
  }
  if (sp.received.Contains(pn)) return true;  // a duplicate
  // The newest packet from another address: the client moved (a NAT rebinding, or a new
  // local address of its own).
  if (datagram_from_ && space == kApp && !zero_rtt && int64_t(pn) > sp.largest_received) {
    MigrateTo(*datagram_from_, h.length);
  }
  received_any_ = true;
  stats.packets_received++;
  if (space == kInit && !got_server_scid_ && !server_) {
    got_server_scid_ = true;
    server_initial_scid_ = h.scid;
    dcid_ = h.scid;
  }
  // The server's Initial keys go with the client's first Handshake packet (the client's own
  // with the first it sends: BuildDatagram).
  if (server_ && space == kHs && !spaces_[kInit].discarded && spaces_[kHs].tx.Active()) DropSpace(kInit);
  // A Handshake packet from the client proves its address (RFC 9000 8.1).
  if (space == kHs && !address_validated_) {
    address_validated_ = true;
    Wake();
  }
  bool eliciting = false;
  auto f = HandleFrames(space, zero_rtt ? PacketType::kZeroRTT : TypeOf(space),
                        std::span<const uint8_t>(pkt.data() + hdr, size_t(n)), now, &eliciting);
  if (!f) {
    const auto* t = As<TransportError>(f.error());
    CloseLocal(f.error(), t ? t->code : code::kInternalError, t ? t->frame_type : 0, false, t ? t->reason : "");
    return true;
  }
  if (finished_ || draining_) return true;
  last_activity_ = now;
  eliciting_since_receive_ = false;
  const bool out_of_order = int64_t(pn) < sp.largest_received || (sp.largest_received >= 0 && pn > uint64_t(sp.largest_received) + 1);
  sp.received.Add(pn, pn);
  sp.received.Trim(kMaxAckRanges);
  if (int64_t(pn) > sp.largest_received) {
    sp.largest_received = int64_t(pn);
    sp.largest_received_time = now;
  }
  if (eliciting) {
    if (!sp.ack_pending) sp.ack_deadline = now + kOurMaxAckDelay;
    sp.ack_pending = true;
    if (space != kApp || ++sp.unacked_eliciting >= 2 || out_of_order) sp.ack_now = true;
  }
  return true;
}

Result<void> ConnCore::HandleFrames(int space, PacketType type, std::span<const uint8_t> payload, MonoTime now,
                                   bool* eliciting) {
  WireReader r(payload);
  if (payload.empty()) return NewTransportError(code::kProtocolViolation, false, "packet without frames");
  while (!r.Empty()) {
    auto f = ParseFrame(r);
    if (!f) return f.error();
    if (!FrameAllowed(f->type, type)) {
      return NewTransportError(code::kProtocolViolation, false, Sprintf("%s frame in a %s packet", FrameName(f->type),
                                                                        PacketTypeName(type)), f->type);
    }
    if (AckEliciting(f->type)) *eliciting = true;
    Result<void> res = Ok();
    if (f->IsStream()) {
      res = OnStream(*f);
    } else {
      switch (f->type) {
        case frame::kPadding:
        case frame::kPing: break;
        case frame::kAck:
        case frame::kAckECN: res = OnAck(space, f->ack, now); break;
        case frame::kCrypto: res = OnCrypto(space, *f); break;
        case frame::kResetStream: res = OnResetStream(*f); break;
        case frame::kStopSending: res = OnStopSending(*f); break;
        case frame::kNewToken:
          if (server_) return NewTransportError(code::kProtocolViolation, false, "NEW_TOKEN from a client", f->type);
          // For a later connection (a Retry's token serves only this one).
          stats.tokens_received++;
          if (cfg_.token_store) cfg_.token_store->Put(TokenKey(), std::vector<uint8_t>(f->data.begin(), f->data.end()));
          break;
        case frame::kMaxData:
          if (f->offset > conn_max_send_) {
            conn_max_send_ = f->offset;
            for (uint64_t id : conn_blocked_) {
              if (auto it = streams_.find(id); it != streams_.end()) QueueStream(*it->second);
            }
            conn_blocked_.clear();
            Wake();
          }
          break;
        case frame::kMaxStreamData: res = OnMaxStreamData(*f); break;
        case frame::kMaxStreamsBidi:
        case frame::kMaxStreamsUni: {
          uint64_t& lim = f->type == frame::kMaxStreamsBidi ? peer_max_bidi_ : peer_max_uni_;
          if (f->offset > lim) {
            lim = f->offset;
            open_event_.Notify();
          }
          break;
        }
        case frame::kDataBlocked:
        case frame::kStreamDataBlocked:
        case frame::kStreamsBlockedBidi:
        case frame::kStreamsBlockedUni: break;
        case frame::kNewConnectionID: res = OnNewConnectionID(*f); break;
        case frame::kRetireConnectionID:
          // A client's ID count is its first alone.
          if (!server_ && f->offset > 0) {
            return NewTransportError(code::kProtocolViolation, false, "retiring a connection ID never issued", f->type);
          }
          if (server_) res = OnRetireOwnID(f->offset);
          break;
        case frame::kPathChallenge: {
          std::array<uint8_t, 8> d;
          std::memcpy(d.data(), f->data.data(), 8);
          path_response_ = d;
          break;
        }
        case frame::kPathResponse:
          if (path_challenge_ && std::memcmp(path_challenge_->data(), f->data.data(), 8) == 0) {
            path_challenge_.reset();
            path_challenge_pending_ = false;
            address_validated_ = true;
            old_path_.reset();
            path_deadline_ = 0;
            stats.paths_validated++;
            Wake();
          }
          break;
        case frame::kDatagram:
        case frame::kDatagramLen:
          if (cfg_.max_datagram_frame_size == 0) {
            return NewTransportError(code::kProtocolViolation, false, "DATAGRAM frame not allowed", f->type);
          }
          if (1 + VarintLen(f->data.size()) + f->data.size() > cfg_.max_datagram_frame_size) {
            return NewTransportError(code::kProtocolViolation, false, "DATAGRAM frame above the limit", f->type);
          }
          stats.datagrams_received++;
          if (dgram_in_.size() >= kDatagramQueue) {
            stats.datagrams_queue_full++;
          } else {
            dgram_in_.push_back(DatagramBuffer(f->data));
            dgram_event_.Notify();
          }
          break;
        case frame::kConnectionClose:
        case frame::kConnectionCloseApp: {
          std::string reason(f->data.begin(), f->data.end());
          Error e = f->type == frame::kConnectionCloseApp
                        ? NewApplicationError(f->error_code, true, reason)
                        : NewTransportError(f->error_code, true, reason, f->extra);
          EnterDraining(e);
          return Ok();
        }
        case frame::kHandshakeDone:
          if (server_) return NewTransportError(code::kProtocolViolation, false, "HANDSHAKE_DONE from a client", f->type);
          if (!handshake_confirmed_) {
            handshake_confirmed_ = true;
            DropSpace(kHs);
          }
          break;
        default: break;
      }
    }
    if (!res) return res;
  }
  return Ok();
}

Result<void> ConnCore::OnCrypto(int space, const Frame& f) {
  auto& in = spaces_[space].crypto.in;
  if (!in.Add(f.offset, f.data, in.base + (server_ ? kServerCryptoLimit : kCryptoLimit))) {
    return NewTransportError(code::kCryptoBufferExceeded, false, "", frame::kCrypto);
  }
  crypto_event_.Notify();
  return Ok();
}

Result<void> ConnCore::OnNewConnectionID(const Frame& f) {
  for (const auto& c : peer_cids_) {
    if (c.seq == f.offset) {
      if (!(c.cid == f.cid)) return NewTransportError(code::kProtocolViolation, false, "connection ID sequence reused", f.type);
      return Ok();
    }
  }
  PeerCID n;
  n.seq = f.offset;
  n.cid = f.cid;
  n.reset_token = f.reset_token;
  peer_cids_.push_back(n);
  // Retire what the peer asks to be retired; move to the lowest one left.
  for (auto& c : peer_cids_) {
    if (c.seq < f.extra && !c.retired) {
      c.retired = true;
      retire_pending_.push_back(c.seq);
    }
  }
  size_t active = 0;
  const PeerCID* best = nullptr;
  for (const auto& c : peer_cids_) {
    if (c.retired) continue;
    active++;
    if (!best || c.seq < best->seq) best = &c;
  }
  if (active > kActiveCIDLimit) return NewTransportError(code::kConnectionIDLimitError, false, "", f.type);
  if (best && best->seq != dcid_seq_ && dcid_seq_ < f.extra) {
    dcid_ = best->cid;
    dcid_seq_ = best->seq;
  }
  // Keep the retired ones' tokens a little: a reset may still come to an old ID. Drop the
  // rest of their records.
  peer_cids_.erase(std::remove_if(peer_cids_.begin(), peer_cids_.end(),
                                  [&](const PeerCID& c) { return c.retired && c.seq + 8 < f.extra; }),
                   peer_cids_.end());
  Wake();
  return Ok();
}

// ---- streams ---------------------------------------------------------------------------------

namespace {
bool IsBidi(uint64_t id) { return (id & 2) == 0; }
}  // namespace

Result<std::shared_ptr<StreamState>> ConnCore::StreamFor(uint64_t id, bool for_sending_frame) {
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second;
  const uint64_t index = id >> 2;
  if (LocalID(id)) {
    const uint64_t opened = IsBidi(id) ? next_bidi_ : next_uni_;
    if (index >= opened) return NewTransportError(code::kStreamStateError, false, Sprintf("stream %d not opened", id));
    return std::shared_ptr<StreamState>();  // closed already
  }
  if (!IsBidi(id) && for_sending_frame) {
    return NewTransportError(code::kStreamStateError, false, Sprintf("receive-only stream %d", id));
  }
  uint64_t& opened = IsBidi(id) ? in_bidi_opened_ : in_uni_opened_;
  const uint64_t limit = IsBidi(id) ? max_in_bidi_ : max_in_uni_;
  if (index >= limit) return NewTransportError(code::kStreamLimitError, false, Sprintf("stream %d above the limit", id));
  if (index < opened) return std::shared_ptr<StreamState>();  // closed already
  // However high the limit we gave, at most max_open_in_ of the peer's streams exist at once.
  // Beyond that the streams it skipped are never made (they count as closed) and the one it
  // named is refused: STOP_SENDING, and RESET_STREAM for our half, both with code 0.
  const uint64_t open_in = (in_bidi_opened_ - in_bidi_closed_) + (in_uni_opened_ - in_uni_closed_);
  if (open_in + (index + 1 - opened) > max_open_in_) {
    (IsBidi(id) ? in_bidi_closed_ : in_uni_closed_) += index - opened;
    opened = index + 1;
    auto st = std::make_shared<StreamState>();
    st->id = id;
    st->local = false;
    st->bidi = IsBidi(id);
    st->can_send = st->bidi;
    st->recv_window = cfg_.initial_stream_receive_window;
    st->max_recv = st->recv_window;
    streams_[id] = st;
    stats.streams_refused++;
    StreamCancelRead(*st, 0);
    if (st->bidi) StreamReset(*st, 0);
    return st;
  }
  // Opening stream n opens every lower one of its kind too.
  std::shared_ptr<StreamState> want;
  for (; opened <= index; opened++) {
    auto st = std::make_shared<StreamState>();
    st->id = (opened << 2) | (id & 3);
    st->local = false;
    st->bidi = IsBidi(id);
    st->can_send = st->bidi;
    st->max_send = st->bidi ? peer_params_.initial_max_stream_data_bidi_local : 0;
    st->recv_window = cfg_.initial_stream_receive_window;
    st->max_recv = st->recv_window;
    streams_[st->id] = st;
    (st->bidi ? accept_bidi_ : accept_uni_).push_back(st);
    want = st;
  }
  accept_event_.Notify();
  return want;
}

Result<void> ConnCore::OnStream(const Frame& f) {
  auto s = StreamFor(f.stream_id, false);
  if (!s) return s.error();
  if (!*s) return Ok();
  StreamState& st = **s;
  if (!st.can_recv) return NewTransportError(code::kStreamStateError, false, "STREAM on a send-only stream", f.type);
  const uint64_t end = f.offset + f.data.size();
  if (st.final_size && (end > *st.final_size || (f.fin && end != *st.final_size))) {
    return NewTransportError(code::kFinalSizeError, false, "", f.type);
  }
  if (f.fin) {
    if (end < st.r.end) return NewTransportError(code::kFinalSizeError, false, "", f.type);
    st.final_size = end;
  }
  if (st.reset_received || st.read_cancelled) return Ok();
  if (end > st.max_recv) return NewTransportError(code::kFlowControlError, false, "stream data above the limit", f.type);
  if (end > st.r.end) {
    const uint64_t more = end - st.r.end;
    if (conn_received_ + more > conn_max_recv_) {
      return NewTransportError(code::kFlowControlError, false, "connection data above the limit", f.type);
    }
    conn_received_ += more;
  }
  st.r.Add(f.offset, f.data, st.max_recv);
  st.readable.Notify();
  return Ok();
}

Result<void> ConnCore::OnResetStream(const Frame& f) {
  auto s = StreamFor(f.stream_id, false);
  if (!s) return s.error();
  if (!*s) return Ok();
  StreamState& st = **s;
  if (!st.can_recv) return NewTransportError(code::kStreamStateError, false, "RESET_STREAM on a send-only stream", f.type);
  if ((st.final_size && *st.final_size != f.offset) || f.offset < st.r.end) {
    return NewTransportError(code::kFinalSizeError, false, "", f.type);
  }
  if (f.offset > st.max_recv) return NewTransportError(code::kFlowControlError, false, "", f.type);
  if (f.offset > st.r.end) {
    conn_received_ += f.offset - st.r.end;
    if (conn_received_ > conn_max_recv_) return NewTransportError(code::kFlowControlError, false, "", f.type);
  }
  st.final_size = f.offset;
  if (!st.reset_received && !st.fin_read) {
    st.reset_received = true;
    st.reset_received_code = f.error_code;
    // Bytes never read count as consumed for the connection's window.
    conn_consumed_ += f.offset - st.r.base;
    OnConsumed(st, 0, MonoNow());
    st.r.ring.Release();
  }
  st.readable.Notify();
  MaybeRemove(st);
  return Ok();
}

Result<void> ConnCore::OnStopSending(const Frame& f) {
  auto s = StreamFor(f.stream_id, true);
  if (!s) return s.error();
  if (!*s) return Ok();
  StreamState& st = **s;
  if (!st.can_send) return NewTransportError(code::kStreamStateError, false, "STOP_SENDING on a receive-only stream", f.type);
  if (!st.stop_received) {
    st.stop_received = true;
    st.stop_received_code = f.error_code;
    if (!st.SendDone()) StreamReset(st, f.error_code);
  }
  st.writable.Notify();
  return Ok();
}

Result<void> ConnCore::OnMaxStreamData(const Frame& f) {
  auto s = StreamFor(f.stream_id, true);
  if (!s) return s.error();
  if (!*s) return Ok();
  StreamState& st = **s;
  if (!st.can_send) return NewTransportError(code::kStreamStateError, false, "MAX_STREAM_DATA on a receive-only stream", f.type);
  if (f.offset > st.max_send) {
    st.max_send = f.offset;
    QueueStream(st);
    Wake();
  }
  return Ok();
}

void ConnCore::QueueStream(StreamState& st) {
  if (st.queued || !st.HasSendData()) return;
  st.queued = true;
  send_queue_.push_back(st.id);
}

void ConnCore::QueueControl(StreamState& st) {
  if (st.ctrl_queued) return;
  st.ctrl_queued = true;
  ctrl_queue_.push_back(st.id);
}

Result<StreamPtr> ConnCore::Open(bool bidi) {
  if (finished_ || closing_ || draining_) return close_err_ ? close_err_ : ErrNetClosing;
  if (!AppDataAllowed()) return NewError("quic: handshake not complete");
  uint64_t& next = bidi ? next_bidi_ : next_uni_;
  if (next >= (bidi ? peer_max_bidi_ : peer_max_uni_)) return ErrStreamLimit;
  auto st = std::make_shared<StreamState>();
  st->id = (next << 2) | (bidi ? 0 : 2) | (server_ ? 1 : 0);
  next++;
  st->local = true;
  st->bidi = bidi;
  st->can_recv = bidi;
  st->max_send = bidi ? peer_params_.initial_max_stream_data_bidi_remote : peer_params_.initial_max_stream_data_uni;
  st->recv_window = cfg_.initial_stream_receive_window;
  st->max_recv = st->recv_window;
  streams_[st->id] = st;
  return std::make_shared<Stream>(shared_from_this(), st);
}

awaitable<Result<StreamPtr>> ConnCore::OpenSync(Context ctx, bool bidi) {
  auto self = shared_from_this();
  auto reg = NotifyWhenDone(ctx, &ConnCore::open_event_);
  for (;;) {
    if (AppDataAllowed() || finished_) {
      auto s = Open(bidi);
      if (s || s.error() != ErrStreamLimit) co_return s;
    }
    if (ctx.Err()) co_return ctx.Err();
    co_await WaitAny(&open_event_, &closed_event_);
  }
}

awaitable<Result<StreamPtr>> ConnCore::Accept(Context ctx, bool bidi) {
  auto self = shared_from_this();
  auto reg = NotifyWhenDone(ctx, &ConnCore::accept_event_);
  for (;;) {
    auto& q = bidi ? accept_bidi_ : accept_uni_;
    if (!q.empty()) {
      auto st = q.front();
      q.pop_front();
      co_return std::make_shared<Stream>(shared_from_this(), st);
    }
    if (finished_ || closing_ || draining_) co_return close_err_ ? close_err_ : ErrNetClosing;
    if (ctx.Err()) co_return ctx.Err();
    co_await WaitAny(&accept_event_, &closed_event_);
  }
}

void ConnCore::OnConsumed(StreamState& st, uint64_t n, MonoTime now) {
  conn_consumed_ += n;
  const MonoDuration srtt = rtt_.SmoothedRTT() ? rtt_.SmoothedRTT() : rtt_.InitialRTT();
  if (n && st.can_recv && !st.final_size && st.max_recv - st.r.base < st.recv_window / 2) {
    // A window used up within two round trips is too small for the path: double it.
    if (st.last_window_update && now - st.last_window_update < 2 * srtt) {
      st.recv_window = std::min(st.recv_window * 2, cfg_.max_stream_receive_window);
      const uint64_t want = std::min<uint64_t>(st.recv_window * 3 / 2, cfg_.max_connection_receive_window);
      conn_recv_window_ = std::max(conn_recv_window_, want);
    }
    st.last_window_update = now;
    st.max_recv = st.r.base + st.recv_window;
    st.max_data_pending = true;
    QueueControl(st);
    Wake();
  }
  if (conn_max_recv_ - conn_consumed_ < conn_recv_window_ / 2) {
    if (conn_last_window_update_ && now - conn_last_window_update_ < 2 * srtt) {
      conn_recv_window_ = std::min(conn_recv_window_ * 2, cfg_.max_connection_receive_window);
    }
    conn_last_window_update_ = now;
    conn_max_recv_ = conn_consumed_ + conn_recv_window_;
    max_data_pending_ = true;
    Wake();
  }
}

awaitable<Result<size_t>> ConnCore::StreamRead(std::shared_ptr<StreamState> st, std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    if (st->early_rejected) co_return ErrEarlyDataRejected;
    if (st->read_cancelled) co_return errReadCancelled;
    if (st->reset_received) co_return StreamResetErr(st->id, st->reset_received_code);
    if (!st->can_recv) co_return ErrUnsupported;
    const uint64_t have = st->r.Contiguous();
    if (have > 0 && !b.empty()) {
      const size_t n = size_t(std::min<uint64_t>(have, b.size()));
      st->r.ring.Read(st->r.base, b.data(), n);
      st->r.Consume(n);
      OnConsumed(*st, n, MonoNow());
      co_return n;
    }
    if (st->final_size && st->r.base == *st->final_size) {
      if (!st->fin_read) {
        st->fin_read = true;
        st->r.ring.Release();
        MaybeRemove(*st);
      }
      co_return ErrEOF;
    }
    if (b.empty()) co_return size_t(0);
    if (finished_ || closing_ || draining_) co_return close_err_ ? close_err_ : ErrNetClosing;
    auto deadline = st->rd.Wait();
    if (deadline->Fired()) co_return ErrDeadlineExceeded;
    co_await WaitAny(&st->readable, deadline.get(), &closed_event_);
  }
}

awaitable<Result<size_t>> ConnCore::StreamWrite(std::shared_ptr<StreamState> st, std::span<const uint8_t> b,
                                                std::shared_ptr<const void> keep) {
  auto self = shared_from_this();
  size_t done = 0;
  while (done < b.size()) {
    if (st->early_rejected) co_return ErrEarlyDataRejected;
    if (finished_ || closing_ || draining_) co_return close_err_ ? close_err_ : ErrNetClosing;
    if (st->stop_received) co_return StopSendingErr(st->id, st->stop_received_code);
    if (st->reset_sent || st->fin_wanted || !st->can_send) co_return errWriteClosed;
    const uint64_t used = st->write_end - st->sbase;
    if (used < kStreamSendBuffer) {
      const size_t n = size_t(std::min<uint64_t>(kStreamSendBuffer - used, b.size() - done));
      Append(*st, b.subspan(done, n), keep);
      done += n;
      QueueStream(*st);
      Wake();
      continue;
    }
    auto deadline = st->wd.Wait();
    if (deadline->Fired()) co_return ErrDeadlineExceeded;
    co_await WaitAny(&st->writable, deadline.get(), &closed_event_);
  }
  co_return done;
}

// Outside the coroutine: GCC 12 frees braced temporaries inside one twice.
void ConnCore::Append(StreamState& st, std::span<const uint8_t> b, const std::shared_ptr<const void>& keep) {
  if (keep) {
    st.lent.push_back({st.write_end, {keep, b}});
  } else {
    const uint64_t used = st.write_end - st.sbase;
    st.sring.Reserve(st.sbase, used + b.size(), st.write_end);
    st.sring.Write(st.write_end, b.data(), b.size());
  }
  st.write_end += b.size();
}

void ConnCore::StreamCloseWrite(StreamState& st) {
  if (st.early_rejected) return;
  if (!st.can_send || st.fin_wanted || st.reset_sent) return;
  st.fin_wanted = true;
  QueueStream(st);
  Wake();
}

void ConnCore::StreamCancelRead(StreamState& st, uint64_t code) {
  if (st.early_rejected) return;
  if (!st.can_recv || st.RecvDone()) return;
  st.read_cancelled = true;
  st.stop_pending = true;
  st.stop_code = code;
  conn_consumed_ += st.r.end - st.r.base;
  st.r.ring.Release();
  QueueControl(st);
  st.readable.Notify();
  Wake();
  MaybeRemove(st);
}

void ConnCore::StreamReset(StreamState& st, uint64_t code) {
  if (st.early_rejected || st.SendDone()) return;
  st.reset_sent = true;
  st.reset_pending = true;
  st.reset_code = code;
  st.slost.Clear();
  st.sring.Release();
  st.lent.clear();
  QueueControl(st);
  st.writable.Notify();
  Wake();
}

void ConnCore::StreamReleased(StreamState& st) {
  // The application let go of the stream: nothing more will be read.
  if (st.can_recv && !st.RecvDone() && st.final_size && st.r.base == *st.final_size) st.fin_read = true;
  MaybeRemove(st);
}

void ConnCore::MaybeRemove(StreamState& st) {
  if (st.early_rejected || st.removed || !st.SendDone() || !st.RecvDone()) return;
  if (st.reset_sent && !st.reset_acked) return;
  st.removed = true;
  const uint64_t id = st.id;
  if (!st.local) {
    if (st.bidi) {
      // Never above 2^60, which a peer must refuse.
      in_bidi_closed_++;
      const uint64_t next = std::min(kMaxStreams, cfg_.max_incoming_streams + in_bidi_closed_);
      max_streams_bidi_pending_ = max_streams_bidi_pending_ || next > max_in_bidi_;
      max_in_bidi_ = next;
    } else {
      in_uni_closed_++;
      const uint64_t next = std::min(kMaxStreams, cfg_.max_incoming_uni_streams + in_uni_closed_);
      max_streams_uni_pending_ = max_streams_uni_pending_ || next > max_in_uni_;
      max_in_uni_ = next;
    }
    Wake();
  }
  streams_.erase(id);
}

// ---- recovery --------------------------------------------------------------------------------

Result<void> ConnCore::OnAck(int space, const AckFrame& ack, MonoTime now) {
  PnSpace& sp = spaces_[space];
  if (ack.largest >= sp.next_pn) return NewTransportError(code::kProtocolViolation, false, "ACK of a packet never sent", frame::kAck);
  const ByteCount prior = in_flight_;
  acked_scratch_.clear();
  lost_scratch_.clear();
  acked_pns_.clear();
  bool rtt_sample = false;
  bool newly_eliciting = false;
  SentPacket* largest = sp.Find(ack.largest);
  const bool largest_new = largest && !largest->done;
  const MonoTime largest_time = largest ? largest->time : 0;
  if (int64_t(ack.largest) > sp.largest_acked) sp.largest_acked = int64_t(ack.largest);
  const uint64_t first = sp.sent.empty() ? 0 : sp.sent.front().pn;
  ack.ForEachRange([&](uint64_t lo, uint64_t hi) {
    if (sp.sent.empty() || hi < first) return;
    lo = std::max(lo, first);
    for (uint64_t pn = hi + 1; pn-- > lo;) {
      SentPacket* p = sp.Find(pn);
      if (!p || p->done) continue;
      if (p->ack_eliciting) newly_eliciting = true;
      acked_pns_.push_back(pn);
    }
  });
  if (acked_pns_.empty()) return Ok();
  if (largest_new && newly_eliciting) {
    MonoDuration delay = 0;
    if (space == kApp) {
      delay = MonoDuration(ack.delay << peer_ack_delay_exp_) * 1000;
      if (handshake_confirmed_) delay = std::min(delay, rtt_.MaxAckDelay());
    }
    rtt_.UpdateRTT(now - largest_time, delay, now);
    rtt_sample = true;
  }
  // Packet-number order for the sender's lists.
  std::reverse(acked_pns_.begin(), acked_pns_.end());
  for (uint64_t pn : acked_pns_) {
    SentPacket* p = sp.Find(pn);
    p->done = true;
    if (p->ack_eliciting) sp.eliciting_in_flight--;
    if (p->in_flight) {
      in_flight_ -= p->size;
      acked_scratch_.push_back({pn, p->size, now});
    }
    if (space == kApp && p->key_phase == tx_phase_ && pn >= tx_phase_first_pn_) tx_phase_acked_ = true;
    if (p->mtu_probe) ProbeAcked(p->size);
    OnPacketAcked(space, *p);
  }
  DetectLost(space, now, &lost_scratch_);
  if (!handshake_complete_ && space == kInit && !server_) {
    // The client keeps its probe count until the server's Handshake keys prove progress.
  } else {
    pto_count_ = 0;
  }
  CallCC(prior, now, rtt_sample);
  PopDone(space);
  // An acknowledged 1-RTT packet confirms the handshake too (the server processes none before
  // its handshake is complete), so a lost HANDSHAKE_DONE does not keep the Handshake keys. An
  // acknowledged 0-RTT packet does not: the server acknowledges those before it has our
  // Finished, which may still have to go again in a Handshake packet. The largest number
  // acknowledged is one this ACK acknowledges.
  if (space == kApp && !handshake_confirmed_ && handshake_complete_ && ack.largest >= one_rtt_first_pn_) {
    handshake_confirmed_ = true;
    DropSpace(kHs);
  }
  return Ok();
}

void ConnCore::CallCC(ByteCount prior, MonoTime now, bool rtt_sample) {
  if (rtt_sample) cc_->MaybeExitSlowStart();
  for (const auto& a : acked_scratch_) cc_->OnPacketAcked(a.PacketNumber, a.BytesAcked, prior, now);
  for (const auto& l : lost_scratch_) cc_->OnCongestionEvent(l.PacketNumber, l.BytesLost, prior);
  if (cc_ex_ && (!acked_scratch_.empty() || !lost_scratch_.empty())) {
    cc_ex_->OnCongestionEventEx(prior, now, acked_scratch_, lost_scratch_);
  }
}

void ConnCore::DetectLost(int space, MonoTime now, std::vector<LostPacketInfo>* lost) {
  PnSpace& sp = spaces_[space];
  sp.loss_time = 0;
  if (sp.largest_acked < 0) return;
  const MonoDuration base = std::max(rtt_.LatestRTT(), rtt_.SmoothedRTT() ? rtt_.SmoothedRTT() : rtt_.InitialRTT());
  const MonoDuration loss_delay = std::max<MonoDuration>(base * 9 / 8, kMs);
  for (auto& p : sp.sent) {
    if (int64_t(p.pn) > sp.largest_acked) break;
    if (p.done) continue;
    if (p.pn + 3 <= uint64_t(sp.largest_acked) || p.time <= now - loss_delay) {
      p.done = true;
      if (p.ack_eliciting) sp.eliciting_in_flight--;
      if (p.mtu_probe) {
        // Too large for the path: no loss for the sender.
        in_flight_ -= p.size;
        ProbeLost(p.size);
        continue;
      }
      if (p.in_flight) {
        in_flight_ -= p.size;
        lost->push_back({p.pn, p.size});
      }
      stats.packets_lost++;
      OnPacketLost(space, p);
    } else {
      const MonoTime t = p.time + loss_delay;
      if (sp.loss_time == 0 || t < sp.loss_time) sp.loss_time = t;
    }
  }
}

void ConnCore::OnPacketAcked(int space, SentPacket& p) {
  for (size_t i = 0; i < p.n; i++) {
    const Record& r = p.rec[i];
    switch (r.kind) {
      case Rec::kStream: {
        auto it = streams_.find(r.id);
        if (it == streams_.end()) break;
        auto st = it->second;
        if (r.len) {
          st->sacked.Add(r.offset, r.offset + r.len - 1);
          st->slost.Remove(r.offset, r.offset + r.len - 1);
          while (!st->sacked.Empty() && st->sacked.Lowest().first <= st->sbase) {
            st->sbase = std::max(st->sbase, st->sacked.Lowest().second + 1);
            st->sacked.RemoveBelow(st->sbase);
          }
          st->slost.RemoveBelow(st->sbase);
          while (!st->lent.empty() && st->lent.front().End() <= st->sbase) st->lent.pop_front();
          if (st->write_end - st->sbase + kSendRoomToWake <= kStreamSendBuffer) st->writable.Notify();
        }
        if (r.fin) {
          st->fin_acked = true;
          st->fin_lost = false;
        }
        if (st->fin_acked && st->sbase == st->write_end) st->sring.Release();
        MaybeRemove(*st);
        break;
      }
      case Rec::kReset: {
        auto it = streams_.find(r.id);
        if (it == streams_.end()) break;
        auto st = it->second;
        st->reset_acked = true;
        MaybeRemove(*st);
        break;
      }
      default: break;
    }
  }
  (void)space;
}

void ConnCore::OnPacketLost(int space, SentPacket& p) {
  for (size_t i = 0; i < p.n; i++) {
    const Record& r = p.rec[i];
    switch (r.kind) {
      case Rec::kCrypto:
        if (!spaces_[r.id].discarded && r.len) spaces_[r.id].crypto.lost.Add(r.offset, r.offset + r.len - 1);
        break;
      case Rec::kStream: {
        auto it = streams_.find(r.id);
        if (it == streams_.end()) break;
        StreamState& st = *it->second;
        if (st.reset_sent) break;
        if (r.len && r.offset + r.len > st.sbase) {
          st.slost.Add(std::max(r.offset, st.sbase), r.offset + r.len - 1);
        }
        if (r.fin && !st.fin_acked) st.fin_lost = true;
        QueueStream(st);
        break;
      }
      case Rec::kReset:
      case Rec::kStopSending:
      case Rec::kMaxStreamData: {
        auto it = streams_.find(r.id);
        if (it == streams_.end()) break;
        StreamState& st = *it->second;
        if (r.kind == Rec::kReset && !st.reset_acked) st.reset_pending = true;
        if (r.kind == Rec::kStopSending && !st.RecvDone()) st.stop_pending = true;
        if (r.kind == Rec::kStopSending && st.read_cancelled) st.stop_pending = true;
        if (r.kind == Rec::kMaxStreamData && !st.final_size) st.max_data_pending = true;
        QueueControl(st);
        break;
      }
      case Rec::kMaxData: max_data_pending_ = true; break;
      case Rec::kMaxStreamsBidi: max_streams_bidi_pending_ = true; break;
      case Rec::kMaxStreamsUni: max_streams_uni_pending_ = true; break;
      case Rec::kRetireCID: retire_pending_.push_back(r.id); break;
      case Rec::kHandshakeDone: handshake_done_pending_ = true; break;
      case Rec::kNewToken: new_token_pending_ = true; break;
      case Rec::kPathChallenge: path_challenge_pending_ = path_challenge_.has_value(); break;
      case Rec::kNewCID:
        for (auto& c : own_cids_) {
          if (c.seq == r.id) c.pending = own_cids_pending_ = true;
        }
        break;
    }
  }
  (void)space;
}

void ConnCore::PopDone(int space) {
  auto& sent = spaces_[space].sent;
  while (!sent.empty() && sent.front().done) sent.pop_front();
}

void ConnCore::DropSpace(int space) {
  PnSpace& sp = spaces_[space];
  if (sp.discarded) return;
  sp.discarded = true;
  for (auto& p : sp.sent) {
    if (!p.done && p.in_flight) in_flight_ -= p.size;
    p.done = true;
  }
  sp.sent.Release();
  sp.eliciting_in_flight = 0;
  sp.loss_time = 0;
  sp.ack_pending = false;
  sp.rx.Drop();
  sp.tx.Drop();
  // Nothing of this level is sent or read again: its handshake bytes and its reassembly ring
  // (16 KiB at least) go now. A closed connection stays for 3 PTOs, and a server that has
  // thousands of handshakes in flight, each RTT long with the wait for its turn, held them for
  // seconds after each handshake.
  sp.crypto = CryptoLevel();
  pto_count_ = 0;
}

MonoTime ConnCore::LossTimer(int* space_out) const {
  MonoTime earliest = 0;
  for (int s = 0; s < kSpaces; s++) {
    const auto& sp = spaces_[s];
    if (sp.discarded || !sp.loss_time) continue;
    if (!earliest || sp.loss_time < earliest) {
      earliest = sp.loss_time;
      *space_out = s;
    }
  }
  if (earliest) return earliest;
  // The probe time-out of the spaces with ack-eliciting packets in flight; before the
  // handshake completes the client probes even with nothing in flight, so that a lost
  // server flight cannot stall both ends.
  MonoTime pto = 0;
  for (int s = 0; s < kSpaces; s++) {
    const auto& sp = spaces_[s];
    if (sp.discarded || !sp.tx.Active()) continue;
    if (s == kApp && !handshake_complete_) continue;
    const bool eliciting = sp.eliciting_in_flight > 0;
    MonoTime from = sp.last_ack_eliciting;
    if (!eliciting) {
      if (handshake_complete_ || s == kApp || server_) continue;
      from = std::max(sp.last_ack_eliciting, last_activity_);
    }
    MonoDuration d = rtt_.PTO(s == kApp) << std::min(pto_count_, 16);
    const MonoTime t = from + d;
    if (!pto || t < pto) {
      pto = t;
      *space_out = s;
    }
  }
  return pto;
}

void ConnCore::OnLossTimer(MonoTime now) {
  // Time-outs first.
  if (drain_until_ && now >= drain_until_) {
    Finish(close_err_);
    return;
  }
  if (draining_ || closing_) return;
  const bool handshaking = !handshake_complete_;
  if (now >= last_activity_ + IdleTimeout()) {
    Finish(NewIdleTimeoutError(handshaking));
    return;
  }
  if (path_deadline_ && now >= path_deadline_) {
    // The new path was not proven in time: back to the old one if there was one; else the
    // challenge stays out (the amplification limit keeps holding for this path).
    path_deadline_ = 0;
    if (old_path_) {
      RestoreOldPath();
      stats.paths_abandoned++;
    }
  }
  if (rx_prev_drop_at_ && now >= rx_prev_drop_at_) {
    rx_prev_ = PacketAEAD();
    rx_prev_valid_ = false;
    rx_prev_drop_at_ = 0;
  }
  if (KeepAlivePeriod() > 0 && handshake_complete_ &&
      now >= std::max(last_activity_, last_sent_eliciting_) + KeepAlivePeriod()) {
    spaces_[kApp].ping = true;
  }
  int space = 0;
  const MonoTime t = LossTimer(&space);
  if (!t || now < t) return;
  PnSpace& sp = spaces_[space];
  if (sp.loss_time) {
    const ByteCount prior = in_flight_;
    acked_scratch_.clear();
    lost_scratch_.clear();
    DetectLost(space, now, &lost_scratch_);
    CallCC(prior, now, false);
    PopDone(space);
    return;
  }
  // Probe: send the oldest unacknowledged data again (the packets stay in flight), or a PING.
  pto_count_++;
  sp.probes = 2;
  int moved = 0;
  for (auto& p : sp.sent) {
    if (p.done || !p.ack_eliciting) continue;
    OnPacketLost(space, p);
    if (++moved == 2) break;
  }
  if (moved == 0) sp.ping = true;
  // Before the handshake completes, the Initial and Handshake probes go together.
  if (!handshake_complete_ && space == kHs && !spaces_[kInit].discarded) {
    spaces_[kInit].probes = 1;
    if (!spaces_[kInit].crypto.HasData()) spaces_[kInit].ping = true;
  }
}

MonoDuration ConnCore::IdleTimeout() const {
  if (!handshake_complete_) return cfg_.handshake_idle_timeout.count();
  MonoDuration t = cfg_.max_idle_timeout.count();
  const MonoDuration peer = MonoDuration(peer_params_.max_idle_timeout_ms) * kMs;
  if (peer > 0 && (t == 0 || peer < t)) t = peer;
  if (t == 0) return INT64_MAX / 4;
  return std::max(t, 3 * rtt_.PTO(true));
}

MonoDuration ConnCore::KeepAlivePeriod() const {
  const MonoDuration p = cfg_.keep_alive_period.count();
  if (p <= 0) return 0;
  return std::min(p, IdleTimeout() / 2);
}

// ---- sending ---------------------------------------------------------------------------------

bool ConnCore::AddRecord(SentPacket& sp, Record r) {
  if (sp.n >= kMaxRecords) return false;
  sp.rec[sp.n++] = r;
  return true;
}

size_t ConnCore::Header(int space, uint8_t* p, uint64_t pn, size_t pn_len, size_t* len_at) {
  size_t at = 0;
  if (space == kApp && !ZeroRTT(space)) {
    p[at++] = uint8_t(0x40 | (tx_phase_ ? 0x04 : 0) | (pn_len - 1));
    std::memcpy(p + at, dcid_.bytes.data(), dcid_.len);
    at += dcid_.len;
    *len_at = 0;
  } else {
    const PacketType t = space == kInit ? PacketType::kInitial : space == kHs ? PacketType::kHandshake : PacketType::kZeroRTT;
    const uint8_t type = LongHeaderTypeBits(t, version_);
    p[at++] = uint8_t(0xc0 | type << 4 | (pn_len - 1));
    p[at++] = uint8_t(version_ >> 24);
    p[at++] = uint8_t(version_ >> 16);
    p[at++] = uint8_t(version_ >> 8);
    p[at++] = uint8_t(version_);
    p[at++] = dcid_.len;
    std::memcpy(p + at, dcid_.bytes.data(), dcid_.len);
    at += dcid_.len;
    p[at++] = scid_.len;
    std::memcpy(p + at, scid_.bytes.data(), scid_.len);
    at += scid_.len;
    if (space == kInit) {
      at = size_t(PutVarint(p + at, token_.size()) - p);
      if (!token_.empty()) std::memcpy(p + at, token_.data(), token_.size());
      at += token_.size();
    }
    *len_at = at;
    at += 2;  // the length, filled in when the packet is sealed
  }
  for (size_t i = 0; i < pn_len; i++) p[at + i] = uint8_t(pn >> (8 * (pn_len - 1 - i)));
  return at + pn_len;
}

void ConnCore::MaybeUpdateKeys() {
  PnSpace& sp = spaces_[kApp];
  if (!handshake_confirmed_ || !tx_phase_acked_ || rx_phase_ != tx_phase_) return;
  const uint64_t limit = cfg_.key_update_interval ? cfg_.key_update_interval : ConfidentialityLimit(sp.tx.suite) - 1000;
  if (tx_phase_packets_ < limit) return;
  std::vector<uint8_t> secret;
  auto next = NextPhaseAEAD(sp.tx, true, &secret);
  if (!next) return;
  sp.tx.aead = std::move(*next);
  crypto::Replace(sp.tx.secret, std::move(secret));
  tx_phase_ = !tx_phase_;
  tx_phase_packets_ = 0;
  tx_phase_first_pn_ = sp.next_pn;
  tx_phase_acked_ = false;
  stats.key_updates_sent++;
}

size_t ConnCore::BuildDatagram(MonoTime now, uint8_t* out) {
  const size_t limit = address_validated_ ? max_packet_ : std::min(max_packet_, AmplificationRoom());
  // A server says nothing before the client's hello has settled the version (a client moves
  // to another version only with the first packet it gets), and before the client's address
  // is proven at most three times what came from it goes back.
  if (SendBlocked()) return 0;
  out_ = out;
  npieces_ = 0;
  Slot slots[kSpaces];
  int ns = 0;
  size_t at = 0;
  MaybeUpdateKeys();
  pacing_until_ = 0;
  for (int s = 0; s < kSpaces; s++) {
    PnSpace& sp = spaces_[s];
    if (sp.discarded || !(sp.tx.Active() || (s == kApp && AppDataAllowed()))) continue;
    if (limit - at < 64) break;
    if (BuildPacketAt(s, now, at, limit - at, &slots[ns])) {
      at = slots[ns].payload_end + kAEADTagLen;
      ns++;
    }
  }
  if (ns == 0) return 0;
  // Every datagram with an Initial is padded to the full size, inside its last packet (the
  // server's too: RFC 9000 14.1 asks it of ack-eliciting ones, and a padded one is never
  // mistaken for a short Initial).
  const bool initial = slots[0].space == kInit;
  size_t pad = 0;
  if (initial && at < limit) pad = limit - at;
  bool sent_handshake = false;
  for (int i = 0; i < ns; i++) {
    // A packet left unsealed must not go out: its plaintext, and behind it bytes never written.
    if (!Seal(slots[i], i == ns - 1 ? pad : 0, now)) return 0;
    if (slots[i].space == kHs) sent_handshake = true;
  }
  // The client's Initial keys go with its first Handshake packet; the server's once one came.
  if (sent_handshake && !spaces_[kInit].discarded && !server_) DropSpace(kInit);
  for (int i = 0; i < ns; i++) PopDone(slots[i].space);
  if (!address_validated_) unvalidated_sent_ += at + pad;
  return at + pad;
}

bool ConnCore::BuildPacketAt(int space, MonoTime now, size_t at, size_t room, Slot* slot) {
  PnSpace& sp = spaces_[space];
  // 0-RTT packets carry no ACK frames.
  const bool ack_due = sp.ack_pending && !ZeroRTT(space) && (space != kApp || sp.ack_now || now >= sp.ack_deadline);
  // With nothing in flight no acknowledgement can come to open the window: one packet goes.
  const bool can_elicit = sp.probes > 0 || in_flight_ == 0 || cc_->CanSend(in_flight_);
  bool paced = true;
  if (space == kApp && sp.probes == 0 && !cc_->HasPacingBudget(now)) {
    paced = false;
    // The sender reads the clock again, so its budget may have filled since `now`: it then
    // names no time to come, and without a wake-up the send loop would sleep until some other
    // event (none, when nothing is in flight). Look again shortly instead.
    const MonoTime t = cc_->TimeUntilSend(in_flight_);
    pacing_until_ = t > now ? t : now + kPacingRecheck;
  }
  bool has = sp.crypto.HasData() || sp.ping || sp.probes > 0;
  if (space == kApp && AppDataAllowed()) {
    has = has || handshake_done_pending_ || new_token_pending_ || path_challenge_pending_ || own_cids_pending_ || !send_queue_.empty() || !ctrl_queue_.empty() || max_data_pending_ || max_streams_bidi_pending_ ||
          max_streams_uni_pending_ || !retire_pending_.empty() || path_response_.has_value() || !dgram_out_.empty();
  }
  const bool elicit = has && can_elicit && paced;
  if (!ack_due && !elicit) return false;

  const uint64_t pn = sp.next_pn;
  const size_t pn_len = PacketNumberLen(pn, sp.largest_acked);
  uint8_t* p = out_ + at;
  size_t len_at = 0;
  const size_t hdr = Header(space, p, pn, pn_len, &len_at);
  if (room < hdr + kAEADTagLen + 8) return false;
  FrameWriter w(p + hdr, room - hdr - kAEADTagLen);
  SentPacket spk;
  spk.pn = pn;
  spk.time = now;
  spk.key_phase = tx_phase_;
  if (sp.ack_pending && !sp.received.Empty() && !ZeroRTT(space)) {
    MonoDuration delay = 0;
    if (space == kApp) delay = (now - sp.largest_received_time) / 1000 >> kOurAckDelayExponent;
    if (w.Ack(sp.received.Ranges(), uint64_t(std::max<MonoDuration>(0, delay)))) {
      sp.ack_pending = false;
      sp.ack_now = false;
      sp.unacked_eliciting = 0;
    }
  }
  bool eliciting = false;
  if (elicit) WriteFrames(space, w, spk, now, &eliciting);
  if (w.Size() == 0) return false;
  if (pn_len + w.Size() < 4) w.Padding(4 - pn_len - w.Size());
  spk.ack_eliciting = eliciting;
  spk.in_flight = eliciting;
  sp.sent.push_back(spk);
  sp.next_pn++;
  if (eliciting) {
    sp.last_ack_eliciting = now;
    if (!eliciting_since_receive_) {
      eliciting_since_receive_ = true;
      last_activity_ = std::max(last_activity_, now);
    }
    last_sent_eliciting_ = now;
    if (sp.probes > 0) sp.probes--;
  }
  slot->space = space;
  slot->start = at;
  slot->hdr = hdr;
  slot->pn_offset = hdr - pn_len;
  slot->pn_len = pn_len;
  slot->payload_end = at + hdr + w.Size();
  slot->len_at = len_at;
  slot->pn = pn;
  return true;
}

bool ConnCore::Seal(const Slot& s, size_t pad, MonoTime now) {
  PnSpace& sp = spaces_[s.space];
  uint8_t* p = out_ + s.start;
  if (pad) std::memset(out_ + s.payload_end, 0, pad);
  const size_t payload = s.payload_end + pad - s.start - s.hdr;
  if (s.len_at) PutVarintN(p + s.len_at, s.pn_len + payload + kAEADTagLen, 2);
  const size_t total = s.hdr + payload + kAEADTagLen;
  const DirectionKeys& keys = TxKeys(s.space);
  if (ZeroRTT(s.space)) stats.early_packets_sent++;
  // This packet's pieces, at offsets from its payload.
  std::array<PacketAEAD::Piece, kMaxPieces> mine;
  size_t nmine = 0;
  const PieceInRing* ring = nullptr;
  const size_t payload_at = s.start + s.hdr;
  for (size_t i = 0; i < npieces_; i++) {
    const auto& pc = pieces_[i];
    if (pc.at >= payload_at && pc.at < s.payload_end) {
      ring = &piece_rings_[i];
      mine[nmine++] = {pc.at - payload_at, pc.from, pc.n};
    }
  }
  // A packet whose stream data ends it, behind a few bytes of frames, is sealed in one run
  // from the ring: those bytes are put in front of the data there for the seal and the
  // ring's own bytes put back after it. A second run costs some 500 instructions in
  // libcrypto's GCM, a fifth of the time a full packet's seal takes.
  uint8_t kept[kMaxJoinedPrefix];
  uint8_t* joined = nullptr;
  size_t prefix = 0;
  if (nmine == 1 && mine[0].at > 0 && mine[0].at <= kMaxJoinedPrefix && mine[0].at <= ring->room_before &&
      mine[0].at + mine[0].n == payload) {
    prefix = mine[0].at;
    joined = ring->at - prefix;
    std::memcpy(kept, joined, prefix);
    std::memcpy(joined, p + s.hdr, prefix);
    mine[0] = {0, joined, prefix + mine[0].n};
  }
  const bool sealed = keys.aead.Seal(s.pn, std::span<const uint8_t>(p, s.hdr), p + s.hdr, payload,
                                     std::span<const PacketAEAD::Piece>(mine.data(), nmine));
  if (joined) std::memcpy(joined, kept, prefix);
  if (!sealed || !ApplyHeaderProtection(keys.hp, std::span<uint8_t>(p, total), s.pn_offset, s.pn_len)) {
    CloseLocal(NewTransportError(code::kInternalError, false, "packet sealing failed"), code::kInternalError, 0, false, "");
    return false;
  }
  SentPacket& spk = sp.sent.back();
  spk.size = uint32_t(total);
  if (pad) spk.in_flight = true;  // padding counts in flight
  // The sender is told what was in flight before this packet: a sender that starts a new
  // period after quiescence looks for 0 there, and adds the packet's bytes itself.
  const ByteCount prior = in_flight_;
  if (spk.in_flight) in_flight_ += total;
  if (spk.ack_eliciting) sp.eliciting_in_flight++;
  // A packet of ACKs alone is never acknowledged for itself nor declared lost.
  if (!spk.in_flight) spk.done = true;
  cc_->OnPacketSent(now, prior, s.pn, ByteCount(total), spk.ack_eliciting);
  stats.packets_sent++;
  if (s.space == kApp) tx_phase_packets_++;
  return true;
}

void ConnCore::WriteFrames(int space, FrameWriter& w, SentPacket& spk, MonoTime now, bool* eliciting) {
  PnSpace& sp = spaces_[space];
  auto& c = sp.crypto;
  while (!c.lost.Empty() && spk.n < kMaxRecords) {
    auto [lo, hi] = c.lost.Lowest();
    const size_t n = w.Crypto(lo, std::span<const uint8_t>(c.out).subspan(size_t(lo), size_t(hi - lo + 1)));
    if (n == 0) break;
    c.lost.Remove(lo, lo + n - 1);
    AddRecord(spk, {Rec::kCrypto, false, uint64_t(space), lo, n});
    *eliciting = true;
  }
  while (c.sent < c.out.size() && spk.n < kMaxRecords) {
    const size_t n = w.Crypto(c.sent, std::span<const uint8_t>(c.out).subspan(size_t(c.sent)));
    if (n == 0) break;
    AddRecord(spk, {Rec::kCrypto, false, uint64_t(space), c.sent, n});
    c.sent += n;
    *eliciting = true;
  }
  if (space == kApp && AppDataAllowed()) {
    WriteControl(w, spk);
    if (spk.n > 0) *eliciting = true;
    // The answer to a challenge goes ahead of datagrams and stream data: a peer proving our
    // new path waits for nothing else (a busy upload fills every packet to the last byte).
    if (path_response_ && w.PathResponse(*path_response_)) {
      path_response_.reset();
      *eliciting = true;
    }
    // Datagrams in order; one that does not fit what is left waits for the next packet.
    while (!dgram_out_.empty() && w.Datagram(dgram_out_.front())) {
      dgram_pool_.push_back(std::move(dgram_out_.front()));
      dgram_out_.pop_front();
      stats.datagrams_sent++;
      if (ZeroRTT(space)) early_datagrams_++;
      *eliciting = true;
    }
    const uint8_t before = spk.n;
    WriteStreams(w, spk);
    if (spk.n != before) *eliciting = true;
  }
  if ((sp.ping || (sp.probes > 0 && !*eliciting)) && w.Ping()) {
    sp.ping = false;
    *eliciting = true;
  }
  (void)now;
}

void ConnCore::WriteControl(FrameWriter& w, SentPacket& spk) {
  if (handshake_done_pending_ && spk.n < kMaxRecords && w.HandshakeDone()) {
    handshake_done_pending_ = false;
    AddRecord(spk, {Rec::kHandshakeDone});
  }
  if (path_challenge_pending_ && path_challenge_ && spk.n < kMaxRecords && w.PathChallenge(*path_challenge_)) {
    path_challenge_pending_ = false;
    AddRecord(spk, {Rec::kPathChallenge});
  }
  if (own_cids_pending_) {
    own_cids_pending_ = false;
    for (auto& c : own_cids_) {
      if (!c.pending) continue;
      if (spk.n >= kMaxRecords || !w.NewConnectionID(c.seq, 0, c.issued.id, c.issued.reset_token)) {
        own_cids_pending_ = true;
        break;
      }
      c.pending = false;
      AddRecord(spk, {Rec::kNewCID, false, c.seq});
    }
  }
  if (new_token_pending_ && spk.n < kMaxRecords && w.NewToken(new_token_)) {
    new_token_pending_ = false;
    AddRecord(spk, {Rec::kNewToken});
  }
  if (max_data_pending_ && spk.n < kMaxRecords && w.MaxData(conn_max_recv_)) {
    max_data_pending_ = false;
    AddRecord(spk, {Rec::kMaxData});
  }
  if (max_streams_bidi_pending_ && spk.n < kMaxRecords && w.MaxStreams(true, max_in_bidi_)) {
    max_streams_bidi_pending_ = false;
    AddRecord(spk, {Rec::kMaxStreamsBidi});
  }
  if (max_streams_uni_pending_ && spk.n < kMaxRecords && w.MaxStreams(false, max_in_uni_)) {
    max_streams_uni_pending_ = false;
    AddRecord(spk, {Rec::kMaxStreamsUni});
  }
  while (!retire_pending_.empty() && spk.n < kMaxRecords && w.RetireConnectionID(retire_pending_.back())) {
    AddRecord(spk, {Rec::kRetireCID, false, retire_pending_.back()});
    retire_pending_.pop_back();
  }
  size_t kept = 0;
  for (size_t i = 0; i < ctrl_queue_.size(); i++) {
    const uint64_t id = ctrl_queue_[i];
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    StreamState& st = *it->second;
    if (st.reset_pending && spk.n < kMaxRecords && w.ResetStream(id, st.reset_code, st.send_next)) {
      st.reset_pending = false;
      AddRecord(spk, {Rec::kReset, false, id});
    }
    if (st.stop_pending && spk.n < kMaxRecords && w.StopSending(id, st.stop_code)) {
      st.stop_pending = false;
      AddRecord(spk, {Rec::kStopSending, false, id});
    }
    if (st.max_data_pending && spk.n < kMaxRecords && w.MaxStreamData(id, st.max_recv)) {
      st.max_data_pending = false;
      AddRecord(spk, {Rec::kMaxStreamData, false, id});
    }
    if (st.reset_pending || st.stop_pending || st.max_data_pending) {
      ctrl_queue_[kept++] = id;
    } else {
      st.ctrl_queued = false;
    }
  }
  ctrl_queue_.resize(kept);
}

bool ConnCore::WriteStreams(FrameWriter& w, SentPacket& spk) {
  size_t rounds = send_queue_.size();
  bool any = false;
  while (rounds-- > 0 && !send_queue_.empty() && spk.n < kMaxRecords && w.Room() > 24) {
    const uint64_t id = send_queue_.front();
    send_queue_.pop_front();
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    auto st = it->second;
    st->queued = false;
    if (!st->HasSendData()) continue;
    const auto r = WriteOneStream(w, spk, *st);
    if (r == WriteOutcome::kNoRoom) {
      st->queued = true;
      send_queue_.push_front(id);
      break;
    }
    if (r == WriteOutcome::kWrote) {
      any = true;
      QueueStream(*st);
    }
  }
  return any;
}

ConnCore::WriteOutcome ConnCore::WriteOneStream(FrameWriter& w, SentPacket& spk, StreamState& st) {
  const bool fin_due = st.fin_wanted && (!st.fin_sent || st.fin_lost) && !st.fin_acked;
  auto head = [&](uint64_t off) { return 1 + VarintLen(st.id) + (off ? VarintLen(off) : 0) + 2; };
  if (!st.slost.Empty()) {
    auto [lo, hi] = st.slost.Lowest();
    if (w.Room() <= head(lo)) return WriteOutcome::kNoRoom;
    const uint64_t n = std::min<uint64_t>(hi - lo + 1, w.Room() - head(lo));
    const bool fin = fin_due && lo + n == st.write_end;
    const size_t h = w.StreamHeader(st.id, lo, size_t(n), fin, false);
    if (h == 0) return WriteOutcome::kNoRoom;
    StreamBytes(st, lo, w.Data() + w.Size(), size_t(n));
    w.Advance(size_t(n));
    st.slost.Remove(lo, lo + n - 1);
    AddRecord(spk, {Rec::kStream, fin, st.id, lo, n});
    if (fin) {
      st.fin_sent = true;
      st.fin_lost = false;
    }
    return WriteOutcome::kWrote;
  }
  const uint64_t avail = st.write_end - st.send_next;
  const uint64_t stream_room = st.max_send > st.send_next ? st.max_send - st.send_next : 0;
  const uint64_t conn_room = conn_max_send_ > conn_sent_ ? conn_max_send_ - conn_sent_ : 0;
  uint64_t n = std::min({avail, stream_room, conn_room});
  if (n == 0 && !(fin_due && st.send_next == st.write_end)) {
    if (avail > 0 && conn_room == 0) conn_blocked_.push_back(st.id);
    return WriteOutcome::kBlocked;
  }
  const uint64_t off = st.send_next;
  if (w.Room() <= head(off)) return WriteOutcome::kNoRoom;
  n = std::min<uint64_t>(n, w.Room() - head(off));
  const bool fin = fin_due && off + n == st.write_end;
  const size_t h = w.StreamHeader(st.id, off, size_t(n), fin, false);
  if (h == 0) return WriteOutcome::kNoRoom;
  if (n) StreamBytes(st, off, w.Data() + w.Size(), size_t(n));
  w.Advance(size_t(n));
  st.send_next += n;
  conn_sent_ += n;
  AddRecord(spk, {Rec::kStream, fin, st.id, off, n});
  if (fin) {
    st.fin_sent = true;
    st.fin_lost = false;
  }
  return WriteOutcome::kWrote;
}

void ConnCore::ReadLater(ByteRing& ring, uint64_t off, uint8_t* dst, size_t n) {
  const auto r = ring.Locate(off, n);
  if (npieces_ + 2 > kMaxPieces) {
    ring.Read(off, dst, n);
    return;
  }
  const size_t at = size_t(dst - out_);
  piece_rings_[npieces_] = {ring.At(off), ring.Position(off)};
  pieces_[npieces_++] = {at, r.first, r.first_n};
  if (r.second_n) {
    piece_rings_[npieces_] = {ring.At(off + r.first_n), 0};
    pieces_[npieces_++] = {at + r.first_n, r.second, r.second_n};
  }
}

void ConnCore::StreamBytes(StreamState& st, uint64_t off, uint8_t* dst, size_t n) {
  if (st.lent.empty()) {
    ReadLater(st.sring, off, dst, n);
    return;
  }
  // The first piece left with its writer that ends after off.
  auto it = std::upper_bound(st.lent.begin(), st.lent.end(), off,
                             [](uint64_t o, const StreamState::Lent& l) { return o < l.End(); });
  while (n > 0) {
    size_t k;
    if (it == st.lent.end() || it->offset > off) {
      // The ring's, up to the next piece.
      k = it == st.lent.end() ? n : size_t(std::min<uint64_t>(n, it->offset - off));
      ReadLater(st.sring, off, dst, k);
    } else {
      const size_t at = size_t(off - it->offset);
      k = std::min(n, it->b.bytes.size() - at);
      std::memcpy(dst, it->b.bytes.data() + at, k);
      ++it;
    }
    off += k;
    dst += k;
    n -= k;
  }
}

size_t ConnCore::BuildClose(MonoTime now) {
  int top = -1;
  for (int s = kSpaces - 1; s >= 0; s--) {
    if (spaces_[s].discarded || !spaces_[s].tx.Active()) continue;
    if (s == kApp && !handshake_complete_) continue;
    top = s;
    break;
  }
  if (top < 0) return 0;
  const size_t limit = max_packet_;
  if (close_buf_.size() < limit) close_buf_.resize(limit);
  // A server before the handshake is confirmed cannot know which keys the client has: the
  // close goes in every space it still sends in (an Initial and a Handshake packet), in one
  // datagram.
  size_t total = 0;
  for (int space = server_ && !handshake_confirmed_ ? kInit : top; space <= top; space++) {
    if (spaces_[space].discarded || !spaces_[space].tx.Active()) continue;
    const size_t n = SealClose(space, close_buf_.data() + total, limit - total, space == top);
    if (n == 0) return total;
    total += n;
  }
  (void)now;
  return total;
}

size_t ConnCore::SealClose(int space, uint8_t* p, size_t room, bool last) {
  PnSpace& sp = spaces_[space];
  const uint64_t pn = sp.next_pn;
  const size_t pn_len = PacketNumberLen(pn, sp.largest_acked);
  size_t len_at = 0;
  const size_t hdr = Header(space, p, pn, pn_len, &len_at);
  if (hdr + 4 + kAEADTagLen + 64 > room) return 0;
  FrameWriter w(p + hdr, room - hdr - kAEADTagLen);
  // An application's close before 1-RTT would tell an observer too much: APPLICATION_ERROR
  // without the reason.
  if (close_app_ && space != kApp) {
    w.ConnectionClose(false, code::kApplicationError, 0, "");
  } else {
    w.ConnectionClose(close_app_, close_code_, close_frame_type_, close_reason_);
  }
  size_t payload = w.Size();
  // A datagram with an Initial is padded to the full size, by its last packet.
  if (last && spaces_[kInit].tx.Active() && !spaces_[kInit].discarded && (space == kInit || server_)) {
    payload = room - hdr - kAEADTagLen;
  }
  if (pn_len + payload < 4) payload = 4 - pn_len;
  std::memset(p + hdr + w.Size(), 0, payload - w.Size());
  if (space != kApp) PutVarintN(p + len_at, pn_len + payload + kAEADTagLen, 2);
  const size_t total = hdr + payload + kAEADTagLen;
  if (!sp.tx.aead.Seal(pn, std::span<const uint8_t>(p, hdr), p + hdr, payload) ||
      !ApplyHeaderProtection(sp.tx.hp, std::span<uint8_t>(p, total), hdr - pn_len, pn_len)) {
    return 0;
  }
  sp.next_pn++;
  return total;
}

bool ConnCore::WaitForBurst(MonoTime now) const {
  if (!handshake_confirmed_ || closing_ || draining_ || close_pending_) return false;
  if (!WaitsForBurst(*cc_, in_flight_, ByteCount(kGsoSegments * max_packet_))) return false;
  for (int s = 0; s < kSpaces; s++) {
    const PnSpace& sp = spaces_[s];
    if (sp.discarded) continue;
    if (sp.probes > 0 || sp.ping || sp.crypto.HasData()) return false;
    if (sp.ack_pending && (s != kApp || sp.ack_now || now >= sp.ack_deadline)) return false;
  }
  return !handshake_done_pending_ && !new_token_pending_ && !path_challenge_pending_ && !own_cids_pending_ &&
         ctrl_queue_.empty() && !max_data_pending_ && !max_streams_bidi_pending_ && !max_streams_uni_pending_ &&
         retire_pending_.empty() && !path_response_.has_value() && dgram_out_.empty();
}

awaitable<bool> ConnCore::SendBatchUDP(UDPConn& udp, int* sent) {
  *sent = 0;
  // Datagrams of the full packet size back to back; a shorter one can only be the last.
  const size_t seg = max_packet_;
  const size_t most = UDPGsoSegments();
  size_t at = 0, count = 0;
  bool exhausted = false;
  while (count < most && !finished_ && !closing_) {
    const size_t n = BuildDatagram(MonoNow(), sbuf_.data() + at);
    if (n == 0) {
      exhausted = true;
      break;
    }
    at += n;
    count++;
    if (n != seg) break;
  }
  if (count == 0) co_return false;
  *sent = int(count);
  if (count > 1) {
    const int fd = udp.NativeHandle();
    socklen_t tolen = 0;
    const sockaddr* to = PeerSockaddr(fd, &tolen);
    // On a listener's wildcard socket, from the address the client's datagrams came to.
    std::optional<LocalAddress> src;
    if (const auto* shared = dynamic_cast<SharedUDPSender*>(pc_.get()); shared) src = shared->Source();
    const ssize_t r = SendSegments(fd, to, tolen, std::span<const uint8_t>(sbuf_.data(), at), seg, src);
    if (r >= 0) {
      stats.gso_sends++;
      co_return !exhausted;
    }
    // The kernel refuses segmentation offload for this socket or path (no checksum offload,
    // a device without it): from now on one datagram per send. A full socket buffer or any
    // other trouble goes the plain way too, which waits for room and reports errors.
    if (r < 0 && SegmentsRefused(errno)) {
      gso_ok_ = false;
      stats.gso_refused = true;
    }
  }
  for (size_t off = 0; off < at && !finished_;) {
    const size_t n = std::min(seg, at - off);
    auto w = co_await pc_->WriteTo(std::span<const uint8_t>(sbuf_.data() + off, n), remote_);
    if (!w && !finished_ && !IsTimeout(w.error())) {
      Finish(Wrap(w.error(), "quic: write"));
      co_return false;
    }
    off += n;
  }
  co_return !exhausted;
}

awaitable<bool> ConnCore::SendBatchCarrier(BatchPacketConn& carrier, size_t headroom, int* sent) {
  *sent = 0;
  // Each datagram behind its room, at a stride of the room and the full packet size; as on a
  // socket, a shorter one can only be the last.
  const size_t seg = max_packet_;
  const size_t stride = headroom + seg;
  size_t count = 0, last = 0;
  bool exhausted = false;
  while (count < kGsoSegments && !finished_ && !closing_) {
    const size_t n = BuildDatagram(MonoNow(), sbuf_.data() + count * stride + headroom);
    if (n == 0) {
      exhausted = true;
      break;
    }
    count++;
    last = n;
    if (n != seg) break;
  }
  if (count == 0) co_return false;
  *sent = int(count);
  auto w = co_await carrier.WriteBatch(std::span<uint8_t>(sbuf_.data(), (count - 1) * stride + headroom + last), seg,
                                       count, last, remote_);
  if (!w && !finished_ && !IsTimeout(w.error())) {
    Finish(Wrap(w.error(), "quic: write"));
    co_return false;
  }
  co_return !exhausted;
}

// ---- ending ----------------------------------------------------------------------------------

void ConnCore::CloseLocal(Error err, uint64_t c, uint64_t frame_type, bool application, std::string reason) {
  if (closing_ || draining_ || finished_) return;
  closing_ = true;
  close_err_ = err;
  close_app_ = application;
  close_code_ = c;
  close_frame_type_ = frame_type;
  close_reason_ = std::move(reason);
  LetGoOfLentBytes();
  closed_event_.Fire();
  crypto_event_.Notify();
  handshake_event_.Notify();
  // One packet with the close, kept: the closing period sends the same bytes again to what
  // still comes from the peer. Without keys to say it with there is nothing to wait for.
  close_len_ = BuildClose(MonoNow());
  if (close_len_ == 0) {
    Finish(close_err_);
    return;
  }
  drain_until_ = MonoNow() + 3 * rtt_.PTO(true);
  SendClose();
  Wake();
}

const sockaddr* ConnCore::PeerSockaddr(int fd, socklen_t* len) {
  if (peer_sl_ == 0) {
    AddrPort to = remote_.AddrPortValue();
    int domain = 0;
    socklen_t dl = sizeof domain;
    // A dual-stack socket sends to IPv4 peers by their mapped address.
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &dl) == 0 && domain == AF_INET6 && to.Addr().Is4()) {
      to = AddrPort(IP::From16(to.Addr().As16()), to.Port());
    }
    peer_sl_ = to.ToSockaddr(&peer_ss_);
  }
  *len = peer_sl_;
  return reinterpret_cast<const sockaddr*>(&peer_ss_);
}

void ConnCore::SendClose() {
  // On a plain UDP socket the close goes out now, so that whoever closes the socket right
  // after (a quicNetConn's Close) does not cut it off; other PacketConns get it from the
  // send loop.
  if (auto* udp = dynamic_cast<UDPConn*>(pc_.get())) {
    socklen_t len = 0;
    const sockaddr* to = PeerSockaddr(udp->NativeHandle(), &len);
    (void)::sendto(udp->NativeHandle(), close_buf_.data(), close_len_, MSG_DONTWAIT, to, len);
    stats.closes_sent++;
    return;
  }
  close_pending_ = true;
  Wake();
}

void ConnCore::Abandon() {
  if (finished_) return;
  if (!close_pending_) {
    Finish(close_err_ ? close_err_ : NewError("quic: dial failed"));
    return;
  }
  // The close has yet to go through a PacketConn of another kind: the send loop writes it
  // and ends; a write deadline bounds a PacketConn that would hold it.
  abandon_ = true;
  (void)pc_->SetWriteDeadline(SteadyClock::now() + std::chrono::seconds(2));
  Wake();
}

void ConnCore::LetGoOfLentBytes() {
  for (auto& [id, st] : streams_) st->lent.clear();
}

void ConnCore::EnterDraining(Error err) {
  if (finished_) return;
  if (closing_) {
    Finish(close_err_);
    return;
  }
  draining_ = true;
  close_err_ = err;
  LetGoOfLentBytes();
  drain_until_ = MonoNow() + 3 * rtt_.PTO(true);
  closed_event_.Fire();
  crypto_event_.Notify();
  handshake_event_.Notify();
  Wake();
}

void ConnCore::Finish(Error err) {
  if (finished_) return;
  finished_ = true;
  if (!close_err_) close_err_ = err;
  closed_event_.Fire();
  done_event_.Fire();
  crypto_event_.Notify();
  handshake_event_.Notify();
  timer_->cancel();
  timer_set_ = false;
  wake_event_.Notify();
  LetGoOfLentBytes();
  for (auto& [id, st] : streams_) {
    st->readable.Notify();
    st->writable.Notify();
  }
  for (int s = 0; s < kSpaces; s++) {
    spaces_[s].rx.Drop();
    spaces_[s].tx.Drop();
  }
  rx_next_ = PacketAEAD();
  rx_prev_ = PacketAEAD();
  crypto::Cleanse(rx_next_secret_);
  if (hs_) hs_->WipeSecrets();
  if (shs_) shs_->WipeSecrets();
  // Ends the receive loop's wait.
  if (owns_) {
    (void)pc_->Close();
  } else {
    (void)pc_->SetReadDeadline(SteadyTime::clock::now() - std::chrono::seconds(1));
  }
}

Result<void> ConnCore::CloseApp(uint64_t c, std::string reason) {
  if (finished_ || closing_ || draining_) return Ok();
  CloseLocal(NewApplicationError(c, false, reason), c, 0, true, reason);
  return Ok();
}

Result<void> ConnCore::CloseTransport(uint64_t c, std::string reason) {
  if (finished_ || closing_ || draining_) return Ok();
  CloseLocal(NewTransportError(c, false, reason), c, 0, false, reason);
  return Ok();
}

awaitable<void> ConnCore::Done() {
  auto self = shared_from_this();
  while (!finished_) co_await WaitAny(&done_event_);
}

awaitable<Result<void>> ConnCore::HandshakeComplete(Context ctx) {
  auto self = shared_from_this();
  auto reg = NotifyWhenDone(ctx, &ConnCore::handshake_event_);
  for (;;) {
    if (handshake_complete_) co_return Ok();
    if (finished_ || closing_ || draining_) co_return close_err_ ? close_err_ : ErrNetClosing;
    if (ctx.Err()) co_return ctx.Err();
    co_await WaitAny(&handshake_done_event_, &closed_event_, &handshake_event_);
  }
}

void ConnCore::OnEarlyDataRejected() {
  stats.early_data_rejected = true;
  // Nothing of 0-RTT reached the server: its packets leave the flight without counting as
  // lost (they were never sent on this path as far as the server knows).
  PnSpace& sp = spaces_[kApp];
  for (auto& p : sp.sent) {
    if (!p.done && p.in_flight) in_flight_ -= p.size;
    p.done = true;
  }
  PopDone(kApp);
  sp.eliciting_in_flight = 0;
  sp.loss_time = 0;
  for (auto& [id, st] : streams_) {
    st->early_rejected = true;
    st->readable.Notify();
    st->writable.Notify();
  }
  streams_.clear();
  send_queue_.clear();
  ctrl_queue_.clear();
  conn_blocked_.clear();
  next_bidi_ = next_uni_ = 0;
  conn_sent_ = 0;
  conn_max_send_ = 0;
  peer_max_bidi_ = peer_max_uni_ = 0;
  stats.early_datagrams_lost = early_datagrams_ + dgram_out_.size();
  while (!dgram_out_.empty()) {
    dgram_pool_.push_back(std::move(dgram_out_.front()));
    dgram_out_.pop_front();
  }
}

std::vector<uint8_t> ConnCore::DatagramBuffer(std::span<const uint8_t> d) {
  std::vector<uint8_t> b;
  if (!dgram_pool_.empty()) {
    b = std::move(dgram_pool_.back());
    dgram_pool_.pop_back();
  }
  b.assign(d.begin(), d.end());
  return b;
}

size_t ConnCore::MaxDatagramPayload() const {
  // A short header with the longest packet number, the tag, and the frame's type and length.
  size_t overhead = 1 + dcid_.len + 4 + kAEADTagLen + 1 + 2;
  // A 0-RTT packet's long header: version, both IDs and the length.
  if (ZeroRTT(kApp)) overhead += 4 + 1 + 1 + scid_.len + 2;
  size_t room = max_packet_ > overhead ? max_packet_ - overhead : 0;
  const uint64_t peer = peer_params_.max_datagram_frame_size;
  if (peer < 3) return 0;
  return size_t(std::min<uint64_t>(room, peer - 3));
}

Result<void> ConnCore::SendDatagram(std::span<const uint8_t> payload) {
  if (finished_ || closing_ || draining_) return close_err_ ? close_err_ : ErrNetClosing;
  if (!AppDataAllowed()) return NewError("quic: handshake not complete");
  if (cfg_.max_datagram_frame_size == 0 || peer_params_.max_datagram_frame_size == 0) return ErrDatagramsDisabled;
  const size_t max = MaxDatagramPayload();
  if (payload.size() > max) {
    return WithDetail(Sprintf("quic: datagram too large (%d bytes, at most %d fit)", payload.size(), max),
                      DatagramTooLargeError{max});
  }
  if (dgram_out_.size() >= kDatagramQueue) {
    dgram_pool_.push_back(std::move(dgram_out_.front()));
    dgram_out_.pop_front();
    stats.datagrams_send_dropped++;
  }
  dgram_out_.push_back(DatagramBuffer(payload));
  Wake();
  return Ok();
}

awaitable<Result<std::vector<uint8_t>>> ConnCore::ReceiveDatagram(Context ctx) {
  auto self = shared_from_this();
  auto reg = NotifyWhenDone(ctx, &ConnCore::dgram_event_);
  for (;;) {
    if (!dgram_in_.empty()) {
      auto d = std::move(dgram_in_.front());
      dgram_in_.pop_front();
      co_return d;
    }
    if (finished_ || closing_ || draining_) co_return close_err_ ? close_err_ : ErrNetClosing;
    if (ctx.Err()) co_return ctx.Err();
    co_await WaitAny(&dgram_event_, &closed_event_);
  }
}

void ConnCore::ReplaceCC(std::unique_ptr<CongestionControl> cc) {
  if (!cc) return;
  cc_ = std::move(cc);
  cc_ex_ = dynamic_cast<CongestionControlEx*>(cc_.get());
  cc_->SetRTTStatsProvider(&rtt_);
  // A sender made for the initial size learns what the path has taken since.
  if (max_packet_ > cfg_.initial_packet_size) cc_->SetMaxDatagramSize(ByteCount(max_packet_));
}

// ---- path MTU discovery ----------------------------------------------------------------------

bool ConnCore::ProbeDue() const {
  if (!pmtu_.on || pmtu_.done || pmtu_.probing || !handshake_confirmed_ || spaces_[kApp].discarded) return false;
  return in_flight_ == 0 || cc_->CanSend(in_flight_);
}

size_t ConnCore::BuildProbe(MonoTime now) {
  const size_t size = pmtu_.tried_high ? (pmtu_.low + pmtu_.high + 1) / 2 : pmtu_.high;
  if (probe_buf_.size() < size) probe_buf_.resize(kMaxProbedPacket);
  PnSpace& sp = spaces_[kApp];
  const uint64_t pn = sp.next_pn;
  const size_t pn_len = PacketNumberLen(pn, sp.largest_acked);
  size_t len_at = 0;
  out_ = probe_buf_.data();
  npieces_ = 0;
  const size_t hdr = Header(kApp, out_, pn, pn_len, &len_at);
  FrameWriter w(out_ + hdr, size - hdr - kAEADTagLen);
  if (!w.Ping()) return 0;
  SentPacket spk;
  spk.pn = pn;
  spk.time = now;
  spk.key_phase = tx_phase_;
  spk.ack_eliciting = true;
  spk.in_flight = true;
  spk.mtu_probe = true;
  sp.sent.push_back(spk);
  sp.next_pn++;
  sp.last_ack_eliciting = now;
  last_sent_eliciting_ = now;
  Slot slot;
  slot.space = kApp;
  slot.hdr = hdr;
  slot.pn_offset = hdr - pn_len;
  slot.pn_len = pn_len;
  slot.payload_end = hdr + w.Size();
  slot.pn = pn;
  // PADDING up to the probe's size.
  if (!Seal(slot, size - slot.payload_end - kAEADTagLen, now) || finished_ || closing_) return 0;
  pmtu_.probing = size;
  pmtu_.probe_pn = pn;
  return size;
}

void ConnCore::ProbeAcked(size_t size) {
  pmtu_.probing = 0;
  pmtu_.losses = 0;
  if (size > pmtu_.low) {
    pmtu_.low = size;
    max_packet_ = size;
    cc_->SetMaxDatagramSize(ByteCount(size));
    stats.mtu_raises++;
  }
  if (!pmtu_.tried_high) pmtu_.tried_high = true;
  if (pmtu_.low >= pmtu_.high) pmtu_.done = true;
  Wake();
}

void ConnCore::ProbeLost(size_t size) {
  pmtu_.probing = 0;
  stats.mtu_probes_lost++;
  if (++pmtu_.losses < kMaxProbes) return;
  // This size does not pass: look between what does and what did not.
  pmtu_.losses = 0;
  pmtu_.tried_high = true;
  pmtu_.high = std::min(pmtu_.high, size - 1);
  if (pmtu_.high <= pmtu_.low) pmtu_.done = true;
  Wake();
}

// ---- Stream ----------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<ConnCore> core, std::shared_ptr<StreamState> st)
    : core_(std::move(core)), st_(std::move(st)) {}

Stream::~Stream() {
  if (core_ && st_) core_->StreamReleased(*st_);
}

uint64_t Stream::StreamID() const { return st_->id; }
awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> b) { return core_->StreamRead(st_, b); }
awaitable<Result<size_t>> Stream::Write(std::span<const uint8_t> b) { return core_->StreamWrite(st_, b); }
awaitable<Result<size_t>> Stream::WriteShared(SharedBytes b) { return core_->StreamWrite(st_, b.bytes, std::move(b.keep)); }

Result<void> Stream::Close() {
  core_->StreamCloseWrite(*st_);
  if (st_->can_recv && !st_->RecvDone() && !st_->final_size) core_->StreamCancelRead(*st_, 0);
  return Ok();
}

Result<void> Stream::CloseWrite() {
  if (!st_->can_send) return ErrUnsupported;
  core_->StreamCloseWrite(*st_);
  return Ok();
}

void Stream::CancelRead(uint64_t code) { core_->StreamCancelRead(*st_, code); }
void Stream::Reset(uint64_t code) { core_->StreamReset(*st_, code); }
NetAddr Stream::LocalAddr() const { return core_->LocalAddr(); }
NetAddr Stream::RemoteAddr() const { return core_->RemoteAddr(); }

Result<void> Stream::SetReadDeadline(SteadyTime t) {
  st_->rd.Set(t);
  return Ok();
}

Result<void> Stream::SetWriteDeadline(SteadyTime t) {
  st_->wd.Set(t);
  return Ok();
}

// ---- Connection ------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}
Connection::~Connection() { (void)core_->CloseApp(0, ""); }
Result<StreamPtr> Connection::OpenStream() { return core_->Open(true); }
Result<StreamPtr> Connection::OpenUniStream() { return core_->Open(false); }
awaitable<Result<StreamPtr>> Connection::OpenStreamSync(Context ctx) { return core_->OpenSync(std::move(ctx), true); }
awaitable<Result<StreamPtr>> Connection::OpenUniStreamSync(Context ctx) { return core_->OpenSync(std::move(ctx), false); }
awaitable<Result<StreamPtr>> Connection::AcceptStream(Context ctx) { return core_->Accept(std::move(ctx), true); }
awaitable<Result<StreamPtr>> Connection::AcceptUniStream(Context ctx) { return core_->Accept(std::move(ctx), false); }
Result<void> Connection::CloseWithError(uint64_t code, std::string reason) { return core_->CloseApp(code, std::move(reason)); }
Result<void> Connection::CloseWithTransportError(uint64_t code, std::string reason) {
  return core_->CloseTransport(code, std::move(reason));
}
Error Connection::CloseReason() const { return core_->CloseReason(); }
awaitable<void> Connection::Done() { return core_->Done(); }
awaitable<Result<void>> Connection::HandshakeComplete(Context ctx) { return core_->HandshakeComplete(std::move(ctx)); }
const tls::utls::ConnectionState& Connection::TLSState() const { return core_->TLSState(); }
const std::string& Connection::HelloUser() const { return core_->HelloUser(); }
NetAddr Connection::LocalAddr() const { return core_->LocalAddr(); }
NetAddr Connection::RemoteAddr() const { return core_->RemoteAddr(); }
size_t Connection::InitialPacketSize() const { return core_->InitialPacketSize(); }
RTTStats& Connection::RTT() { return core_->RTT(); }
void Connection::ReplaceCongestionController(std::unique_ptr<CongestionControl> cc) { core_->ReplaceCC(std::move(cc)); }
Connection::Stats Connection::GetStats() const {
  Connection::Stats s = core_->stats;
  s.version = core_->Version();
  s.version_negotiated = core_->VersionNegotiated();
  s.packet_size = core_->PacketSize();
  s.handshake_complete = core_->HandshakeCompleted();
  s.mtu_search_done = core_->MtuSearchDone();
  return s;
}
Result<void> Connection::SendDatagram(std::span<const uint8_t> payload) { return core_->SendDatagram(payload); }
awaitable<Result<std::vector<uint8_t>>> Connection::ReceiveDatagram(Context ctx) {
  return core_->ReceiveDatagram(std::move(ctx));
}

awaitable<Result<ConnectionPtr>> AcceptConnection(Context ctx, PacketConnPtr pc, NetAddr remote,
                                                  std::shared_ptr<const tls::utls::ServerConfig> tls, Config cfg,
                                                  ServerSide side) {
  auto core = std::make_shared<ConnCore>(std::move(pc), std::move(remote), nullptr, std::move(cfg), true);
  core->InitServer(side, std::move(tls));
  auto r = co_await core->StartServer(ctx);
  if (!r) {
    core->Abandon();
    co_await core->Done();
    co_return r.error();
  }
  co_return std::make_shared<Connection>(core);
}

awaitable<Result<ConnectionPtr>> Dial(Context ctx, PacketConnPtr pc, NetAddr remote,
                                      std::shared_ptr<const tls::utls::Config> tls, Config cfg,
                                      std::optional<tls::utls::HelloSpec> spec, bool owns_conn) {
  if (!std::any_of(cfg.versions.begin(), cfg.versions.end(), VersionSupported) && !cfg.versions.empty()) {
    co_return NewError("quic: no supported version configured");
  }
  auto core = std::make_shared<ConnCore>(pc, remote, std::move(tls), std::move(cfg), owns_conn);
  auto r = co_await core->Start(ctx, std::move(spec));
  if (!r) {
    (void)core->CloseApp(0, "");
    core->Abandon();
    co_await core->Done();
    co_return r.error();
  }
  co_return std::make_shared<Connection>(core);
}

}  // namespace engine::component::quic
