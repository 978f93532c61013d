/*
 * Measures how fast the SOCKS5 and SSH outbound adapters download a fixed body, against curl and
 * `ssh -W` doing the same over loopback. One in-process HTTP server feeds all four sides, and both
 * comparisons run in alternating rounds that end in a median ratio. The SOCKS5 part comes first
 * and its coroutine starts that server, so the SSH part depends on it having run and on the
 * listener still being open. Only the SOCKS5 part decides the exit status.
 */
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/adapters/body_server.h"
#include "bench/async_rounds.h"
#include "core/engine/adapter/outbound/interop/peer.h"
#include "core/engine/adapter/outbound/socks5.h"
#include "core/engine/adapter/outbound/ssh.h"
#include "core/engine/common/socket/tcp.h"

using namespace engine;
using namespace engine::adapter::outbound;
using namespace std::chrono_literals;

namespace {

// 268435456 bytes. The server writes whole 256 KiB chunks, and this is exactly 1024 of them, so
// the bytes sent match the Content-Length it announces.
constexpr size_t kBody = 256u << 20;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// SSH channel throughput: our adapter's direct-tcpip channel against `ssh -W`, both through one
// sshd on loopback to the same server. Prints nothing and returns false when sshd cannot run.
bool SshBench(uint16_t port) {
  interop::TempDir dir;
  const std::string d = dir.Path().string();
  // Both keys get an empty passphrase because nobody is there to type one: sshd loads the host key
  // unattended and the client runs in batch mode.
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host >/dev/null 2>&1 && ssh-keygen -q -t ed25519 -N '' -f " +
                   d + "/client >/dev/null 2>&1").c_str()) != 0) {
    std::printf("ssh_adapter_vs_openssh: skipped (ssh-keygen failed)\n");
    return false;
  }
  dir.Write("authorized_keys", interop::ReadText(dir.File("client.pub")));
  // As root, sshd may refuse to start without its privilege separation directory. The result is
  // ignored, since the directory may already exist.
  if (::getuid() == 0) ::mkdir("/run/sshd", 0755);
  // -D keeps sshd in the foreground as a direct child and -e sends its log to stderr. StrictModes
  // is off so that the modes of the temporary folder cannot make sshd reject the key file.
  interop::Peer sshd({"/usr/sbin/sshd", "-D", "-e", "-f", "{dir}/sshd_config"}, "sshd_config",
                     "Port {port}\nListenAddress 127.0.0.1\nHostKey " + dir.File("host") + "\nPidFile {dir}/sshd.pid\n"
                     "AuthorizedKeysFile " + dir.File("authorized_keys") + "\nStrictModes no\nUsePAM no\n"
                     "PubkeyAuthentication yes\nPasswordAuthentication no\nPermitRootLogin yes\nAllowTcpForwarding yes\n");
  if (!sshd.Ready()) {
    std::printf("ssh_adapter_vs_openssh: skipped (sshd did not start: %s)\n", sshd.Log().c_str());
    return false;
  }
  const passwd* pw = ::getpwuid(::getuid());
  const std::string user = pw ? pw->pw_name : "root";
  zup::bench::RatioRounds rounds("ssh_adapter_vs_openssh");
  bool complete = false;
  // The result of RunFor is not needed here: complete is assigned last, so an early co_return or a
  // timeout leaves it false.
  RunFor(300s, [&]() -> awaitable<void> {
    SshOption o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = sshd.Port();
    o.UserName = user;
    o.PrivateKey = interop::ReadText(dir.File("client"));
    auto a = NewSsh(o);
    if (!a) {
      std::printf("ssh adapter: %s\n", a.error().Message().c_str());
      co_return;
    }
    // MB/s, 0 when the fetch failed.
    auto adapter = [&]() -> awaitable<double> {
      auto m = std::make_shared<Metadata>();
      m->DstIP = IP::MustParse("127.0.0.1");
      m->DstPort = port;
      // The clock starts before the dial, so connection set-up counts, as it does for the ssh
      // process on the other side.
      auto t0 = std::chrono::steady_clock::now();
      auto c = co_await (*a)->DialContext({}, m);
      if (!c) {
        std::printf("ssh dial: %s\n", c.error().Message().c_str());
        co_return 0.0;
      }
      size_t got = co_await zup::bench::FetchHttpBody(*c);
      double s = Seconds(std::chrono::steady_clock::now() - t0);
      // got includes the HTTP head, so a whole answer exceeds kBody, while the rate counts the
      // body alone: 2 s gives 268435456 / 2 / 1e6 = 134.2 MB/s.
      co_return got >= kBody ? kBody / s / 1e6 : 0.0;
    };
    // The doubled backslashes leave the escapes for the shell's printf to expand. The pipeline's
    // exit status is that of ssh, its last command.
    const std::string cmd = "printf 'GET / HTTP/1.1\\r\\n\\r\\n' | ssh -q -p " + std::to_string(sshd.Port()) + " -i " +
                            dir.File("client") +
                            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -W 127.0.0.1:" +
                            std::to_string(port) + " " + user + "@127.0.0.1 > /dev/null";
    auto openssh = [&]() -> awaitable<double> {
      auto t1 = std::chrono::steady_clock::now();
      const char* line = cmd.c_str();
      // std::system blocks until ssh ends. On the loop thread it would also stop the server
      // coroutine that ssh is reading from, and neither would finish.
      int rc = co_await RunBlocking([line] { return std::system(line); });
      double s = Seconds(std::chrono::steady_clock::now() - t1);
      co_return rc == 0 ? kBody / s / 1e6 : 0.0;
    };
    auto round = [&](double ours, double theirs) {
      if (ours == 0 || theirs == 0) {
        std::printf("ssh benchmark did not complete (ours %.1f MB/s, ssh -W %.1f MB/s)\n", ours, theirs);
        return false;
      }
      rounds.Add(ours / theirs, "ssh adapter channel %.1f MB/s, ssh -W %.1f MB/s (%zu MiB)", ours, theirs, kBody >> 20);
      return true;
    };
    complete = co_await zup::bench::AlternateAsync(adapter, openssh, round);
  });
  if (!complete) return false;
  rounds.PrintMedian();
  return true;
}

}  // namespace

