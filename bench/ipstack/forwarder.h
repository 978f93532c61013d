#pragma once
// The least a program behind the adapter can do with the client's traffic: read each packet
// from the TUN (opened as the listener opens it: virtio-net headers, TCP segments of up to
// 64 KiB with their checksums left to complete) and hand it, header and all, to the kernel on
// the outer veth through a packet socket, which takes the same header, so no segment is cut up
// or summed here. It terminates nothing: the far side's answers to the adapter's address come
// back over the veth straight to the client. The throughput through it is the ceiling of any
// stack behind this adapter on this kernel, for the direction the client sends.

#include <map>
#include <string>

namespace ipstack_bench {

// Runs in the engine namespace until SIGTERM. Arguments: mtu=N, out=<veth>, mac=<the far
// veth's address>. Prints "ready" once the route to the server leads into the adapter.
int Forward(std::map<std::string, std::string> args);

}  // namespace ipstack_bench
