/*
 * Checks the process lookup at three levels: the mode's text form, the row search in hand-built
 * owner tables, and the full lookup for sockets the test opens itself. Table writes rows through
 * the same layout that Search reads with, so an offset wrong in both would go unseen; the literal
 * numbers that close the table test pin one layout down. The socket test compares with the target
 * of /proc/self/exe and needs a system that has it.
 */
#include "core/engine/component/process/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/engine/component/process/searcher.h"

namespace engine::component::process {
namespace {

TEST(FindProcessMode, Texts) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  };
  // One mode object runs through the cases in order, so the rejected "never" comes right after
  // "strict" and that value is expected to remain.
  const Case cases[] = {{"ALWAYS", true, "always"}, {"Always", true, "always"}, {"off", true, "off"},
                        {"strict", true, "strict"}, {"never", false, "strict"}};
  FindProcessMode m = FindProcessMode::kOff;
  for (const auto& c : cases) {
    EXPECT_EQ(m.Set(c.text).has_value(), c.ok) << c.text;
    EXPECT_EQ(m.String(), c.want) << c.text;
  }
  EXPECT_EQ(m.Set("x").error().Message(), "invalid find process mode");
  EXPECT_EQ(FindProcessMode::FromRaw(7).String(), "strict");
  EXPECT_EQ(FindProcessMode().String(), "strict");
}

// Builds an owner table as the system lays it out: a native 32-bit count, then the rows.
struct Table {
  searcher s;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4);
  // The address is copied whole, so the caller must pick V4 or V6 to match the layout's ipSize.
  // Port 5353 is 0x14E9 and goes in as 0x14, 0xE9, while the other numbers keep native order.
  void Row(uint32_t state, std::vector<uint8_t> ip, uint16_t port, uint32_t pid) {
    std::vector<uint8_t> row(static_cast<size_t>(s.itemSize));
    auto put32 = [&](int at, uint32_t v) { std::memcpy(row.data() + at, &v, 4); };
    // UDP layouts have a state offset of -1, which would write in front of the row.
    if (s.tcpState >= 0) put32(s.tcpState, state);
    row[static_cast<size_t>(s.port)] = static_cast<uint8_t>(port >> 8);
    row[static_cast<size_t>(s.port) + 1] = static_cast<uint8_t>(port);
    std::memcpy(row.data() + s.ip, ip.data(), ip.size());
    put32(s.pid, pid);
    bytes.insert(bytes.end(), row.begin(), row.end());
    uint32_t n;
    std::memcpy(&n, bytes.data(), 4);
    n++;
    std::memcpy(bytes.data(), &n, 4);
  }
};

std::vector<uint8_t> V4(std::string_view s) {
  auto b = IP::MustParse(s).As4();
  return {b.begin(), b.end()};
}
std::vector<uint8_t> V6(std::string_view s) {
  auto b = IP::MustParse(s).As16();
  return {b.begin(), b.end()};
}

