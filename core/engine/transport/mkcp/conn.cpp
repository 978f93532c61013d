/*
 * Implements one mKCP connection: a reliable byte stream over datagrams that may be lost or
 * reordered. Write cuts data into numbered segments in sendWindow_, and Flush sends those that are
 * new or timed out, along with acknowledgements and pings. Input takes the peer's segments, puts
 * data in order into the buffer Read serves, removes acknowledged segments and drives the closing
 * states. Most changes only ask for a flush; FlushLoop performs it, on request or at every TTI
 * tick. After termination the loop ends and the carrier is closed.
 */
#include "core/engine/transport/mkcp/conn.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/engine/transport/mux/stream_base.h"

namespace engine::transport::mkcp {

namespace {

// Half of the 32-bit number space. An unsigned difference below it means "at or after", a larger
// one "before": 5 - 3 is 2, while 3 - 5 wraps to 4294967294.
constexpr uint32_t kHalf = 0x7FFFFFFF;
// The write attempts of one datagram and the pause after each failed one.
constexpr int kWriteAttempts = 5;
constexpr auto kWriteRetryPause = std::chrono::milliseconds(100);

// a comes before b in wrap-around order.
bool Before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

}  // namespace

const char* StateName(State s) {
  switch (s) {
    case State::kEstablished: return "established";
    case State::kLocalClosing: return "local closing";
    case State::kRemoteClosing: return "remote closing";
    case State::kTerminating: return "terminating";
    case State::kRemoteTerminating: return "remote terminating";
    case State::kTerminated: return "terminated";
  }
  return "?";
}

Conn::Conn(NetAddr local, NetAddr remote, uint16_t conv, CarrierPtr closer, PacketWriter writer, const Config& cfg,
           ConnOptions opts)
    : cfg_(cfg.Filled()),
      writer_(std::move(writer)),
      closer_(std::move(closer)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      conv_(conv),
      clock_(opts.clock ? std::move(opts.clock) : [] { return SteadyClock::now(); }),
      created_(clock_()),
      S_(cfg_.SendingInFlight()),
      R_(cfg_.ReceivingInFlight()),
      Q_(cfg_.SendQueueLimit()),
      minRtt_(cfg_.TTI),
      controlWindow_(uint32_t(S_)),
      manual_(opts.manualFlush) {
  // Computed in signed 64 bits, so that an MTU smaller than the headers gives a negative value,
  // which the floor of 576 replaces, instead of wrapping to a huge size.
  const int64_t m = int64_t(cfg_.MTU) - int64_t(writer_.Overhead()) - int64_t(kDataHeaderSize);
  mss_ = size_t(std::max<int64_t>(m, 576));
}

std::shared_ptr<Conn> Conn::New(NetAddr local, NetAddr remote, uint16_t conv, CarrierPtr closer, PacketWriter writer,
                                const Config& cfg, ConnOptions opts) {
  std::shared_ptr<Conn> c(
      new Conn(std::move(local), std::move(remote), conv, std::move(closer), std::move(writer), cfg, std::move(opts)));
  // The loop holds a shared pointer to the connection, so it can start only after construction.
  // With manual flushing no loop runs and the owner has to call Flush.
  if (!c->manual_) Spawn(FlushLoop(c));
  return c;
}

Conn::~Conn() = default;

// Milliseconds since creation. The value wraps after about 49.7 days, so elapsed times are taken
// as unsigned differences.
uint32_t Conn::Now() const {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - created_).count());
}

std::vector<size_t> Conn::SendWindowPayloadSizes() const {
  std::vector<size_t> out;
  for (const auto& s : sendWindow_) out.push_back(s.payload.size());
  return out;
}

std::vector<uint8_t> Conn::TakeBuffer() {
  if (spare_.empty()) return {};
  auto b = std::move(spare_.back());
  spare_.pop_back();
  b.clear();
  return b;
}

// Keeps up to 64 buffers for TakeBuffer to reuse; further ones are simply freed.
void Conn::Recycle(std::vector<uint8_t> b) {
  if (spare_.size() < 64) spare_.push_back(std::move(b));
}

