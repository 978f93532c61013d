// Named and legacy listeners of the manager against real clients: curl through HTTP and
// SOCKS entries over port lists and ranges, with and without users, a fixed-target tunnel
// entry, and the LAN list refusing a client from 127.0.0.2 (curl and ncat bound to it). The
// upstream is an ncat that answers every connection with a fixed HTTP response; the tunnel
// is the listeners' test tunnel in direct mode.

#include <gtest/gtest.h>

#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/manager/manager.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::listener::manager {
namespace {

using namespace std::chrono_literals;
using testing::FakeTunnel;
using zup::interop::dialer::CommandOutput;
using zup::interop::dialer::FreePort;
using zup::interop::dialer::HaveProgram;
using zup::interop::dialer::Peer;
using InboundMap = std::map<std::string, std::shared_ptr<InboundListener>>;

#define SKIP_WITHOUT_PROGRAM(program) ZUP_NEED_PROGRAMS(program)

// Answers every connection with "HTTP/1.0 200 OK" and the body "served-by-ncat".
struct NcatUpstream {
  uint16_t port = FreePort();
  std::unique_ptr<Peer> peer;
  std::string why;
  std::string log = ::testing::TempDir() + "/ncat-upstream-" + std::to_string(port) + ".log";
  NcatUpstream() {
    peer = Peer::Start({"ncat", "-l", "-k", "127.0.0.1", std::to_string(port), "--sh-exec",
                        "printf 'HTTP/1.0 200 OK\\r\\nContent-Length: 14\\r\\n\\r\\nserved-by-ncat'"},
                       "127.0.0.1", port, log, &why);
  }
};

// Two consecutive free ports, for a "a-b" range.
uint16_t FreePair() {
  for (int i = 0; i < 50; i++) {
    uint16_t p = FreePort();
    if (p < 65535 && !zup::interop::dialer::Accepts("127.0.0.1", p + 1)) {
      auto probe = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), static_cast<uint16_t>(p + 1)));
      if (probe) return p;
    }
  }
  return 0;
}

awaitable<std::string> Shell(std::string cmd, int* status) {
  auto fn = [cmd, status] { return CommandOutput(cmd, status); };
  co_return co_await RunBlocking(fn);
}

std::shared_ptr<InboundListener> Entry(const std::string& yaml) {
  auto v = common::structure::LoadYAML(yaml);
  EXPECT_TRUE(v && v->IsMap()) << yaml;
  if (!v || !v->IsMap()) return nullptr;
  auto l = ParseListener(v->AsMap());
  EXPECT_TRUE(l) << yaml << ": " << (l ? "" : l.error().Message());
  return l ? *l : nullptr;
}

awaitable<void> ResetForInterop() {
  InboundMap none;
  co_await PatchInboundListeners(none, nullptr, true);
  co_await StopListener();
  std::vector<config::Tunnel> noTunnels;
  co_await PatchTunnel(noTunnels, nullptr);
}

void AllowInterop(std::string_view prefix) {
  inbound::SetAllowedIPs({*Prefix::Parse(prefix)});
  inbound::SetDisAllowedIPs({});
  inbound::SetSkipAuthPrefixes({});
}