TEST(Searcher, WindowsTables) {
  Table udp4{NewSearcher(false, false)};
  udp4.Row(0, V4("10.0.0.2"), 5353, 11);
  udp4.Row(0, V4("0.0.0.0"), 5353, 12);
  EXPECT_EQ(*udp4.s.Search(udp4.bytes, IP::MustParse("192.168.1.5"), 5353), 12u);
  EXPECT_EQ(*udp4.s.Search(udp4.bytes, IP::MustParse("10.0.0.2"), 5353), 11u);
  EXPECT_EQ(udp4.s.Search(udp4.bytes, IP::MustParse("10.0.0.2"), 5354).error().Message(), "process not found");

  Table tcp4{NewSearcher(false, true)};
  tcp4.Row(2, V4("0.0.0.0"), 8080, 20);     // a listener
  tcp4.Row(5, V4("10.0.0.9"), 8080, 21);    // established elsewhere
  tcp4.Row(5, V4("192.168.1.5"), 8080, 22);
  EXPECT_EQ(*tcp4.s.Search(tcp4.bytes, IP::MustParse("192.168.1.5"), 8080), 22u);
  EXPECT_FALSE(tcp4.s.Search(tcp4.bytes, IP::MustParse("192.168.1.6"), 8080).has_value());

  Table tcp6{NewSearcher(true, true)};
  tcp6.Row(5, V6("::ffff:10.0.0.1"), 443, 4);
  tcp6.Row(5, V6("2001:db8::1"), 443, 30);
  EXPECT_EQ(*tcp6.s.Search(tcp6.bytes, IP::MustParse("10.0.0.1"), 443), 4u);
  EXPECT_EQ(*tcp6.s.Search(tcp6.bytes, IP::MustParse("2001:db8::1"), 443), 30u);

  Table udp6{NewSearcher(true, false)};
  udp6.Row(0, V6("::"), 53, 40);
  EXPECT_EQ(*udp6.s.Search(udp6.bytes, IP::MustParse("fe80::2"), 53), 40u);

  // A count beyond the bytes present stops at the end of the buffer.
  auto cut = tcp4.bytes;
  // The count and three 24-byte rows make 76 bytes. With 66 left, the third row (bytes 52 to 75)
  // is incomplete, so owner 22 is not found although the count still says 3.
  cut.resize(cut.size() - 10);
  EXPECT_FALSE(tcp4.s.Search(cut, IP::MustParse("192.168.1.5"), 8080).has_value());

  // Layouts as the system defines them.
  auto l = NewSearcher(true, true);
  EXPECT_EQ((std::vector<int>{l.itemSize, l.port, l.ip, l.ipSize, l.pid, l.tcpState}),
            (std::vector<int>{56, 20, 0, 16, 52, 48}));
}

std::string SelfExe() {
  char buf[4096];
  // readlink adds no terminating zero, so the length it returns bounds the string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Reads back the port the system chose when a socket was bound to port 0 or connected without a
// bind, in host order.
uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(FindProcessName, OwnSockets) {
  sockaddr_in lo{};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ln = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&lo), sizeof(lo)), 0);
  ASSERT_EQ(listen(ln, 4), 0);
  sockaddr_in to = lo;
  to.sin_port = htons(LocalPort(ln));
  int cl = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the handshake from the listen backlog, so this returns without an accept.
  ASSERT_EQ(connect(cl, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);

  const auto self = SelfExe();
  auto tcp = FindProcessName("tcp", IP::MustParse("127.0.0.1"), LocalPort(cl));
  ASSERT_TRUE(tcp.has_value()) << tcp.error().Message();
  EXPECT_EQ(tcp->path, self);
  EXPECT_EQ(tcp->uid, static_cast<uint32_t>(getuid()));
  auto again = FindProcessName("tcp", IP::MustParse("127.0.0.1"), LocalPort(cl));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->path, self);
  // A socket bound to every address answers for any source address.
  auto u = FindProcessName("udp", IP::MustParse("192.168.1.5"), LocalPort(udp));
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->path, self);
  EXPECT_EQ(BaseName(u->path), BaseName(self));
  // The listener is no connection: its port does not give a TCP owner for another address.
  EXPECT_FALSE(FindProcessName("tcp", IP::MustParse("127.0.0.2"), LocalPort(ln)).has_value());
  EXPECT_EQ(FindProcessName("icmp", IP::MustParse("127.0.0.1"), 1).error().Message(), "invalid network");
  close(cl);
  close(ln);
  close(udp);
}

TEST(FindProcessName, Helpers) {
  EXPECT_EQ(BaseName("C:\\Program Files\\App\\app.exe"), "app.exe");
  EXPECT_EQ(BaseName("/usr/bin/curl"), "curl");
  EXPECT_EQ(BaseName(":System"), ":System");
  EXPECT_EQ(FindPackageName({}).error().Message(), "not support on this platform");
}

}  // namespace
}  // namespace engine::component::process