// The flag remembers the request when FlushLoop is busy and not waiting on flushq_.
void Conn::RequestFlush() {
  flushRequested_ = true;
  flushq_.NotifyAll();
}

// Serves buffered bytes in every state, so data that arrived before a close is still read. End of
// stream comes only with an empty buffer in the states tested below; while the peer is closing,
// the reader keeps waiting.
awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    if (roff_ < rb_.size()) {
      const size_t n = std::min(b.size(), rb_.size() - roff_);
      std::memcpy(b.data(), rb_.data() + roff_, n);
      roff_ += n;
      if (roff_ == rb_.size()) {
        rb_.clear();
        roff_ = 0;
      } else if (roff_ > (1u << 20) && roff_ > rb_.size() / 2) {
        // Consumed bytes are cut off only beyond 1 MiB and when they are more than half the
        // buffer, so the cost of moving the rest stays small per byte read.
        rb_.erase(rb_.begin(), rb_.begin() + long(roff_));
        roff_ = 0;
      }
      RequestFlush();
      co_return n;
    }
    if (state_ == State::kLocalClosing || state_ == State::kTerminating || state_ == State::kTerminated)
      co_return ErrEOF;
    auto w = co_await mux::detail::WaitUntil(readers_, readDeadline_);
    if (!w) co_return w.error();
  }
}

// Splits b into segments of at most mss_ bytes: with an mss_ of 1300, 3000 bytes become 1300, 1300
// and 400. It returns once everything is queued, not when it is acknowledged. If a close or the
// deadline interrupts it, the call returns just the error, though earlier pieces were already
// queued.
awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (b.empty()) co_return size_t(0);
  size_t queued = 0;
  while (queued < b.size()) {
    const size_t n = std::min(mss_, b.size() - queued);
    for (;;) {
      if (state_ != State::kEstablished) co_return ErrClosedPipe;
      // The queue may reach Q + 1 segments.
      if (Q_ >= sendWindow_.size()) break;
      auto w = co_await mux::detail::WaitUntil(writers_, writeDeadline_);
      if (!w) co_return w.error();
    }
    DataSeg s;
    s.number = sendNext_++;
    s.payload = TakeBuffer();
    s.payload.assign(b.begin() + long(queued), b.begin() + long(queued + n));
    sendWindow_.push_back(std::move(s));
    queued += n;
    WakeWriters();
    RequestFlush();
  }
  co_return b.size();
}

// After a local close the send window stays, so queued data still goes out before Flush moves on
// to terminating. If the peer closed first, the connection goes straight to terminating. Closing
// twice gives ErrNetClosing.
Result<void> Conn::Close() {
  switch (state_) {
    case State::kEstablished: SetState(State::kLocalClosing); break;
    case State::kRemoteClosing: SetState(State::kTerminating); break;
    case State::kRemoteTerminating: SetState(State::kTerminated); break;
    default: return ErrNetClosing;
  }
  RequestFlush();
  if (state_ == State::kTerminated) Terminate();
  return Ok();
}

// The only place that sets done_, which ends FlushLoop and makes sure the carrier is closed once.
// SetState(kTerminated) alone does neither.
void Conn::Terminate() {
  if (done_) return;
  SetState(State::kTerminated);
  WakeReaders();
  WakeWriters();
  done_ = true;
  flushq_.NotifyAll();
  if (closer_) closer_->Close();
}

Result<void> Conn::SetReadDeadline(SteadyTime t) {
  if (state_ != State::kEstablished) return ErrNetClosing;
  readDeadline_ = t;
  // Wakes a waiting Read so that its loop waits again with the new deadline.
  WakeReaders();
  return Ok();
}

Result<void> Conn::SetWriteDeadline(SteadyTime t) {
  if (state_ != State::kEstablished) return ErrNetClosing;
  writeDeadline_ = t;
  WakeWriters();
  return Ok();
}

Result<void> Conn::SetDeadline(SteadyTime t) {
  (void)SetReadDeadline(t);
  return SetWriteDeadline(t);
}

