#pragma once
// Internal to the dialer: opening and connecting a stream socket by hand, so that multipath
// TCP (a socket of its own protocol) and fast open (early data in the SYN) are possible.

#include <span>
#include <string>

#include "core/engine/component/dialer/dialer.h"

namespace engine::component::dialer::internal {

// Connects to remote; network is the dial's network ("tcp", "tcp4", ...). With fast open
// the early bytes leave with the connection opening.
awaitable<Result<ConnPtr>> ConnectStream(Context ctx, StdDialer d, std::string network, AddrPort remote,
                                         std::span<const uint8_t> early);
// Whether the kernel takes TCP_FASTOPEN_CONNECT.
bool ProbeFastOpen();

// One option for SetSocketOptions; an optional one may fail without effect on the rest.
struct BatchedOption {
  int level;
  int name;
  int value;
  bool optional;
};
// Sets a new socket's options in order, in one system call where the kernel takes socket
// commands through io_uring (a ring per thread, made and probed at its first use), else one
// setsockopt each (always for one or two options). The first required option that fails ends it with setsockopt's error;
// the required options after it are not set.
Result<void> SetSocketOptions(int fd, std::span<const BatchedOption> opts);
// Tests: every option through its own setsockopt.
void SetOptionRingDisabled(bool off);

}  // namespace engine::component::dialer::internal
