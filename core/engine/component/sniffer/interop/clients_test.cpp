// The first bytes of real clients, sniffed as the tunnel sniffs them: a TCP listener hands each
// accepted stream to the dispatcher; UDP datagrams go through the wrapped packet sender.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/sniffer/dispatcher.h"
#include "core/engine/component/sniffer/quic.h"
#include "core/engine/component/sniffer/testutil_test.h"
#include "tests/interop/dialer/peer_rule.h"

extern char** environ;

namespace engine::component::sniffer {
namespace {

using namespace std::chrono_literals;
using testutil::Bytes;

using zup::interop::dialer::CasesNotRun;
using zup::interop::dialer::MissingPrograms;

// A client process with its output thrown away; killed when the test is done with it.
class Client {
 public:
  explicit Client(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Client() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// What the dispatcher made of the first connection on a fresh loopback port.
struct TCPResult {
  bool sniffed = false;
  std::string host;
  Bytes first_bytes;
};

TCPResult SniffFirstConnection(Config cfg, uint16_t sniff_port, const std::function<std::vector<std::string>(uint16_t)>& argv) {
  TCPResult out;
  auto [d, err] = NewDispatcher(cfg);
  EXPECT_FALSE(err);
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(ln.has_value());
    if (!ln) co_return;
    Client client(argv((*ln)->Addr().AddrPortValue().Port()));
    EXPECT_TRUE(client.Started());
    auto accepted = co_await (*ln)->Accept();
    EXPECT_TRUE(accepted.has_value());
    if (!accepted) co_return;
    auto m = std::make_shared<constant::Metadata>();
    m->SrcIP = IP::V4(127, 0, 0, 1);
    m->SrcPort = 40000;
    m->DstIP = IP::V4(198, 51, 100, 7);
    m->DstPort = sniff_port;
    auto conn = common::net::NewBufferedConn(*accepted);
    out.sniffed = co_await d->TCPSniff(conn, m);
    out.host = m->Host;
    auto kept = conn->Reader()->BufferedBytes();
    out.first_bytes.assign(kept.begin(), kept.end());
    conn->Close();
  }));
  return out;
}

Config With(Type kind) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[kind] = {true, {}};
  return c;
}

TEST(RealClients, TLSClientHellos) {
  struct Case {
    const char* program;
    std::function<std::vector<std::string>(uint16_t)> argv;
    const char* want;
  };
  const Case cases[] = {
      {"openssl",
       [](uint16_t p) {
         return std::vector<std::string>{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(p),
                                         "-servername", "OpenSSL.Example.com"};
       },
       "OpenSSL.Example.com"},
      {"openssl",
       [](uint16_t p) {
         return std::vector<std::string>{"openssl", "s_client", "-tls1_2", "-connect",
                                         "127.0.0.1:" + std::to_string(p), "-servername", "tls12.example.net"};
       },
       "tls12.example.net"},
      {"gnutls-cli",
       [](uint16_t p) {
         return std::vector<std::string>{"gnutls-cli", "--insecure", "--port", std::to_string(p), "--sni-hostname",
                                         "gnutls.example.org", "127.0.0.1"};
       },
       "gnutls.example.org"},
      {"curl",
       [](uint16_t p) {
         const std::string port = std::to_string(p);
         return std::vector<std::string>{"curl", "-sk", "--max-time", "5", "--resolve",
                                         "curl.example.org:" + port + ":127.0.0.1",
                                         "https://curl.example.org:" + port + "/"};
       },
       "curl.example.org"},
  };
  CasesNotRun not_run;
  for (const auto& c : cases) {
    if (auto why = MissingPrograms({c.program}); !why.empty()) {
      not_run.Add(c.program, why);
      continue;
    }
    auto got = SniffFirstConnection(With(Type::TLS), 443, c.argv);
    EXPECT_TRUE(got.sniffed) << c.program << " " << c.want;
    EXPECT_EQ(got.host, c.want) << c.program;
    // The same bytes read by the parser alone, and kept whole for the relay.
    auto direct = SniffTLS(got.first_bytes);
    ASSERT_TRUE(direct.has_value()) << c.program << ": " << direct.error().Message();
    EXPECT_EQ(*direct, c.want);
  }
  ZUP_SKIP_CASES_NOT_RUN(not_run);
}