// Entering a state restarts stateBegin_, from which Flush measures its timeouts; setting the
// current state again leaves that clock running. All states but established and local closing drop
// the unsent and unacknowledged data.
void Conn::SetState(State s) {
  if (s == state_) return;
  state_ = s;
  stateBegin_ = Now();
  switch (s) {
    case State::kLocalClosing:
      WakeReaders();
      WakeWriters();
      break;
    case State::kRemoteClosing:
      for (auto& d : sendWindow_) Recycle(std::move(d.payload));
      sendWindow_.clear();
      WakeWriters();
      break;
    case State::kTerminating:
    case State::kRemoteTerminating:
    case State::kTerminated:
      for (auto& d : sendWindow_) Recycle(std::move(d.payload));
      sendWindow_.clear();
      WakeReaders();
      WakeWriters();
      break;
    case State::kEstablished: break;
  }
}

void Conn::HandleOption(uint8_t option) {
  if ((option & kOptionClose) == 0) return;
  if (state_ == State::kEstablished) {
    SetState(State::kRemoteClosing);
  } else if (state_ == State::kLocalClosing) {
    SetState(State::kTerminating);
  }
}

// With an empty window the first unacknowledged number is the next one to be sent. The flag makes
// FlushSend report progress even when there is no data left to carry it.
void Conn::UpdateFirstUnacked() {
  const uint32_t before = firstUnacked_;
  firstUnacked_ = sendWindow_.empty() ? sendNext_ : sendWindow_.front().number;
  if (firstUnacked_ != before) firstUnackedWasUpdated_ = true;
}

// Handles the cumulative acknowledgement: everything below next leaves the window at once, whether
// or not an ack list names it.
void Conn::ProcessReceivingNext(uint32_t next) {
  bool removed = false;
  // Plain comparison: every segment below next arrived.
  auto keep = std::remove_if(sendWindow_.begin(), sendWindow_.end(), [&](DataSeg& d) {
    if (d.number >= next) return false;
    Recycle(std::move(d.payload));
    removed = true;
    return true;
  });
  sendWindow_.erase(keep, sendWindow_.end());
  UpdateFirstUnacked();
  if (removed) WakeWriters();
}

bool Conn::InSendWindow(uint32_t number) const {
  auto it = std::lower_bound(sendWindow_.begin(), sendWindow_.end(), number,
                             [](const DataSeg& d, uint32_t n) { return Before(d.number, n); });
  return it != sendWindow_.end() && it->number == number;
}

bool Conn::ProcessAck(uint32_t number) {
  // Accepts only numbers from firstUnacked_ up to but excluding sendNext_. With 5 and 8, number 4
  // gives -1 and 8 gives 0, both refused; 7 passes, as 7 - 8 wraps above kHalf.
  if (int32_t(number - firstUnacked_) < 0 || number - sendNext_ < kHalf) return false;
  // The window is in number order, so the segment is found by halving.
  auto it = std::lower_bound(sendWindow_.begin(), sendWindow_.end(), number,
                             [](const DataSeg& d, uint32_t n) { return Before(d.number, n); });
  if (it == sendWindow_.end() || it->number != number) return false;
  if (totalInFlightSize_ > 0) totalInFlightSize_--;
  Recycle(std::move(it->payload));
  sendWindow_.erase(it);
  UpdateFirstUnacked();
  WakeWriters();
  return true;
}

// The peer's sendingNext says that it no longer waits for acknowledgements below it. flushed_
// counts the leading entries FlushAcks has already walked, so it must shrink with them: with
// entries 1, 2, 3, 4, three of them flushed, a sendingNext of 3 leaves 3 and 4 and a flushed_ of
// 1.
void Conn::DropAcksBelow(uint32_t sendingNext) {
  // Plain comparison; nothing to drop while every number is at or above sendingNext.
  if (ackList_.empty() || sendingNext <= numberFloor_) return;
  const size_t before = ackList_.size();
  size_t flushedLeft = 0;
  uint32_t floor = UINT32_MAX;
  size_t i = 0;
  std::erase_if(ackList_, [&](const AckItem& a) {
    const bool drop = a.number < sendingNext;
    if (!drop) {
      floor = std::min(floor, a.number);
      if (i < flushed_) flushedLeft++;
    }
    i++;
    return drop;
  });
  flushed_ = flushedLeft;
  numberFloor_ = ackList_.empty() ? 0 : floor;
  if (ackList_.size() != before) ackDirty_ = true;
}

