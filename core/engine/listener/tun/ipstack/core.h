#pragma once
// The user-space IP stack without its I/O: packets read from the adapter go in through Input,
// the packets it answers with leave through the output function, and Tick runs its timers.
// Fragments are reassembled before they are looked at. Without addresses of its own every
// address is local to it: it terminates TCP and UDP for
// whatever destination the routes send into the adapter and hands the flows to the connection
// handler. With them (a tunnel's stack) it drops packets for other addresses, refuses
// unsolicited SYNs and opens connections itself (Connect). Loop-only.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/engine/common/buf/buffer.h"
#include "core/engine/listener/tun/ipstack/congestion.h"
#include "core/engine/listener/tun/ipstack/reassembly.h"
#include "core/engine/listener/tun/ipstack/segment.h"
#include "core/engine/listener/tun/offload.h"
#include "core/engine/listener/tun/packet.h"
#include "core/engine/listener/tun/stack.h"

namespace engine::listener::tun::ipstack {

struct CoreOptions {
  ConnectionHandlerPtr handler;
  uint32_t mtu = 9000;
  // The adapter segments for us: TCP may arrive as one segment of up to 64 KiB.
  bool large_segments = false;
  bool endpoint_independent_nat = false;
  Duration udp_timeout = std::chrono::seconds(300);
  Duration icmp_timeout = std::chrono::seconds(10);
  bool tcp = true;                  // false: TCP is left to another stack ("mixed")
  std::string congestion = "cubic";  // "reno" or "cubic"
  std::function<void(std::span<const uint8_t>)> output;
  // Optional: room for a packet of up to n bytes in the adapter's own queue (empty while it is
  // full) and its hand-over with the virtio-net header it goes behind (an empty one: nothing
  // to do), so a segment is built where it is written from. With `large_segments` as well,
  // data toward the client leaves as TCP segments of up to 64 KiB whose checksums the adapter
  // completes and which it cuts at the MSS.
  std::function<std::span<uint8_t>(size_t)> output_reserve;
  std::function<void(size_t, const VirtioNetHeader&)> output_commit;
  std::function<SteadyTime()> now = [] { return SteadyClock::now(); };
  // What the handler writes to a connection during one turn of the loop goes out after the
  // turn, in as few segments as the windows allow: a relay that reads its socket in chunks
  // would otherwise send a segment (and cost the adapter a write) per chunk. Off: each write
  // sends at once.
  bool batch_output = false;
  // Called when the first TCP timer is armed, so a slow tick can be cut short.
  std::function<void()> timers_armed;
  // Per-connection buffers; powers of two.
  uint32_t tcp_receive_buffer = 2 * 1024 * 1024;
  uint32_t tcp_send_buffer = 1024 * 1024;
  // The stack's own addresses; empty: every destination is local.
  std::vector<IP> addresses;
  // TCP keep-alive (zero idle: off): the first probe after `keepalive_idle` without a segment
  // from the peer, then one per interval; the connection fails after `keepalive_probes`
  // unanswered ones.
  Duration keepalive_idle{0};
  Duration keepalive_interval{0};
  int keepalive_probes = 0;
  // When set, UDP datagrams for the stack's addresses go here (a tunnel stack's sockets)
  // instead of to the handler: the packet's view and its bytes.
  std::function<void(const packet::View&, std::span<const uint8_t>)> udp_input;
};

// A flow's addresses: a client endpoint and the destination it addressed.
struct FlowKey {
  IP src;
  uint16_t sport = 0;
  IP dst;
  uint16_t dport = 0;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const;
};

struct Tcb;

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(CoreOptions o);
  ~Core();