std::string TempDir(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / ("zup-sniffer-" + tag + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::vector<std::string> Chromium(const std::string& profile, std::vector<std::string> extra, const std::string& url) {
  std::vector<std::string> argv = {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                   "--user-data-dir=" + profile,
                                   "--host-resolver-rules=MAP chrome.example.com 127.0.0.1"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return argv;
}

// Chromium's hello carries a post-quantum key share: about 2 KB, more than one record's worth
// of what older clients send.
TEST(RealClients, ChromiumClientHello) {
  ZUP_NEED_PROGRAMS("chromium");
  const std::string profile = TempDir("chromium-tls");
  auto got = SniffFirstConnection(With(Type::TLS), 443, [&](uint16_t p) {
    return Chromium(profile, {}, "https://chrome.example.com:" + std::to_string(p) + "/");
  });
  // Chromium's helper processes may still write there as it ends: clean-up is best effort.
  std::error_code removed;
  std::filesystem::remove_all(profile, removed);
  EXPECT_TRUE(got.sniffed);
  EXPECT_EQ(got.host, "chrome.example.com");
  EXPECT_GT(got.first_bytes.size(), 1500u);
}

TEST(RealClients, HTTPRequests) {
  struct Case {
    const char* program;
    std::function<std::vector<std::string>(uint16_t)> argv;
    const char* want;
  };
  const Case cases[] = {
      {"curl",
       [](uint16_t p) {
         const std::string port = std::to_string(p);
         return std::vector<std::string>{"curl", "-s", "--max-time", "5", "--resolve",
                                         "Plain.Example:" + port + ":127.0.0.1", "http://Plain.Example:" + port + "/x"};
       },
       "plain.example"},
      {"curl",
       [](uint16_t p) {
         const std::string port = std::to_string(p);
         return std::vector<std::string>{"curl", "-s", "--http2-prior-knowledge", "--max-time", "5", "--resolve",
                                         "h2.example.com:" + port + ":127.0.0.1", "http://h2.example.com:" + port + "/"};
       },
       "h2.example.com"},
      {"nghttp",
       [](uint16_t p) {
         return std::vector<std::string>{"nghttp", "-t", "5", "-H", ":authority: NGHTTP.example.net:8080",
                                         "http://127.0.0.1:" + std::to_string(p) + "/"};
       },
       "nghttp.example.net"},
  };
  CasesNotRun not_run;
  for (const auto& c : cases) {
    if (auto why = MissingPrograms({c.program}); !why.empty()) {
      not_run.Add(c.program, why);
      continue;
    }
    auto got = SniffFirstConnection(With(Type::HTTP), 80, c.argv);
    EXPECT_TRUE(got.sniffed) << c.program << " " << c.want;
    EXPECT_EQ(got.host, c.want) << c.program;
  }
  ZUP_SKIP_CASES_NOT_RUN(not_run);
}

// A pcap file of UDP datagrams from 127.0.0.1:50000 to 127.0.0.1:443, raw IPv4 link type.
void WritePcap(const std::string& path, const std::vector<Bytes>& datagrams) {
  Bytes f;
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto le16 = [&](uint16_t v) {
    f.push_back(static_cast<uint8_t>(v));
    f.push_back(static_cast<uint8_t>(v >> 8));
  };
  le32(0xa1b2c3d4);
  le16(2);
  le16(4);
  le32(0);
  le32(0);
  le32(65535);
  le32(101);  // LINKTYPE_RAW
  uint32_t ts = 1700000000;
  for (const auto& d : datagrams) {
    const size_t len = 28 + d.size();
    le32(ts++);
    le32(0);
    le32(static_cast<uint32_t>(len));
    le32(static_cast<uint32_t>(len));
    Bytes ip = {0x45, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0, 0, 0x40, 0, 64, 17, 0, 0,
                127, 0, 0, 1, 127, 0, 0, 1};
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(ip[i]) << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    const size_t ulen = 8 + d.size();
    Bytes udp = {0xc3, 0x50, 0x01, 0xbb, static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen), 0, 0};
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), udp.begin(), udp.end());
    f.insert(f.end(), d.begin(), d.end());
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
}

// What tshark prints for the datagrams' QUIC Initials, given its output options.
std::string Tshark(const std::vector<Bytes>& datagrams, const std::string& options) {
  const auto dir = std::filesystem::temp_directory_path() / ("zup-sniffer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string pcap = (dir / "initials.pcap").string();
  const std::string out = (dir / "tshark.txt").string();
  WritePcap(pcap, datagrams);
  const std::string cmd = "tshark -n -r " + pcap + " -d udp.port==443,quic " + options + " > " + out + " 2>/dev/null";
  int rc = std::system(cmd.c_str());
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  return rc == 0 ? text : std::string();
}

// tshark's reading of the server names in the datagrams' QUIC Initials.
std::string TsharkSNI(const std::vector<Bytes>& datagrams) {
  std::istringstream lines(Tshark(datagrams, "-T fields -e tls.handshake.extensions_server_name"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) return line;
  }
  return "";
}

// The number in attribute `attr` of the first PDML field named `field` at or after `from`.
std::optional<size_t> PdmlNumber(const std::string& pdml, const std::string& field, const std::string& attr,
                                 size_t from = 0) {
  const size_t at = pdml.find("name=\"" + field + "\"", from);
  if (at == std::string::npos) return std::nullopt;
  const size_t tag_end = pdml.find('>', at);
  const size_t a = pdml.find(" " + attr + "=\"", at);
  if (a == std::string::npos || a > tag_end) return std::nullopt;
  return std::stoul(pdml.substr(a + attr.size() + 3));
}

// Where the server name ends in the client's CRYPTO stream, by tshark's decoding of the whole
// flight: the name's position in the reassembled hello, which starts with the handshake type.
std::optional<size_t> TsharkNameEnd(const std::vector<Bytes>& datagrams) {
  const std::string pdml = Tshark(datagrams, "-T pdml");
  const size_t name = pdml.find("name=\"tls.handshake.extensions_server_name\"");
  if (name == std::string::npos) return std::nullopt;
  const size_t hello = pdml.rfind("name=\"tls.handshake.type\"", name);
  if (hello == std::string::npos) return std::nullopt;
  auto base = PdmlNumber(pdml, "tls.handshake.type", "pos", hello);
  auto pos = PdmlNumber(pdml, "tls.handshake.extensions_server_name", "pos", name);
  auto size = PdmlNumber(pdml, "tls.handshake.extensions_server_name", "size", name);
  if (!base || !pos || !size || *pos < *base) return std::nullopt;
  return *pos - *base + *size;
}

// How far one datagram's CRYPTO frames, as tshark decrypts them, cover the stream from its start.
size_t TsharkContiguousCrypto(const Bytes& datagram) {
  std::istringstream line(Tshark({datagram}, "-T fields -E separator=: -e quic.crypto.offset -e quic.crypto.length"));
  std::string offsets, lengths;
  std::getline(line, offsets, ':');
  std::getline(line, lengths);
  std::vector<std::pair<size_t, size_t>> ranges;
  std::istringstream o(offsets), l(lengths);
  for (std::string a, b; std::getline(o, a, ',') && std::getline(l, b, ',');) {
    ranges.emplace_back(std::stoul(a), std::stoul(a) + std::stoul(b));
  }
  std::sort(ranges.begin(), ranges.end());
  size_t end = 0;
  for (auto [from, to] : ranges) {
    if (from > end) break;
    end = std::max(end, to);
  }
  return end;
}

// The first flight a QUIC client sends to a UDP socket of ours: what arrives within a short
// while after the first datagram.
std::vector<Bytes> FirstFlight(const std::function<std::vector<std::string>(uint16_t)>& argv, size_t at_most) {
  std::vector<Bytes> datagrams;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t alen = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen);
  {
    Client client(argv(ntohs(a.sin_port)));
    EXPECT_TRUE(client.Started());
    for (int wait = 20000; datagrams.size() < at_most;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait) <= 0) break;
      uint8_t buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      datagrams.emplace_back(buf, buf + n);
      wait = 200;
    }
  }
  ::close(fd);
  return datagrams;
}