// Smooths the round trip and derives the resend timeout in milliseconds. With a minRtt_ of 50, a
// first sample of 100 sets srtt_ 100 and variation 50; a second of 180 gives variation (150 + 80)
// / 4 = 57, srtt_ (700 + 180) / 8 = 110 and rto_ (110 + 228) * 5 / 4 = 422. The cap keeps rto_ at
// 12500 or less. A sample above kHalf is a negative difference and is ignored.
void Conn::UpdateRTT(uint32_t sample) {
  if (sample > kHalf) return;
  if (srtt_ == 0) {
    srtt_ = sample;
    rttVariation_ = sample / 2;
  } else {
    const uint32_t delta = sample > srtt_ ? sample - srtt_ : srtt_ - sample;
    rttVariation_ = (3 * rttVariation_ + delta) / 4;
    srtt_ = (7 * srtt_ + sample) / 8;
    if (srtt_ < minRtt_) srtt_ = minRtt_;
  }
  const uint32_t d = minRtt_ < 4 * rttVariation_ ? 4 * rttVariation_ : rttVariation_;
  rto_ = std::min<uint32_t>(srtt_ + d, 10000) * 5 / 4;
  rtoUpdated_ = Now();
}

// rate is a percentage. From a window of 32, a rate of 20 shrinks it to 24 and a rate of 3 grows
// it to 40, while 6 to 14 leave it alone. The upper bound of 2 * S_ is applied last, so it wins
// over the minimum of 16 when S_ is below 8.
void Conn::OnPacketLoss(uint32_t rate) {
  if (rto_ == 0) return;
  if (rate >= 15) {
    controlWindow_ = controlWindow_ * 3 / 4;
  } else if (rate <= 5) {
    controlWindow_ += controlWindow_ / 4;
  }
  controlWindow_ = std::max<uint32_t>(controlWindow_, 16);
  controlWindow_ = uint32_t(std::min<uint64_t>(controlWindow_, 2 * S_));
}

