// The Brutal congestion mode on a carrier's TCP socket. It needs the tcp-brutal kernel
// module; without it the carrier fails with a clear error instead of running without the
// requested rate.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/mux/client.h"

namespace engine::transport::mux {

namespace {

constexpr int kTCPBrutalParams = 23301;
// Congestion window gain in tenths.
constexpr uint32_t kBrutalCwndGain = 20;

struct __attribute__((packed)) BrutalParams {
  uint64_t rate;
  uint32_t cwnd_gain;
};

}  // namespace

Result<void> SetBrutalOptions(ConnPtr carrier, uint64_t send_bps) {
  auto tcp = common::net::FindUpstream<TCPConn>(carrier);
  if (!tcp) return NewError("brutal: the carrier has no TCP socket");
  const int fd = tcp->NativeHandle();
  static const char kName[] = "brutal";
  if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kName, sizeof(kName) - 1) != 0) {
    const int e = errno;
    auto err = SysError("setsockopt TCP_CONGESTION brutal", std::error_code(e, std::generic_category()));
    if (e == ENOENT) return Wrap(err, "brutal: the tcp-brutal kernel module is not loaded");
    return Wrap(err, "brutal");
  }
  BrutalParams params{send_bps, kBrutalCwndGain};
  if (setsockopt(fd, IPPROTO_TCP, kTCPBrutalParams, &params, sizeof(params)) != 0) {
    return Wrap(SysError("setsockopt TCP_BRUTAL_PARAMS", std::error_code(errno, std::generic_category())), "brutal");
  }
  return Ok();
}

}  // namespace engine::transport::mux
