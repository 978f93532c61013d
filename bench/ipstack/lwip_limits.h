#pragma once
// The compiled limits of the installed lwIP build (its lwipopts.h over opt.h's defaults), read
// when the benchmark is built, and the throughput its windows allow over a round trip.

#include <string>

namespace ipstack_bench {

struct LwipLimits {
  long tcp_mss = 0;
  long tcp_wnd = 0;        // the receive window before scaling
  long tcp_rcv_scale = 0;  // its shift
  long tcp_snd_buf = 0;    // the most unacknowledged bytes toward the peer
  bool sack_out = false;
  bool no_sys = false;     // false: the stack runs on a thread of its own
  bool ip_forward = false;
  bool input_hook = false;  // a hook that could take packets for foreign addresses
  bool mem_malloc = false;  // pbufs and segments from malloc

  long ReceiveWindow() const { return tcp_wnd << tcp_rcv_scale; }
  // Bits per second a window of `bytes` allows over `rtt_us` microseconds.
  static double WindowBound(long bytes, double rtt_us) { return rtt_us > 0 ? double(bytes) * 8 / (rtt_us * 1e-6) : 0; }
  // The options, as "TCP_MSS 1460, TCP_WND 65535, ...".
  std::string Text() const;
  // Why it cannot terminate every destination behind the adapter; empty when nothing keeps it.
  std::string Obstacle() const;
};

LwipLimits InstalledLwip();

}  // namespace ipstack_bench
