// ngtcp2's GnuTLS client against the TUIC inbound: gtlsclient completes its handshake and then
// sends no TUIC command. The server closes the connection once the authentication time-out has
// passed after the handshake, with the application error 0xfffffff2; a loopback capture that
// tshark decrypts with the client's key log shows the close and when it came.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/component/quic/serve/child_process_test.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/listener/tuic/tuic.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::tuic::ngtcp2_idle {

using namespace std::chrono_literals;
namespace dialer = zup::interop::dialer;
using component::quic::serve_test::ChildProcess;

// What the decrypted frames of one capture show.
struct Frames {
  double handshakeDone = -1;  // when the server's HANDSHAKE_DONE went
  double closed = -1;         // when its first CONNECTION_CLOSE of the application went
  std::string closeCodes;     // the codes of that frame
  // What the client sent besides the handshake: its HTTP/3 unidirectional streams (control
  // and QPACK, whose type bytes are no TUIC version) are all it may send; a bidirectional
  // stream or a datagram would be a TUIC command.
  int clientUniStreams = 0, clientCommands = 0;
  std::string out;            // tshark's lines, for failure messages
};

Frames ReadFrames(const std::string& pcap, const std::string& keys, uint16_t serverPort) {
  Frames f;
  int status = -1;
  f.out = dialer::CommandOutput("tshark -r " + pcap + " -o tls.keylog_file:" + keys +
                                    " -Y quic.frame_type -T fields -E occurrence=a -E aggregator=, "
                                    "-e frame.time_relative -e udp.srcport -e quic.frame_type "
                                    "-e quic.cc.error_code.app -e quic.stream.stream_id 2>/dev/null",
                                &status);
  EXPECT_EQ(status, 0) << f.out;
  const std::string server = std::to_string(serverPort);
  std::istringstream in(f.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream cols(line);
    std::string time, from, types, codes, streams;
    std::getline(cols, time, '\t');
    std::getline(cols, from, '\t');
    std::getline(cols, types, '\t');
    std::getline(cols, codes, '\t');
    std::getline(cols, streams, '\t');
    if (from != server) {
      std::istringstream ids(streams);
      for (std::string id; std::getline(ids, id, ',');) {
        if (std::atoll(id.c_str()) % 4 == 2) {
          f.clientUniStreams++;
        } else {
          f.clientCommands++;
        }
      }
    }
    std::istringstream each(types);
    for (std::string t; std::getline(each, t, ',');) {
      const int type = std::atoi(t.c_str());
      if (from != server) {
        f.clientCommands += type == 0x30 || type == 0x31;
        continue;
      }
      if (type == 0x1e && f.handshakeDone < 0) f.handshakeDone = std::atof(time.c_str());
      if (type == 0x1d && f.closed < 0) {
        f.closed = std::atof(time.c_str());
        f.closeCodes = codes;
      }
    }
  }
  return f;
}

TEST(TuicInboundNgtcp2, IdleClientClosedAfterAuthenticationTimeout) {
  const std::string missing = dialer::MissingPrograms({"gtlsclient", "tshark"});
  ASSERT_TRUE(missing.empty()) << missing;
  dialer::TempDir dir;
  const std::string pcap = dir.path() + "/lo.pcapng", keys = dir.path() + "/keys.log";

  config::TuicServer rec;
  rec.Listen = "127.0.0.1:0";
  rec.Users = std::map<std::string, std::string>{{"2dd61d93-75d8-4da4-ac0e-6aece7eac365", "pw"}};
  rec.AuthenticationTimeout = 1000;
  auto tunnel = std::make_shared<testing::FakeTunnel>();
  std::shared_ptr<Listener> l;
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto r = New(inbound::ListenConfig(), rec, tunnel);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (r) l = *r;
    co_return;
  }));
  ASSERT_TRUE(l);
  const uint16_t port = l->Servers()[0]->Addr().AddrPortValue().Port();
  ASSERT_NE(port, 0);

  std::string why;
  auto capture = dialer::Peer::Start({"tshark", "-i", "lo", "-f", "udp port " + std::to_string(port), "-w", pcap},
                                     [&pcap] { return std::ifstream(pcap).good(); }, "the capture file",
                                     dir.path() + "/tshark.log", &why);
  ASSERT_TRUE(capture) << why;

  int exitCode = -2;
  SteadyClock::duration took{};
  const std::string log = dir.path() + "/client.log";
  ASSERT_TRUE(RunFor(120s, [&]() -> awaitable<void> {
    co_await SleepFor(1s);  // the capture filter is compiled after the file appears
    // No URI: the client makes its connection and asks for nothing.
    ChildProcess client({"env", "SSLKEYLOGFILE=" + keys, "gtlsclient", "--timeout=60s", "--exit-on-all-streams-close",
                         "127.0.0.1", std::to_string(port)},
                        log);
    EXPECT_TRUE(client.Started());
    if (!client.Started()) co_return;
    const auto start = SteadyClock::now();
    exitCode = co_await client.Exit();
    took = SteadyClock::now() - start;
    co_await SleepFor(1s);  // the last packets reach the file
  }));
  capture.reset();
  (void)l->Close();

  EXPECT_LT(took, 30s) << "the server closed the idle client well before the client's own time-out\n"
                       << dialer::LogTail(log);
  const Frames f = ReadFrames(pcap, keys, port);
  EXPECT_GE(f.handshakeDone, 0) << "the handshake completed\n" << f.out << dialer::LogTail(log);
  EXPECT_EQ(f.clientCommands, 0) << "no bidirectional stream or datagram from the client\n" << f.out;
  EXPECT_GT(f.clientUniStreams, 0) << "its HTTP/3 streams were decrypted\n" << f.out;
  ASSERT_GE(f.closed, 0) << "the server closed the connection\n" << f.out << dialer::LogTail(log);
  EXPECT_EQ(f.closeCodes, "4294967282") << "0xfffffff2, AuthenticationTimeout\n" << f.out;
  EXPECT_GE(f.closed - f.handshakeDone, 0.9) << "armed after the handshake\n" << f.out;
  EXPECT_EQ(exitCode, 0) << "the client saw the close as the end of its connection\n" << dialer::LogTail(log);
}

}  // namespace engine::listener::tuic::ngtcp2_idle
