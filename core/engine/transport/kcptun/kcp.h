#pragma once
// The KCP control block: a reliable, ordered stream of segments over an unreliable datagram
// path, with selective acknowledgement, fast resend and window flow control. It does no I/O
// and keeps no clock: the owner feeds it received datagrams, asks it to flush with the
// current time in milliseconds and sends what it hands to the output function.
//
// Segment header (24 bytes, little-endian): conv u32, cmd u8, frg u8, wnd u16, ts u32, sn u32,
// una u32, len u32, then len bytes of data.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <span>
#include <vector>

namespace engine::transport::kcptun {

inline constexpr uint8_t kKcpCmdPush = 81, kKcpCmdAck = 82, kKcpCmdWask = 83, kKcpCmdWins = 84;
inline constexpr size_t kKcpOverhead = 24;

struct KcpSegmentHeader {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0, sn = 0, una = 0, len = 0;
};
void PutKcpSegmentHeader(uint8_t* out, const KcpSegmentHeader& h);
// Reads the header at the front of in; false when fewer than 24 bytes remain.
bool ParseKcpSegmentHeader(std::span<const uint8_t> in, KcpSegmentHeader& h);

class Kcp {
 public:
  // Receives one datagram's worth of segments (at most the MTU).
  using Output = std::function<void(std::span<const uint8_t>)>;

  Kcp(uint32_t conv, Output out);
  ~Kcp();
  Kcp(const Kcp&) = delete;
  Kcp& operator=(const Kcp&) = delete;

  // Queues bytes; stream mode appends to the last queued segment while it has room. Returns
  // false when a message mode send would need more fragments than the window takes.
  bool Send(std::span<const uint8_t> data);
  // Copies received bytes in order into b; 0 when nothing is ready.
  size_t Recv(std::span<uint8_t> b);
  bool Readable() const { return !rcv_queue_.empty(); }
  // The segments of one datagram. Negative on a malformed datagram or a foreign conversation.
  int Input(std::span<const uint8_t> data, uint32_t now_ms, bool ack_nodelay);
  // Sends acknowledgements, probes, new and due segments.
  void Flush(uint32_t now_ms, bool ack_only = false);

  bool SetMtu(uint32_t mtu);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  void SetWndSize(int snd, int rcv);
  void SetStreamMode(bool on) { stream_ = on; }

  uint32_t Conv() const { return conv_; }
  uint32_t Mss() const { return mss_; }
  uint32_t Interval() const { return interval_; }
  uint32_t SndWnd() const { return snd_wnd_; }
  uint32_t RmtWnd() const { return rmt_wnd_; }
  // Segments queued or in flight.
  size_t WaitSnd() const { return snd_buf_.size() + snd_queue_.size(); }
  size_t PendingAcks() const { return acklist_.size(); }
  // A segment was sent dead_link times without acknowledgement.
  bool Dead() const { return dead_; }
  uint32_t Rto() const { return rx_rto_; }

 private:
  struct Segment {
    uint32_t conv = 0, cmd = 0, frg = 0, wnd = 0, ts = 0, sn = 0, una = 0;
    uint32_t resendts = 0, rto = 0, fastack = 0, xmit = 0;
    std::vector<uint8_t> data;
  };
  Segment* NewSegment();
  void FreeSegment(Segment* s);
  void UpdateAck(int32_t rtt);
  void ShrinkBuf();
  void ParseAck(uint32_t sn);
  void ParseUna(uint32_t una);
  void ParseFastAck(uint32_t sn, uint32_t ts);
  void ParseData(Segment* seg);
  void MoveReady();
  uint16_t WndUnused() const;
  uint8_t* Encode(uint8_t* p, const Segment& s);
  void Emit(uint8_t*& p, size_t need);

  uint32_t conv_, mtu_ = 1400, mss_ = 1400 - kKcpOverhead;
  uint32_t snd_una_ = 0, snd_nxt_ = 0, rcv_nxt_ = 0;
  uint32_t ssthresh_ = 2;
  int32_t rx_rttval_ = 0, rx_srtt_ = 0;
  uint32_t rx_rto_ = 200, rx_minrto_ = 100;
  uint32_t snd_wnd_ = 32, rcv_wnd_ = 128, rmt_wnd_ = 128, cwnd_ = 0, probe_ = 0;
  uint32_t interval_ = 100, ts_probe_ = 0, probe_wait_ = 0;
  uint32_t nodelay_ = 0, incr_ = 0, fastresend_ = 0, dead_link_ = 20;
  bool nocwnd_ = false, stream_ = false, dead_ = false;
  size_t rcv_off_ = 0;  // bytes of rcv_queue_'s front already read
  std::deque<Segment*> snd_queue_, rcv_queue_, snd_buf_, rcv_buf_;
  std::vector<std::pair<uint32_t, uint32_t>> acklist_;
  std::vector<Segment*> free_;
  std::vector<uint8_t> buffer_;
  Output out_;
};

}  // namespace engine::transport::kcptun
