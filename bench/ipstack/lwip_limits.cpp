// Compiled against the installed lwIP headers alone (bench/ipstack/CMakeLists.txt): nothing of
// lwIP is linked, only its options are read.

#include "bench/ipstack/lwip_limits.h"

#include <cstdio>

#include "lwip/opt.h"

namespace ipstack_bench {

// Copies the lwIP options fixed when this file is compiled into a plain struct, then renders them
// as text and as reasons against use. The macros are seen only here, so other code works from the
// struct's fields.
LwipLimits InstalledLwip() {
  LwipLimits l;
  l.tcp_mss = long(TCP_MSS);
  l.tcp_wnd = long(TCP_WND);
#if LWIP_WND_SCALE
  // Without window scaling the shift keeps its default of zero, and ReceiveWindow() is then
  // TCP_WND itself.
  l.tcp_rcv_scale = long(TCP_RCV_SCALE);
#endif
  l.tcp_snd_buf = long(TCP_SND_BUF);
  l.sack_out = LWIP_TCP_SACK_OUT != 0;
  l.no_sys = NO_SYS != 0;
  l.ip_forward = IP_FORWARD != 0;
#if defined(LWIP_HOOK_IP4_INPUT) || defined(LWIP_HOOK_IP6_INPUT)
  l.input_hook = true;
#endif
  l.mem_malloc = MEMP_MEM_MALLOC != 0;
  return l;
}

std::string LwipLimits::Text() const {
  char b[256];
  std::snprintf(b, sizeof b,
                "TCP_MSS %ld, TCP_WND %ld, TCP_RCV_SCALE %ld (receive window %ld), TCP_SND_BUF %ld, "
                "LWIP_TCP_SACK_OUT %d, NO_SYS %d, IP_FORWARD %d, input hook %s, MEMP_MEM_MALLOC %d",
                tcp_mss, tcp_wnd, tcp_rcv_scale, ReceiveWindow(), tcp_snd_buf, int(sack_out), int(no_sys),
                int(ip_forward), input_hook ? "yes" : "none", int(mem_malloc));
  return b;
}

// Both reasons can hold at once and are then joined by "; ". An input hook cancels only the
// forwarding reason.
std::string LwipLimits::Obstacle() const {
  std::string why;
  if (ip_forward && !input_hook) why = "a packet for a foreign address is forwarded, not terminated";
  if (!no_sys) {
    if (!why.empty()) why += "; ";
    why += "one process-wide instance on its own thread";
  }
  return why;
}

}  // namespace ipstack_bench
