// Runs one TUN listener with the system stack inside a network namespace, for
// tun_netns_test.sh (see tun_engine.h).
//   tun_netns_helper [key=value ...]   keys: exclude-uid-range, strict, disable-icmp, mtu

#include "core/engine/listener/tun/interop/tun_engine.h"

int main(int argc, char** argv) { return engine::listener::tun::netns::Main(argc, argv, 1); }