struct QUICResult {
  std::string host;
  size_t datagrams_needed = 0;  // how many datagrams had been sent when the name was found
};

// The datagrams through the dispatcher's wrapped sender, one by one, then DoSniff.
QUICResult SniffDatagrams(const std::vector<Bytes>& datagrams) {
  QUICResult out;
  auto [d, err] = NewDispatcher(With(Type::QUIC));
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->SrcIP = IP::V4(127, 0, 0, 1);
  m->SrcPort = 50000;
  m->DstIP = IP::V4(198, 51, 100, 8);
  m->DstPort = 443;
  auto inner = std::make_shared<testutil::RecordingSender>();
  auto sender = d->UDPSniff(testutil::Packet(datagrams[0], m), inner);
  EXPECT_NE(sender, inner);
  auto* quic = dynamic_cast<quicPacketSender*>(sender.get());
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    for (const auto& dg : datagrams) {
      co_await sender->Send(testutil::Packet(dg, m));
      if (out.datagrams_needed == 0 && quic && !quic->Sniffed().empty()) out.datagrams_needed = inner->sent.size();
    }
    auto r = co_await sender->DoSniff(m);
    EXPECT_TRUE(r.has_value());
  }));
  EXPECT_EQ(inner->sent, datagrams);
  EXPECT_EQ(m->SniffHost, m->Host);
  out.host = m->Host;
  return out;
}