  // One packet read from the adapter, as the content of `packet`. A UDP datagram's payload
  // goes to the handler in this very buffer, which is then taken (left without storage).
  void Input(common::buf::Buffer& packet);
  // One packet whose bytes stay the caller's (they may be changed in place): a UDP
  // datagram's payload goes to the handler in a pooled buffer of its own.
  void Input(std::span<uint8_t> packet);
  // Sends the acknowledgements held back during a burst of input.
  void Flush();
  // A batch of packets read at one time. Between BeginBatch and EndBatch the data segments of a
  // connection that follow each other in sequence are merged, as a device's receive offload
  // merges them, and go to the connection as one segment (one pass of its receive path and
  // one acknowledgement decision for all of them); any other packet of that connection first
  // hands over what was merged before it. The bytes of every TCP packet handed in meanwhile
  // must stay where they are until EndBatch, which hands over what is still merged (the held
  // acknowledgements still wait for Flush).
  void BeginBatch() { batching_ = true; }
  void EndBatch();
  // Segments merged in the batches so far, beyond the first of each merge.
  uint64_t MergedSegments() const { return merged_; }
  // Ends quiet UDP flows and ICMP sessions, runs the retransmission timers and the pacers.
  void Tick(SteadyTime now);
  // Only the pacers whose wait is over (cheap: a ticker woken early for them).
  void ResumePaced(SteadyTime now);
  // True while a TCP timer is armed or a connection waits for its pacer (the caller then
  // ticks often).
  bool TimersArmed() const { return armed_timers_ > 0 || !paced_.empty(); }
  // Resets every connection and forgets every flow.
  void Close();
  bool Closed() const { return closed_; }

  // Starts an active open from `local` (one of the stack's addresses) to `remote` on an
  // ephemeral port no live connection to `remote` uses. The control block's `writable` event
  // fires when it is established or has failed (its `error`).
  Result<std::shared_ptr<Tcb>> Connect(IP local, AddrPort remote);
  // True when `ip` is one of the stack's addresses (or it has none).
  bool IsLocal(const IP& ip) const;
  // The earliest TCP timer or pacer wait (kNoDeadline: none).
  SteadyTime NextTimer() const;
  // The earliest pacer wait alone.
  SteadyTime NextPace() const;

  size_t UDPFlows() const { return flows_.size(); }
  size_t PendingFragments() const { return reasm_.Pending(); }
  size_t ICMPSessions() const { return icmp_.size(); }
  size_t TCPConnections() const { return tcbs_.size(); }
  const CoreOptions& Options() const { return o_; }
  const Context& Ctx() const { return ctx_; }

  // Writes one packet to the adapter.
  void Output(std::span<const uint8_t> p) {
    if (!closed_ && o_.output) o_.output(p);
  }
  // The scratch buffer packets are built in (MTU plus room for headers).
  std::span<uint8_t> Scratch() { return scratch_.FreeBytes(); }
  // Room for one packet of up to n bytes (n at most the scratch's size) where it is written
  // from: in the adapter's queue when the output has one, else the scratch. Empty when the
  // queue is full: the packet is dropped, as a full adapter queue would drop it.
  std::span<uint8_t> OutputRoom(size_t n) {
    if (closed_) return {};
    if (o_.output_reserve) return o_.output_reserve(n);
    return Scratch().first(n);
  }
  // Writes the first n bytes of the room OutputRoom gave, behind `h` (only with
  // SegmentsOffloaded; otherwise it must be empty).
  void CommitOutput(std::span<uint8_t> room, size_t n, const VirtioNetHeader& h = {}) {
    if (closed_) return;
    if (o_.output_reserve) o_.output_commit(n, h);
    else Output(room.first(n));
  }
  // True when a data segment may be larger than the MSS and leave its checksum to the adapter
  // (CommitOutput with a header from TCPSegmentHeader).
  bool SegmentsOffloaded() const { return o_.large_segments && o_.output_reserve != nullptr; }

  // One UDP datagram from `from` to `to` (fragmented beyond the MTU).
  void SendUDP(const AddrPort& from, const AddrPort& to, std::span<const uint8_t> payload);
  // UDP replies from `from` to the client endpoint; false when no live flow admits them.
  bool WriteUDPReply(const AddrPort& client, const AddrPort& from, std::span<const uint8_t> payload);