int main() {
  auto dante = interop::StartDante();
  if (!dante.Ready()) {
    std::printf("danted did not start: %s\n", dante.Log().c_str());
    return 1;
  }
  // Port 0 lets the kernel pick a free port, which is read back below for the URLs and dials.
  auto lr = ListenTCP(AddrPort(IP::MustParse("127.0.0.1"), 0));
  if (!lr) return 1;
  std::shared_ptr<TCPListener> l = std::move(*lr);
  uint16_t port = l->Addr().Port();
  zup::bench::RatioRounds rounds("socks5_adapter_vs_curl");
  bool complete = false;
  bool ok = RunFor(300s, [&]() -> awaitable<void> {
    // The accept loop has to be spawned before the first fetch, and it holds its own reference to
    // the listener.
    Spawn(zup::bench::ServeHttpBody(l, kBody));
    Socks5Option o;
    o.Name = "bench";
    o.Server = "127.0.0.1";
    o.Port = dante.Port();
    auto a = NewSocks5(o);
    if (!a) co_return;
    // Ours: CONNECT through dante, ask, read the whole answer (MB/s, 0 when it failed).
    auto adapter = [&]() -> awaitable<double> {
      auto m = std::make_shared<Metadata>();
      m->DstIP = IP::MustParse("127.0.0.1");
      m->DstPort = port;
      auto t0 = std::chrono::steady_clock::now();
      auto c = co_await (*a)->DialContext({}, m);
      if (!c) co_return 0.0;
      size_t got = co_await zup::bench::FetchHttpBody(*c);
      double s = Seconds(std::chrono::steady_clock::now() - t0);
      co_return got >= kBody ? kBody / s / 1e6 : 0.0;
    };
    // curl's own SOCKS5 client against the same dante and server.
    const std::string cmd = "curl -s -o /dev/null --socks5 127.0.0.1:" + std::to_string(dante.Port()) +
                            " http://127.0.0.1:" + std::to_string(port) + "/";
    auto curl = [&]() -> awaitable<double> {
      auto t1 = std::chrono::steady_clock::now();
      const char* line = cmd.c_str();  // a plain capture: the pool thread only reads it
      int rc = co_await RunBlocking([line] { return std::system(line); });
      double s = Seconds(std::chrono::steady_clock::now() - t1);
      // curl exits with an error when the body is shorter than its Content-Length, so a zero
      // status stands for a full download.
      co_return rc == 0 ? kBody / s / 1e6 : 0.0;
    };
    auto round = [&](double ours, double curls) {
      if (ours == 0 || curls == 0) {
        std::printf("benchmark did not complete (ours %.1f MB/s, curl %.1f MB/s)\n", ours, curls);
        return false;
      }
      // Above 1 the adapter was faster: 900 MB/s against 600 MB/s gives 1.5.
      rounds.Add(ours / curls, "socks5 adapter via dante %.1f MB/s, curl --socks5 via dante %.1f MB/s (%zu MiB)", ours,
                 curls, kBody >> 20);
      return true;
    };
    complete = co_await zup::bench::AlternateAsync(adapter, curl, round);
  });
  if (!ok || !complete) return 1;
  rounds.PrintMedian();
  std::fflush(stdout);
  // The result is dropped, so a machine without a working sshd still exits with 0.
  SshBench(port);  // the server task started above keeps serving
  (void)l->Close();
  return 0;
}