TEST(ManagerInterop, CurlThroughNamedListeners) {
  SKIP_WITHOUT_PROGRAM("curl");
  SKIP_WITHOUT_PROGRAM("ncat");
  NcatUpstream upstream;
  ASSERT_TRUE(upstream.peer) << upstream.why;
  AllowInterop("0.0.0.0/0");
  uint16_t range = FreePair(), socksPort = FreePort(), tunnelPort = FreePort();
  ASSERT_NE(range, 0);
  std::string url = "http://127.0.0.1:" + std::to_string(upstream.port) + "/";
  InboundMap entries{
      {"office", Entry("{name: office, type: http, listen: 127.0.0.1, port: '" + std::to_string(range) + "-" +
                       std::to_string(range + 1) + "', users: [{username: zup, password: pw}]}")},
      {"socks-in", Entry("{name: socks-in, type: socks, listen: 127.0.0.1, port: " + std::to_string(socksPort) + "}")},
      {"fixed", Entry("{name: fixed, type: tunnel, listen: 127.0.0.1, port: " + std::to_string(tunnelPort) +
                      ", network: [tcp], target: '127.0.0.1:" + std::to_string(upstream.port) + "'}")},
  };
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    t->direct = true;
    co_await PatchInboundListeners(entries, t, true);
    auto names = co_await NamedListeners();
    EXPECT_EQ(names.size(), 3u);
    struct Call {
      std::string args;
      std::string want;  // the body, or the status code with -w
    };
    const std::vector<Call> calls{
        {"-x http://zup:pw@127.0.0.1:" + std::to_string(range) + " " + url, "served-by-ncat"},
        {"-x http://zup:pw@127.0.0.1:" + std::to_string(range + 1) + " " + url, "served-by-ncat"},
        {"-o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + std::to_string(range) + " " + url, "407"},
        {"-o /dev/null -w '%{http_code}' -x http://zup:wrong@127.0.0.1:" + std::to_string(range) + " " + url, "403"},
        {"--socks5-hostname 127.0.0.1:" + std::to_string(socksPort) + " " + url, "served-by-ncat"},
        {"--socks4a 127.0.0.1:" + std::to_string(socksPort) + " " + url, "served-by-ncat"},
        {"http://127.0.0.1:" + std::to_string(tunnelPort) + "/", "served-by-ncat"},
    };
    for (const auto& c : calls) {
      int status = 0;
      std::string out = co_await Shell("curl -s --max-time 20 " + c.args, &status);
      EXPECT_EQ(out, c.want) << c.args;
    }
    co_await ResetForInterop();
  }));
}

TEST(ManagerInterop, LanListRefusesOutsideClients) {
  SKIP_WITHOUT_PROGRAM("curl");
  SKIP_WITHOUT_PROGRAM("ncat");
  NcatUpstream upstream;
  ASSERT_TRUE(upstream.peer) << upstream.why;
  AllowInterop("127.0.0.1/32");
  uint16_t open = FreePort(), global = FreePort(), own = FreePort(), legacy = FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(upstream.port) + "/";
  // An entry with an empty users list, one with none (the global users, none here) and one
  // with its own users, which is exempt from the LAN lists.
  InboundMap entries{
      {"open", Entry("{name: open, type: mixed, listen: 127.0.0.1, port: " + std::to_string(open) + ", users: []}")},
      {"global", Entry("{name: global, type: http, listen: 127.0.0.1, port: " + std::to_string(global) + "}")},
      {"own", Entry("{name: own, type: http, listen: 127.0.0.1, port: " + std::to_string(own) +
                    ", users: [{username: u, password: p}]}")},
  };
  EXPECT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    auto t = std::make_shared<FakeTunnel>();
    t->direct = true;
    co_await PatchInboundListeners(entries, t, true);
    co_await ReCreateMixed(legacy, t);
    for (uint16_t port : {open, global, legacy}) {
      int status = 0;
      std::string inside =
          co_await Shell("curl -s --max-time 20 -x http://127.0.0.1:" + std::to_string(port) + " " + url, &status);
      EXPECT_EQ(inside, "served-by-ncat") << port;
      std::string outside = co_await Shell(
          "curl -s --max-time 20 --interface 127.0.0.2 -x http://127.0.0.1:" + std::to_string(port) + " " + url,
          &status);
      EXPECT_EQ(outside, "") << port;
      EXPECT_NE(status, 0) << port;
      // ncat from the same outside address gets no CONNECT answer either.
      std::string raw = co_await Shell("printf 'CONNECT 127.0.0.1:" + std::to_string(upstream.port) +
                                           " HTTP/1.1\\r\\n\\r\\n' | ncat -s 127.0.0.2 -w 5 -i 5 127.0.0.1 " +
                                           std::to_string(port) + " 2>/dev/null",
                                       &status);
      EXPECT_EQ(raw.find("200"), std::string::npos) << port << ": " << raw;
    }
    int status = 0;
    std::string exempt = co_await Shell(
        "curl -s --max-time 20 --interface 127.0.0.2 -x http://u:p@127.0.0.1:" + std::to_string(own) + " " + url,
        &status);
    EXPECT_EQ(exempt, "served-by-ncat");
    co_await ResetForInterop();
  }));
  AllowInterop("0.0.0.0/0");
}

}  // namespace
}  // namespace engine::listener::manager