void Conn::Input(std::span<const Segment> segs) {
  if (segs.empty() || state_ == State::kTerminated) return;
  const uint32_t now = Now();
  lastIncoming_ = now;
  bool flush = false, terminate = false;
  for (const Segment& s : segs) {
    // The first segment of another conversation ends the processing of the whole batch, not just
    // of itself.
    if (s.conv != conv_) break;
    switch (s.kind) {
      case SegmentKind::kCmdOnly: {
        HandleOption(s.option);
        if (s.cmd == kCmdTerminate) {
          if (state_ == State::kEstablished || state_ == State::kRemoteClosing) {
            SetState(State::kRemoteTerminating);
          } else if (state_ == State::kLocalClosing) {
            SetState(State::kTerminating);
          } else if (state_ == State::kTerminating) {
            SetState(State::kTerminated);
            // Termination waits until the batch is done, because it closes the carrier.
            terminate = true;
          }
        }
        ProcessReceivingNext(s.receivingNext);
        DropAcksBelow(s.sendingNext);
        // The peer's timeout is taken over only if the own one has not been refreshed for 3
        // seconds, so local measurements take precedence.
        if (s.peerRTO != 0 && now - rtoUpdated_ >= 3000) {
          rto_ = s.peerRTO;
          rtoUpdated_ = now;
        }
        if ((s.option & kOptionClose) || s.cmd == kCmdTerminate) {
          WakeReaders();
          WakeWriters();
        }
        break;
      }
      case SegmentKind::kData: {
        HandleOption(s.option);
        DropAcksBelow(s.sendingNext);
        // A segment already delivered wraps to a huge offset and fails the window test: number 9
        // with recvNext_ 10 gives 4294967295.
        const uint32_t offset = s.number - recvNext_;
        // While a receive window's worth lies unread, the next in-order segment is left for
        // the peer to resend: the read buffer stays bounded when the application stalls.
        const bool full = offset == 0 && Buffered() >= R_ * mss_;
        if (offset < R_ && !full) {
          // numberFloor_ stays at or below every listed number, which lets DropAcksBelow return
          // without walking the list.
          if (ackList_.empty() || s.number < numberFloor_) numberFloor_ = s.number;
          ackList_.push_back({s.number, s.timestamp, 0});
          ackDirty_ = true;
          // The direct path needs an empty cache. Otherwise the segment goes through the cache and
          // the loop below: with 6 and 7 cached, the arrival of 5 delivers 5, 6 and 7 in order.
          if (offset == 0 && recvCache_.empty()) {
            rb_.insert(rb_.end(), s.payload.begin(), s.payload.end());
            recvNext_++;
            WakeReaders();
          } else if (!recvCache_.contains(s.number)) {
            auto b = TakeBuffer();
            b.assign(s.payload.begin(), s.payload.end());
            recvCache_.emplace(s.number, std::move(b));
          }
        }
        bool delivered = false;
        for (auto it = recvCache_.find(recvNext_); it != recvCache_.end(); it = recvCache_.find(recvNext_)) {
          rb_.insert(rb_.end(), it->second.begin(), it->second.end());
          Recycle(std::move(it->second));
          recvCache_.erase(it);
          recvNext_++;
          delivered = true;
        }
        if (delivered) WakeReaders();
        flush = true;
        break;
      }
      case SegmentKind::kAck: {
        HandleOption(s.option);
        // The window edge only moves forward, so an old acknowledgement that arrives late cannot
        // pull it back.
        if (remoteRecvWin_ < s.receivingWindow) remoteRecvWin_ = s.receivingWindow;
        // The list's maximum (the first number larger than 0 and every larger one after it),
        // and whether this segment's receivingNext is what takes it out of the window: a
        // receiver that got everything in order acknowledges each number together with a
        // receivingNext beyond it, and an RTT taken only from numbers the list itself removes
        // would then never be sampled. The retransmission timeout would stay at its starting
        // 100 ms on any path slower than that, and every segment would go out again and again.
        uint32_t listMax = 0;
        for (uint32_t n : s.Numbers())
          if (listMax < n) listMax = n;
        // Has to be evaluated before ProcessReceivingNext, which removes the very segment it looks
        // for.
        const bool maxByNext = listMax != 0 && listMax < s.receivingNext && InSendWindow(listMax);
        ProcessReceivingNext(s.receivingNext);
        if (s.count > 0) {
          uint32_t maxAck = 0;
          bool maxRemoved = false;
          for (uint32_t n : s.Numbers()) {
            const bool removed = ProcessAck(n);
            if (maxAck < n) {
              maxAck = n;
              maxRemoved = removed;
            }
          }
          if (maxByNext && now - s.timestamp < 10000) UpdateRTT(now - s.timestamp);
          if (maxRemoved) {
            // A newer segment arrived while older ones are still missing, so those already sent
            // come due a third of the timeout earlier: with an rto_ of 300, each such
            // acknowledgement takes off 100 ms. The comparison with d keeps the unsigned timeout
            // from wrapping below zero.
            const uint32_t d = rto_ / 3;
            if (d > 0) {
              for (auto& seg : sendWindow_) {
                if (seg.number == maxAck || Before(maxAck, seg.number)) break;
                if (seg.transmit > 0 && seg.timeout > d) seg.timeout -= d;
              }
            }
            // Samples of 10 seconds or more are ignored. A timestamp ahead of now wraps to a huge
            // value and is dropped by the same test.
            if (now - s.timestamp < 10000) UpdateRTT(now - s.timestamp);
          }
          flush = true;
        }
        break;
      }
    }
  }
  if (flush) RequestFlush();
  if (terminate) Terminate();
}

// Each command also carries both sequence positions and the timeout, so even a ping acknowledges
// what has arrived and lets the peer drop old entries from its ack list.
Segment Conn::CmdSegment(uint8_t cmd) const {
  Segment s;
  s.kind = SegmentKind::kCmdOnly;
  s.conv = conv_;
  s.cmd = cmd;
  s.option = OptionByte();
  s.sendingNext = firstUnacked_;
  s.receivingNext = recvNext_;
  s.peerRTO = rto_;
  return s;
}