  // TCP internals the connection objects call.
  void TcbArmed(int delta) {
    const bool first = armed_timers_ == 0 && delta > 0;
    armed_timers_ += delta;
    if (first && o_.timers_armed) o_.timers_armed();
  }
  void MarkAck(Tcb* t);
  // The connection has data to send once the loop's turn is over (batch_output).
  void OutputLater(Tcb* t);
  // Sends what the connections listed by OutputLater hold.
  void FlushOutput();
  // A connection waits for its pacer: Tick resumes it once its next send time has come.
  void PaceLater(Tcb* t);
  // The ticker sleeps until `at` (kNoDeadline: until told); a timer armed sooner wakes it
  // through `timers_armed`. Without a call the ticker is taken to look often by itself.
  void SleepUntil(SteadyTime at) { wake_ = at == kNoDeadline ? SteadyTime::max() : at; }
  void TimerAt(SteadyTime at) {
    if (at >= wake_) return;
    wake_ = SteadyTime::min();
    if (o_.timers_armed) o_.timers_armed();
  }
  void Remove(Tcb* t);
  void SendReset(const Endpoints& e, uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, bool with_ack);

 private:
  void Dispatch(std::span<uint8_t> b, common::buf::Buffer* owner);
  void InputUDP(common::buf::Buffer& packet, const packet::View& v);
  void InputICMP(std::span<uint8_t> b, const packet::View& v);
  // `holdable`: the packet's bytes stay in place until the batch ends.
  void InputTCP(std::span<uint8_t> b, const packet::View& v, bool holdable);
  void TooBig(std::span<const uint8_t> b, const packet::View& v);

  void InputICMPError(std::span<const uint8_t> b, const packet::View& v);
  // Within a batch: true when the segment was merged into its connection's train or started
  // one (after handing over a train it does not follow); false when it goes in alone.
  bool Merge(const FlowKey& k, const Segment& s, bool holdable);
  // Hands a train to its connection.
  void HandOver(size_t i);
  uint32_t InitialSeq(const FlowKey& k) const;

  struct UdpFlow {
    SteadyTime used;
    inboundhandler::PacketWriterPtr writer;
  };
  struct IcmpSession {
    DirectRouteDestinationPtr route;  // none: the stack answers
    SteadyTime used;
    SteadyTime created;
  };

  CoreOptions o_;
  Context ctx_;
  bool closed_ = false;
  common::buf::Buffer scratch_;
  std::unordered_map<FlowKey, UdpFlow, FlowKeyHash> flows_;
  std::unordered_map<FlowKey, IcmpSession, FlowKeyHash> icmp_;
  std::unordered_map<FlowKey, std::shared_ptr<Tcb>, FlowKeyHash> tcbs_;
  std::vector<Tcb*> ack_list_;
  std::vector<Tcb*> output_list_;
  std::vector<std::weak_ptr<Tcb>> paced_;
  std::vector<std::shared_ptr<Tcb>> due_;  // Tick's scratch
  Reassembler reasm_;
  // The batch's trains of merged segments, one per connection, oldest first.
  struct Train {
    std::shared_ptr<Tcb> tcb;
    Segment head;   // the first segment, with the flags, acknowledgement and window of the last
    uint32_t next = 0;  // the sequence number after the last one
    std::vector<std::span<const uint8_t>> more;  // the payloads after the first
  };
  static constexpr size_t kOpenTrains = 8;
  static constexpr size_t kTrainSegments = 64;
  // A train hands over at most this much, so a burst of large segments (a device's receive
  // offload already merged each) is still acknowledged as it goes.
  static constexpr size_t kTrainBytes = 256 * 1024;
  std::array<Train, kOpenTrains> trains_;
  size_t open_trains_ = 0;
  bool batching_ = false;
  uint64_t merged_ = 0;
  int armed_timers_ = 0;
  SteadyTime wake_ = SteadyTime::min();
  uint32_t iss_seed_;
  uint16_t next_port_ = 0;
};

// The most connections the stack keeps; a SYN beyond them is reset.
inline constexpr size_t kMaxTCPConnections = 65536;
// The most payload one offloaded segment toward the client carries (whole MSS-sized pieces):
// its IP packet stays within 64 KiB with the longest headers we write.
inline constexpr uint32_t kMaxOffloadPayload = 65535 - 40 - 60;

}  // namespace engine::listener::tun::ipstack
