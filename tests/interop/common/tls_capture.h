#pragma once
// tshark on the loopback leg of one TCP port, for the disguise layers' peer tests: the capture
// is started before the dials (and waited for until its file appears, plus the second the
// capture filter takes to compile); once it is stopped, the handshake messages it dissected
// are read back and counted.

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/engine/common/runtime/loop.h"
#include "tests/interop/dialer/peer.h"

namespace zup::interop::carriers {

struct LoopbackCapture {
  std::string pcap;
  std::unique_ptr<dialer::Peer> tshark;

  // Null tshark (and the reason in *why) when it does not start.
  static engine::awaitable<LoopbackCapture> Start(const std::string& dir, uint16_t port, std::string* why) {
    LoopbackCapture c;
    c.pcap = dir + "/leg.pcapng";
    const std::string file = c.pcap;
    c.tshark = dialer::Peer::Start({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w", file},
                                   [file] { return std::ifstream(file).good(); }, "the capture file",
                                   dir + "/tshark.log", why);
    if (c.tshark) co_await engine::SleepFor(std::chrono::seconds(1));
    co_return c;
  }

  // Lets the last packets reach the file, then ends tshark.
  engine::awaitable<void> Stop() {
    co_await engine::SleepFor(std::chrono::seconds(1));
    tshark.reset();
  }

  // The dissected handshake messages.
  struct TLS13Leg {
    size_t hellos = 0;   // ClientHellos that name the server
    size_t servers = 0;  // ServerHellos that select TLS 1.3 (0x0304)
    std::string out;     // tshark's lines, for failure messages
  };
  // Empty *why unless tshark failed or marked a packet malformed.
  TLS13Leg ReadTLS13Leg(const std::string& server_name, std::string* why) const {
    TLS13Leg leg;
    int status = -1;
    leg.out = dialer::CommandOutput("tshark -r " + pcap +
                                        " -Y tls.handshake.type -T fields -e tls.handshake.type "
                                        "-e tls.handshake.extensions_server_name "
                                        "-e tls.handshake.extensions.supported_version 2>&1",
                                    &status);
    if (status != 0) *why = "tshark exited with " + std::to_string(status) + ": " + leg.out;
    std::istringstream in(leg.out);
    for (std::string l; std::getline(in, l);) {
      if (l == "1\t" + server_name || l.rfind("1\t" + server_name + "\t", 0) == 0) leg.hellos++;
      if (l.rfind("2\t\t0x0304", 0) == 0) leg.servers++;
    }
    auto malformed = dialer::CommandOutput("tshark -r " + pcap + " -Y _ws.malformed 2>/dev/null");
    if (!malformed.empty()) *why += "malformed packets: " + malformed;
    return leg;
  }
};

}  // namespace zup::interop::carriers
