#pragma once
// The user-space TCP: one control block per connection the client opens through the adapter,
// and the Conn the connection handler reads and writes. Passive opens only (every connection
// starts at the client); window scaling, SACK (received blocks and our own for held data),
// MSS from the MTU, half-close, retransmission with RFC 6298 timers, fast retransmit and a
// pluggable congestion controller. A stack that owns its addresses also opens connections
// (SYN with our options, resent on the back-off, refused by a reset or an ICMP error) and
// may probe idle ones with keep-alives. Loop-only.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/engine/common/net/deadline/pipe_deadline.h"
#include "core/engine/common/net/relay_inplace.h"
#include "core/engine/listener/tun/ipstack/congestion.h"
#include "core/engine/listener/tun/ipstack/core.h"
#include "core/engine/listener/tun/ipstack/delivery.h"
#include "core/engine/listener/tun/ipstack/segment.h"

namespace engine::listener::tun::ipstack {

// A byte ring indexed by free-running 32-bit positions; the capacity is a power of two. Its
// memory is not cleared: pages an idle connection never reaches are never touched.
struct Ring {
  std::unique_ptr<uint8_t[]> mem;
  uint32_t cap = 0;
  void Init(uint32_t capacity);
  void Put(uint32_t pos, const uint8_t* d, uint32_t n);
  void Get(uint32_t pos, uint8_t* d, uint32_t n) const;
  // The n bytes from pos where they lie: one piece, or two across the end.
  std::array<std::span<const uint8_t>, 2> View(uint32_t pos, uint32_t n) const;
};

enum class TcpState { SynSent, SynReceived, Established, CloseWait, FinWait1, FinWait2, Closing, LastAck, Closed };

struct Tcb : std::enable_shared_from_this<Tcb> {
  Tcb(Core* core, FlowKey key, Endpoints out, const Segment& syn, uint32_t iss);
  // An active open: `key` is (remote, our address and port); SendSyn starts it.
  Tcb(Core* core, FlowKey key, Endpoints out, uint32_t iss);
  ~Tcb();

  // From the stack.
  void Input(const Segment& s);
  void SendSynAck();
  void SendSyn();
  void SendAckNow();
  // An ICMP error for this connection: an open in progress fails with `err`.
  void IcmpError(Error err);
  bool TimerDue(SteadyTime now) const { return timer_at != kNoDeadline && now >= timer_at; }
  void OnTimer(SteadyTime now);
  // Ends the connection at once (with a reset to the client when `rst`); the caller removes
  // it from the table.
  void Abort(bool rst);
  // The pacer's wait is over, or the handler's writes of a turn are in: send what the
  // windows allow.
  void PaceResume() { Output(); }
  // Called by the table when the connection leaves it.
  void Detach();

  // From the connection object.
  size_t AppRead(std::span<uint8_t> b);
  // The handler has taken the first n unread bytes (read in place).
  void AppConsume(uint32_t n);
  size_t AppWrite(std::span<const uint8_t> b);
  void AppCloseWrite();
  void AppClose();

  Core* core;
  FlowKey key;
  Endpoints out;  // our packets: from the client's destination to the client
  TcpState state = TcpState::SynReceived;
  bool ack_listed = false;
  bool output_listed = false;

  // Receiving.
  uint32_t irs = 0;
  uint32_t rcv_nxt = 0;
  uint32_t rcv_adv = 0;  // the right edge of the window last advertised
  int rcv_wscale = 0;    // ours
  Ring rbuf;
  uint32_t r_head = 0;  // ring position of the first unread byte
  uint32_t r_len = 0;   // in-order bytes not read yet
  std::array<SackBlock, 8> ooo{};  // held out-of-order ranges, sorted
  int ooo_count = 0;
  uint32_t ooo_recent = 0;  // left edge of the block the latest segment went into
  bool fin_received = false;
  int segs_unacked = 0;
  // Where in-order bytes go first while nothing is unread (the relay waiting on this stream).
  common::net::InPlaceReader::Sink* sink = nullptr;

  // Sending.
  uint32_t iss = 0;
  uint32_t snd_una = 0;
  uint32_t snd_nxt = 0;
  uint32_t snd_max = 0;
  uint32_t snd_wnd = 0;
  int snd_wscale = 0;  // the client's
  bool wscale_offered = false;
  bool sack_ok = false;
  uint16_t mss = 536;  // what we send per segment
  uint16_t our_mss = 536;
  Ring sbuf;
  uint32_t s_head = 0;  // ring position of snd_una's byte
  uint32_t s_len = 0;   // bytes held from snd_una (unacknowledged and unsent)
  bool fin_queued = false;
  bool fin_acked = false;
  CongestionControlPtr cc;
  std::array<SackBlock, 4> sacked{};  // the client's latest SACK blocks
  int sacked_count = 0;
  int dupacks = 0;
  bool in_recovery = false;
  uint32_t recover = 0;
  uint32_t rtx_next = 0;
  RateSampler rate;
  Pacer pacer;
  bool paced = false;  // waiting in the stack's pacing list

  // Timers (RFC 6298).
  SteadyTime timer_at = kNoDeadline;
  std::chrono::microseconds srtt{0};
  std::chrono::microseconds rttvar{0};
  std::chrono::microseconds rto{std::chrono::seconds(1)};
  int retries = 0;
  bool timing = false;
  uint32_t timed_seq = 0;
  SteadyTime timed_at{};

  // The handler's side.
  bool read_called = false;
  bool read_shut = false;
  bool app_closed = false;
  bool reset = false;  // by the client or by the stack giving up
  bool active = false;  // we opened it
  Error error;          // why an active open failed (refused, unreachable, timed out)
  // Keep-alive (zero idle: off): probes after `keepalive_idle` without a segment from the peer.
  SteadyTime last_heard{};
  int keepalive_sent = 0;
  common::net::deadline::Event readable;
  common::net::deadline::Event writable;
  common::net::deadline::Event done;

 private:
  void Output();
  void SendSegment(uint32_t seq, uint32_t len, uint8_t flags);
  void Retransmit(uint32_t seq);
  void Established();
  void ProcessAck(const Segment& s);
  void UpdateAck(const Segment& s);
  void ProcessData(const Segment& s);
  void AddOoo(uint32_t l, uint32_t r);
  void Arm(SteadyTime at);
  void Disarm();
  void ArmKeepalive();
  void Fail(Error err);
  void RestartTimer();
  uint32_t Window() const;
  uint32_t DataEnd() const { return snd_una + s_len; }
  bool FinSent() const { return fin_acked || (fin_queued && SeqGT(snd_max, DataEnd())); }
  void MaybeFinished();
};

// The Conn over a control block.
ConnPtr NewTcpConn(std::shared_ptr<Tcb> t);

}  // namespace engine::listener::tun::ipstack