// Slots stay in out_ after a flush and only the count is reset, so later datagrams reuse them.
std::vector<uint8_t>& Conn::NextOut() {
  if (outCount_ == out_.size()) out_.emplace_back();
  return out_[outCount_++];
}

// Packs due acknowledgement numbers into as few segments as possible. Entries stay listed and are
// repeated until the peer's sendingNext passes them, since an acknowledgement can get lost too.
void Conn::FlushAcks(uint32_t now) {
  if (ackList_.empty()) return;
  Segment seg;
  auto start = [&] {
    seg = Segment();
    seg.kind = SegmentKind::kAck;
    seg.conv = conv_;
    seg.cmd = kCmdAck;
    seg.option = OptionByte();
    seg.receivingNext = recvNext_;
    seg.receivingWindow = uint32_t(recvNext_ + R_);
  };
  start();
  candidates_.clear();
  // The pause before a number is repeated: 150 ms for an rto_ of 300, and never below 20 ms.
  const uint32_t again = std::max<uint32_t>(20, rto_ / 2);
  // While no flushed item is due, the walk of the flushed prefix only collects its first 128
  // items as candidates: the walk starts behind it.
  const bool prefixIdle = now < dueFloor_;
  if (prefixIdle && flushed_ == ackList_.size() && !ackDirty_) return;
  size_t from = 0;
  if (prefixIdle) {
    for (size_t i = 0; i < flushed_ && candidates_.size() < kMaxAckNumbers; i++) candidates_.push_back(ackList_[i].number);
    from = flushed_;
  }
  uint32_t floor = prefixIdle ? dueFloor_ : UINT32_MAX;
  for (size_t i = from; i < ackList_.size(); i++) {
    auto& item = ackList_[i];
    if (item.nextFlush <= now) {
      seg.numbers[seg.count++] = item.number;
      // Keeps the latest timestamp of the numbers packed, which the peer uses for its round-trip
      // sample.
      if (item.timestamp - seg.timestamp < kHalf) seg.timestamp = item.timestamp;
      item.nextFlush = now + again;
      if (seg.count == kMaxAckNumbers) {
        Emit(seg);
        start();
        ackDirty_ = false;
      }
    } else if (candidates_.size() < kMaxAckNumbers) {
      candidates_.push_back(item.number);
    }
    floor = std::min(floor, item.nextFlush);
  }
  flushed_ = ackList_.size();
  // The earliest time any walked entry is due again; until then later calls can skip the walked
  // prefix.
  dueFloor_ = floor;
  if (ackDirty_ || seg.count > 0) {
    // Fills the remaining room with numbers not yet due. Their nextFlush stays as it is, so they
    // are also repeated on schedule.
    for (size_t i = 0; i < candidates_.size() && seg.count < kMaxAckNumbers; i++) seg.numbers[seg.count++] = candidates_[i];
    Emit(seg);
    ackDirty_ = false;
  }
}

void Conn::FlushSend(uint32_t now) {
  if (!sendWindow_.empty()) {
    // remoteRecvWin_ is an absolute number, not a size: with an edge of 164 and firstUnacked_ 100,
    // 64 segments fit. The congestion window can narrow this further.
    uint64_t w = std::min<uint64_t>(S_, uint32_t(remoteRecvWin_ - firstUnacked_));
    if (cfg_.Congestion) w = std::min<uint64_t>(w, controlWindow_);
    const uint64_t limit = 20 * w;
    uint64_t emitted = 0;
    uint32_t lost = 0;
    const uint32_t due = std::max(rto_, cfg_.TTI);
    Segment seg;
    seg.kind = SegmentKind::kData;
    seg.conv = conv_;
    seg.cmd = kCmdData;
    seg.option = OptionByte();
    for (auto& d : sendWindow_) {
      // A difference of kHalf or more means that the timeout still lies ahead, so the segment is
      // not due.
      if (now - d.timeout >= kHalf) continue;
      if (d.transmit == 0) {
        totalInFlightSize_++;
      } else {
        lost++;
      }
      d.transmit++;
      d.timeout = now + due;
      seg.timestamp = now;
      seg.number = d.number;
      seg.sendingNext = firstUnacked_;
      seg.payload = d.payload;
      Emit(seg);
      // Counted before the comparison, so even a limit of 0, as with a closed peer window, lets
      // one due segment out.
      if (++emitted >= limit) break;
    }
    // Resends of this flush as a percentage of the segments in flight: 3 of 40 give 7. The test
    // for zero guards the division.
    if (cfg_.Congestion && emitted > 0 && totalInFlightSize_ != 0) OnPacketLoss(lost * 100 / totalInFlightSize_);
    firstUnackedWasUpdated_ = false;
  } else if (firstUnackedWasUpdated_) {
    // There is no data segment to carry the advanced sendingNext, so a ping takes it to the peer,
    // which can then drop its acknowledgements.
    firstUnackedWasUpdated_ = false;
    Emit(CmdSegment(kCmdPing));
    lastPing_ = now;
  }
}

