#pragma once
// One end of an mKCP conversation as a stream connection: numbered data segments with
// selective acknowledgements, retransmission on a smoothed RTT, pings, and a two-way close.
// The owner (dialler or listener) parses incoming datagrams and hands their segments to Input;
// the connection's flush task sends acknowledgements, data and pings every TTI and drives the
// timed steps of the close. Loop-only.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/transport/mkcp/wire.h"

namespace engine::transport::mkcp {

enum class State { kEstablished, kLocalClosing, kRemoteClosing, kTerminating, kRemoteTerminating, kTerminated };
const char* StateName(State s);

struct ConnOptions {
  // The wall clock of the connection's millisecond counter; the steady clock when empty.
  std::function<SteadyTime()> clock;
  // No flush task: the caller runs Flush (tests with a clock of their own).
  bool manualFlush = false;
};

class Conn final : public engine::Conn, public std::enable_shared_from_this<Conn> {
 public:
  // A connection in Established; its flush task starts unless opts say otherwise. closer (may
  // be null) is closed once when the connection ends.
  static std::shared_ptr<Conn> New(NetAddr local, NetAddr remote, uint16_t conv, CarrierPtr closer,
                                   PacketWriter writer, const Config& cfg, ConnOptions opts = {});
  ~Conn() override;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Result<void> Close() override;
  NetAddr LocalAddr() const override { return local_; }
  NetAddr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(SteadyTime t) override;
  Result<void> SetReadDeadline(SteadyTime t) override;
  Result<void> SetWriteDeadline(SteadyTime t) override;

  // The segments of one datagram.
  void Input(std::span<const Segment> segs);
  // One flush: acknowledgements, due data or the update ping, the keep-alive ping, or while
  // terminating one terminate segment; then the writes.
  awaitable<void> Flush();
  // Ends the connection at once (no close handshake).
  void Terminate();

  State state() const { return state_; }
  uint16_t Conv() const { return conv_; }
  bool Done() const { return done_; }
  // Introspection for tests.
  uint32_t Now() const;
  size_t Mss() const { return mss_; }
  uint32_t Rto() const { return rto_; }
  uint32_t Srtt() const { return srtt_; }
  uint32_t RttVariation() const { return rttVariation_; }
  uint32_t ControlWindow() const { return controlWindow_; }
  uint32_t RemoteRecvWin() const { return remoteRecvWin_; }
  size_t SendWindowLen() const { return sendWindow_.size(); }
  std::vector<size_t> SendWindowPayloadSizes() const;
  size_t Buffered() const { return rb_.size() - roff_; }
  uint32_t RecvNext() const { return recvNext_; }
  size_t AckListLen() const { return ackList_.size(); }
  void SetRTTForTest(uint32_t srtt, uint32_t variation) {
    srtt_ = srtt;
    rttVariation_ = variation;
  }
  void UpdateRTT(uint32_t sample);

 private:
  struct DataSeg {
    uint32_t number = 0;
    uint32_t timeout = 0;
    uint32_t transmit = 0;
    std::vector<uint8_t> payload;
  };
  struct AckItem {
    uint32_t number;
    uint32_t timestamp;
    uint32_t nextFlush;
  };

  Conn(NetAddr local, NetAddr remote, uint16_t conv, CarrierPtr closer, PacketWriter writer, const Config& cfg,
       ConnOptions opts);
  static awaitable<void> FlushLoop(std::shared_ptr<Conn> self);

  void RequestFlush();
  void WakeReaders() { readers_.NotifyAll(); }
  void WakeWriters() { writers_.NotifyAll(); }
  void SetState(State s);
  void HandleOption(uint8_t option);
  void ProcessReceivingNext(uint32_t next);
  bool ProcessAck(uint32_t number);
  bool InSendWindow(uint32_t number) const;
  void UpdateFirstUnacked();
  void DropAcksBelow(uint32_t sendingNext);
  void OnPacketLoss(uint32_t rate);
  uint8_t OptionByte() const { return state_ == State::kLocalClosing ? kOptionClose : 0; }
  Segment CmdSegment(uint8_t cmd) const;

  // Datagrams built by one flush, written after it.
  std::vector<uint8_t>& NextOut();
  void Emit(const Segment& s) { writer_.Build(s, NextOut()); }
  void FlushAcks(uint32_t now);
  void FlushSend(uint32_t now);
  awaitable<void> WriteOut();
  std::vector<uint8_t> TakeBuffer();
  void Recycle(std::vector<uint8_t> b);

  Config cfg_;
  PacketWriter writer_;
  CarrierPtr closer_;
  NetAddr local_, remote_;
  uint16_t conv_;
  std::function<SteadyTime()> clock_;
  SteadyTime created_;
  uint64_t S_, R_, Q_;
  size_t mss_;
  uint32_t rto_ = 100;
  uint32_t rttVariation_ = 0;
  uint32_t srtt_ = 0;
  uint32_t minRtt_;
  uint32_t rtoUpdated_ = 0;
  SteadyTime readDeadline_{}, writeDeadline_{};
  State state_ = State::kEstablished;
  uint32_t stateBegin_ = 0;
  uint32_t lastIncoming_ = 0;
  uint32_t lastPing_ = 0;
  // Delivered bytes not yet read: rb_[roff_..].
  std::vector<uint8_t> rb_;
  size_t roff_ = 0;
  std::unordered_map<uint32_t, std::vector<uint8_t>> recvCache_;
  uint32_t recvNext_ = 0;
  std::vector<AckItem> ackList_;
  // Bookkeeping that spares the walks of a long list without changing their outcome: the
  // items that were flushed at least once form a prefix of flushed_ items (new ones, with
  // nextFlush 0, are appended behind them); no flushed item is due before dueFloor_ (a lower
  // bound); no item's number is below numberFloor_ (a lower bound).
  size_t flushed_ = 0;
  uint32_t dueFloor_ = 0;
  uint32_t numberFloor_ = 0;
  bool ackDirty_ = false;
  std::deque<DataSeg> sendWindow_;
  uint32_t sendNext_ = 0;
  uint32_t firstUnacked_ = 0;
  uint32_t remoteRecvWin_ = 32;
  uint32_t totalInFlightSize_ = 0;
  uint32_t controlWindow_;
  bool firstUnackedWasUpdated_ = false;
  WaitQueue readers_, writers_, flushq_;
  bool flushRequested_ = false;
  bool flushing_ = false;
  bool done_ = false;
  bool manual_;
  std::vector<std::vector<uint8_t>> out_;
  size_t outCount_ = 0;
  std::vector<std::vector<uint8_t>> spare_;
  std::vector<uint32_t> candidates_;
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace engine::transport::mkcp