// ngtcp2's client: the wrapped sender reads the name from its Initials, and tshark, decrypting
// the same datagrams, agrees. (The client picks the name it sends for an address itself.)
TEST(RealClients, NgtcpInitials) {
  ZUP_NEED_PROGRAMS("gtlsclient");
  auto datagrams = FirstFlight(
      [](uint16_t p) { return std::vector<std::string>{"gtlsclient", "-q", "--timeout=3s", "127.0.0.1", std::to_string(p)}; },
      4);
  ASSERT_FALSE(datagrams.empty());
  auto got = SniffDatagrams(datagrams);
  EXPECT_FALSE(got.host.empty());
  ZUP_NEED_PROGRAMS("tshark");
  EXPECT_EQ(TsharkSNI(datagrams), got.host);
}

// Chromium's post-quantum ClientHello usually does not fit one Initial: it comes in two
// datagrams, and the name is found as soon as the datagrams carrying it have passed.
TEST(RealClients, ChromiumInitialsAcrossTwoDatagrams) {
  ZUP_NEED_PROGRAMS("chromium");
  const std::string profile = TempDir("chromium-quic");
  auto datagrams = FirstFlight(
      [&](uint16_t p) {
        const std::string origin = "chrome.example.com:" + std::to_string(p);
        return Chromium(profile, {"--enable-quic", "--origin-to-force-quic-on=" + origin}, "https://" + origin + "/");
      },
      2);
  // Chromium's helper processes may still write there as it ends: clean-up is best effort.
  std::error_code removed;
  std::filesystem::remove_all(profile, removed);
  ASSERT_EQ(datagrams.size(), 2u);
  auto got = SniffDatagrams(datagrams);
  EXPECT_EQ(got.host, "chrome.example.com");
  EXPECT_GE(got.datagrams_needed, 1u);
  ZUP_NEED_PROGRAMS("tshark");
  EXPECT_EQ(TsharkSNI(datagrams), "chrome.example.com");
  // Whether the name lies in the first datagram is Chromium's choice (its key shares and the
  // order it scatters CRYPTO frames in vary by version and run). The sniffer reads it as soon
  // as the stream is whole from its start to the end of the name, even with the hello's rest
  // still to come; tshark says where the name ends and what the first datagram covers.
  auto name_end = TsharkNameEnd(datagrams);
  ASSERT_TRUE(name_end.has_value());
  const bool first_suffices = *name_end <= TsharkContiguousCrypto(datagrams[0]);
  EXPECT_EQ(got.datagrams_needed, first_suffices ? 1u : 2u) << "name ends at " << *name_end;
}

}  // namespace
}  // namespace engine::component::sniffer
