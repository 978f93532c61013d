// Runs one TUN listener on a user-space stack inside a network namespace, for
// ipstack_netns_test.sh. Keys as tun_netns_helper's, plus stack=gvisor|mixed|mips, inet6=,
// eim, udp-timeout=, congestion-controller=.

#include "core/engine/listener/tun/interop/tun_engine.h"
#include "core/engine/listener/tun/ipstack/ipstack.h"

int main(int argc, char** argv) {
  engine::listener::tun::ipstack::Install();
  return engine::listener::tun::netns::Main(argc, argv, 1);
}