// Builds all datagrams first and then writes them out. WriteOut suspends, so a call made meanwhile
// must not touch out_; it only leaves a request for the next round.
awaitable<void> Conn::Flush() {
  if (state_ == State::kTerminated) co_return;
  if (flushing_) {
    flushRequested_ = true;
    co_return;
  }
  auto self = shared_from_this();
  flushing_ = true;
  outCount_ = 0;
  const uint32_t now = Now();
  // 30 seconds without input close an established connection from this side.
  if (state_ == State::kEstablished && now - lastIncoming_ >= 30000) SetState(State::kLocalClosing);
  if (state_ == State::kLocalClosing && sendWindow_.empty()) SetState(State::kTerminating);
  if (state_ == State::kTerminating) {
    Emit(CmdSegment(kCmdTerminate));
    lastPing_ = now;
    // Taken before the write, which may suspend for long. The terminate command is repeated on
    // every flush until the state is older than 8 seconds, since the peer may miss some of them.
    const bool end = now - stateBegin_ > 8000;
    co_await WriteOut();
    flushing_ = false;
    if (end) Terminate();
    co_return;
  }
  // The two timeouts limit waiting on a silent peer: 4 seconds after its terminate, 15 seconds for
  // local data to drain. The terminate command itself goes out with the next flush.
  if (state_ == State::kRemoteTerminating && now - stateBegin_ > 4000) SetState(State::kTerminating);
  if (state_ == State::kLocalClosing && now - stateBegin_ > 15000) SetState(State::kTerminating);
  FlushAcks(now);
  FlushSend(now);
  if (now - lastPing_ >= 3000) {
    Emit(CmdSegment(kCmdPing));
    lastPing_ = now;
  }
  co_await WriteOut();
  flushing_ = false;
}

// Each datagram gets five attempts with a pause after every failure, so one that keeps failing
// holds up those behind it by 500 ms or more and is then given up. Lost data segments come due
// again by their timeout.
awaitable<void> Conn::WriteOut() {
  for (size_t i = 0; i < outCount_; i++) {
    for (int attempt = 0; attempt < kWriteAttempts; attempt++) {
      auto w = co_await writer_.WriteDatagram(out_[i]);
      if (w) break;
      co_await SleepFor(kWriteRetryPause);
    }
  }
  outCount_ = 0;
}

awaitable<void> Conn::FlushLoop(std::shared_ptr<Conn> self) {
  const auto tti = std::chrono::milliseconds(self->cfg_.TTI);
  auto next = SteadyClock::now() + tti;
  while (!self->done_) {
    // A request left during the last flush skips the wait.
    if (!self->flushRequested_) (void)co_await mux::detail::WaitUntil(self->flushq_, next);
    if (self->done_) break;
    const auto now = SteadyClock::now();
    const bool tick = now >= next;
    if (tick) {
      next += tti;
      // Missed ticks are skipped, not made up: with a TTI of 50, next at 100 and now at 260, the
      // step to 150 is already past, so the next tick is at 310.
      if (next <= now) next = now + tti;
    }
    if (tick || self->flushRequested_) {
      // Datagrams that are ready go in first, so that one flush answers all of them.
      if (!tick) co_await Yield();
      if (self->done_) break;
      // Cleared before the flush, so that a request made while it is writing leads to another
      // round.
      self->flushRequested_ = false;
      co_await self->Flush();
    }
  }
}

}  // namespace engine::transport::mkcp
