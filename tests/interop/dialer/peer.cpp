#include "tests/interop/dialer/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/engine/common/peer/peer.h"

extern char** environ;

namespace zup::interop::dialer {

namespace {

bool MakeAddr(const std::string& host, uint16_t port, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof *ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

namespace {

bool Binds(const sockaddr_storage& ss, socklen_t len, int type) {
  int fd = socket(ss.ss_family, type, 0);
  if (fd < 0) return false;
  bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

// The first port the kernel hands out to outgoing connections and to bind(0).
uint16_t EphemeralLow() {
  FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  unsigned lo = 32768, hi = 60999;
  if (f) {
    if (fscanf(f, "%u %u", &lo, &hi) != 2) lo = 32768;
    fclose(f);
  }
  return static_cast<uint16_t>(lo);
}

// Claims the port for this process among the test processes of one user: a lock on a file
// named after it, held until the process ends. A port free a moment ago may be handed to a
// parallel test as well before either peer binds it (a slow peer takes a second); the lock
// keeps every other test process from handing it out while this one lives.
bool ClaimPort(uint16_t port) {
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / ("zup-ports-" + std::to_string(getuid()))).string();
    mkdir(d.c_str(), 0700);
    return d;
  }();
  static std::mutex mu;
  static std::set<uint16_t> mine;
  std::lock_guard<std::mutex> lock(mu);
  if (mine.count(port)) return false;
  const std::string file = dir + "/" + std::to_string(port);
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no lock directory: the bind checks alone decide
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  mine.insert(port);  // the descriptor stays open, and the lock with it, until the process ends
  return true;
}

}  // namespace

uint16_t FreePort(const std::string& host) {
  sockaddr_storage ss;
  socklen_t len;
  if (!MakeAddr(host, 0, &ss, &len)) return 0;
  // Below the ephemeral range, so no outgoing connection of a parallel test can take the port
  // between this check and the peer's bind; free for TCP and UDP, as DNS and SOCKS peers
  // listen on both.
  const uint16_t high = EphemeralLow();
  const uint16_t low = 10000;
  if (high > low + 100) {
    static std::atomic<uint32_t> next{static_cast<uint32_t>(getpid()) * 7919u};
    for (int attempt = 0; attempt < 500; attempt++) {
      uint16_t port = static_cast<uint16_t>(low + next.fetch_add(4099) % (high - low));
      if (ss.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
      else
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
      if (Binds(ss, len, SOCK_STREAM) && Binds(ss, len, SOCK_DGRAM) && ClaimPort(port)) return port;
    }
  }
  MakeAddr(host, 0, &ss, &len);
  int fd = socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  close(fd);
  return port;
}

std::string ProgramPath(const std::string& name) {
  // A name with a slash is a path already (a program the test built or wrote).
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string p = dir + "/" + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
    start = end + 1;
  }
  return {};
}

bool HaveProgram(const std::string& name) { return !ProgramPath(name).empty(); }

std::string SourcePath(const std::string& relative) {
  static const std::string root = [] {
    if (const char* env = std::getenv("ZUP_SOURCE_DIR"); env && *env) return std::string(env);
    std::error_code ec;
    auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    for (; !ec && !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
      std::ifstream cache(dir / "CMakeCache.txt");
      std::string line;
      while (std::getline(cache, line)) {
        if (line.starts_with("CMAKE_HOME_DIRECTORY:INTERNAL=")) return line.substr(line.find('=') + 1);
      }
    }
    return std::string(".");
  }();
  return (std::filesystem::path(root) / relative).string();
}

std::string CommandOutput(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

namespace {

// The inodes of the sockets in the state on the port, in this network namespace: TCP ones
// listening (0x0A), or UDP ones bound (0x07).
std::set<unsigned long> SocketInodes(uint16_t port, bool udp) {
  std::set<unsigned long> out;
  const unsigned want = udp ? 0x07 : 0x0A;
  static constexpr const char* kTCP[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  static constexpr const char* kUDP[] = {"/proc/net/udp", "/proc/net/udp6"};
  for (const char* table : udp ? kUDP : kTCP) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode"
      char local[64], remote[64];
      unsigned state = 0, uid = 0, timeout = 0;
      unsigned long inode = 0;
      if (std::sscanf(line.c_str(), "%*s %63s %63s %x %*s %*s %*s %u %u %lu", local, remote, &state, &uid, &timeout,
                      &inode) != 6) {
        continue;
      }
      const char* colon = std::strrchr(local, ':');
      if (state == want && colon && std::strtoul(colon + 1, nullptr, 16) == port) out.insert(inode);
    }
  }
  return out;
}

// The process and every process below it.
std::set<pid_t> ProcessTree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": the name in parentheses may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    parents.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid));
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      if (tree.count(parent) && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

// Whether the process, or one below it, holds one of the sockets.
bool HoldsSocket(pid_t pid, uint16_t port, bool udp) {
  const std::set<unsigned long> inodes = SocketInodes(port, udp);
  if (inodes.empty()) return false;
  auto holds = [&](pid_t p) {
    return std::any_of(inodes.begin(), inodes.end(),
                       [&](unsigned long inode) { return engine::peer::processHoldsSocket(p, inode); });
  };
  if (holds(pid)) return true;
  for (pid_t p : ProcessTree(pid)) {
    if (p != pid && holds(p)) return true;
  }
  return false;
}

}  // namespace

bool ListensIn(pid_t pid, uint16_t port) { return HoldsSocket(pid, port, false); }
bool BindsUDPIn(pid_t pid, uint16_t port) { return HoldsSocket(pid, port, true); }

bool Accepts(const std::string& host, uint16_t port) {
  sockaddr_storage ss;
  socklen_t len;
  if (!MakeAddr(host, port, &ss, &len)) return false;
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  close(fd);
  return ok;
}

namespace peer_detail {

// Peers a program keeps in leaked statics are never destroyed; without this they would
// outlive the program (an orphan server per run, holding its ports and any inherited pipe).
struct LivePeers {
  std::mutex mu;
  std::set<pid_t> pids;
  pid_t owner = getpid();  // a forked child must not stop its parent's peers
};

LivePeers& Live() {
  static auto* live = [] {
    auto* l = new LivePeers();
    std::atexit([] {
      auto& lp = Live();
      std::lock_guard lock(lp.mu);
      if (getpid() != lp.owner) return;
      for (pid_t p : lp.pids) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
      lp.pids.clear();
    });
    return l;
  }();
  return *live;
}

void Track(pid_t pid, bool live) {
  auto& lp = Live();
  std::lock_guard lock(lp.mu);
  if (live) {
    lp.pids.insert(pid);
  } else {
    lp.pids.erase(pid);
  }
}

}  // namespace peer_detail

namespace {

// Programs the tests start or run, and the Debian packages that bring them.
constexpr std::pair<std::string_view, std::string_view> kPackages[] = {
    {"7z", "p7zip-full"},
    {"ab", "apache2-utils"},
    {"age", "age"},
    {"age-keygen", "age"},
    {"b3sum", "b3sum"},
    {"chromium", "chromium"},
    {"chronyd", "chrony"},
    {"curl", "curl"},
    {"danted", "dante-server"},
    {"dbus-run-session", "dbus-daemon"},
    {"desktop-file-validate", "desktop-file-utils"},
    {"dig", "bind9-dnsutils"},
    {"dnsmasq", "dnsmasq"},
    {"dnsperf", "dnsperf"},
    {"faketime", "faketime"},
    {"gnutls-serv", "gnutls-bin"},
    {"gtlsserver", "ngtcp2-server"},
    {"go", "golang-go"},
    {"gsettings", "libglib2.0-bin"},
    {"gtlsclient", "ngtcp2-client"},
    {"h2load", "nghttp2-client"},
    {"import", "imagemagick"},
    {"ip", "iproute2"},
    {"iperf3", "iperf3"},
    {"iptables", "iptables"},
    {"kdig", "knot-dnsutils"},
    {"microsocks", "microsocks"},
    {"mmdblookup", "mmdb-bin"},
    {"nc", "netcat-openbsd"},
    {"ncat", "ncat"},
    {"nginx", "nginx-light"},
    {"obfs-local", "simple-obfs"},
    {"obfs-server", "simple-obfs"},
    {"openbox", "openbox"},
    {"openssl", "openssl"},
    {"perl", "perl"},
    {"ping", "iputils-ping"},
    {"protoc", "protobuf-compiler"},
    {"proxychains4", "proxychains4"},
    {"python3", "python3"},
    {"setpriv", "util-linux"},
    {"sha224sum", "coreutils"},
    {"socat", "socat"},
    {"squid", "squid"},
    {"ss-local", "shadowsocks-libev"},
    {"ss-server", "shadowsocks-libev"},
    {"ssh", "openssh-client"},
    {"ssh-keygen", "openssh-client"},
    {"sshd", "openssh-server"},
    {"stunnel4", "stunnel4"},
    {"tinyproxy", "tinyproxy"},
    {"trojan", "trojan"},
    {"truncate", "coreutils"},
    {"tshark", "tshark"},
    {"unbound", "unbound"},
    {"unshare", "util-linux"},
    {"v2ray", "v2ray"},
    {"xdg-mime", "xdg-utils"},
    {"xdotool", "xdotool"},
    {"Xvfb", "xvfb"},
    {"zbarimg", "zbar-tools"},
    {"zip", "zip"},
    {"zstd", "zstd"},
};

// Reasons handed out for programs that are not installed: SkipsFor tells them from a peer
// that failed by the reason alone, so every test keeps its `std::string why`.
struct MissingReasons {
  std::mutex mu;
  std::set<std::string> reasons;
};

MissingReasons& Missing() {
  static auto* m = new MissingReasons();
  return *m;
}

std::string Remember(std::string reason) {
  auto& m = Missing();
  std::lock_guard lock(m.mu);
  m.reasons.insert(reason);
  return reason;
}

std::string Unpackaged(std::string out) {
  out += InCI() ? ": CI must have every test peer, add its package to scripts/deps and run scripts/install-deps"
                : ": skipped; scripts/install-deps installs the test peers";
  return Remember(out);
}

std::string NotInstalled(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += "; ";
    std::string pkg = DebianPackage(name);
    out += name + " is not installed";
    out += pkg.empty() ? " (no Debian package is known for it)" : " (Debian package " + pkg + ")";
  }
  return Unpackaged(out);
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
  return "stopped";
}

std::string WithLog(std::string reason, const std::string& log_file) {
  std::string tail = LogTail(log_file);
  if (tail.empty()) return reason + "; its log (" + log_file + ") is empty";
  return reason + "; its log (" + log_file + ") ends:\n" + tail;
}

}  // namespace

bool InCI() {
  const char* ci = std::getenv("CI");
  if (!ci) return false;
  std::string v(ci);
  return !(v.empty() || v == "0" || v == "false");
}

std::string DebianPackage(const std::string& program) {
  std::string base = std::filesystem::path(program).filename().string();
  for (auto [name, pkg] : kPackages) {
    if (name == base) return std::string(pkg);
  }
  return {};
}

std::string MissingPrograms(std::initializer_list<std::string> programs) {
  std::vector<std::string> absent;
  for (const auto& p : programs) {
    if (!HaveProgram(p)) absent.push_back(p);
  }
  return absent.empty() ? std::string() : NotInstalled(absent);
}

std::string MissingPackage(const std::string& what, const std::string& package) {
  return Unpackaged(what + " is not installed (Debian package " + package + ")");
}

bool HavePythonModule(const std::string& module) {
  if (!HaveProgram("/usr/bin/python3")) return false;
  int status = -1;
  CommandOutput("/usr/bin/python3 -c 'import " + module + "' >/dev/null 2>&1", &status);
  return status == 0;
}

bool SkipsFor(const std::string& why) {
  if (InCI()) return false;
  auto& m = Missing();
  std::lock_guard lock(m.mu);
  return m.reasons.contains(why);
}

std::string LogTail(const std::string& log_file, size_t max_bytes) {
  std::ifstream f(log_file, std::ios::binary);
  if (!f) return {};
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  if (size <= 0) return {};
  const std::streamoff from = size > static_cast<std::streamoff>(max_bytes) ? size - static_cast<std::streamoff>(max_bytes) : 0;
  f.seekg(from);
  std::string text(static_cast<size_t>(size - from), '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  // Cut to whole lines when the tail starts in the middle of one.
  if (from > 0) {
    if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::chrono::milliseconds ScaledTimeout(std::chrono::milliseconds base) {
  double load[1] = {0};
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (getloadavg(load, 1) != 1 || cores <= 0) return base;
  const double factor = std::clamp(load[0] / static_cast<double>(cores), 1.0, 6.0);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(base.count()) * factor));
}

std::unique_ptr<Peer> Peer::Start(const std::vector<std::string>& argv, const std::string& host, uint16_t port,
                                  const std::string& log_file, std::string* why, std::chrono::milliseconds timeout) {
  // The peer's own socket: a port picked free can be taken by another test's server before the
  // peer binds it, and that server accepts too. It is looked for before any connect, since
  // connects to a server that never accepts fill its backlog and then block.
  return Start(argv, [&](pid_t pid) { return ListensIn(pid, port) && Accepts(host, port); },
                "listening on " + host + " port " + std::to_string(port), log_file, why, timeout);
}

std::unique_ptr<Peer> Peer::Start(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                                  const std::string& what, const std::string& log_file, std::string* why,
                                  std::chrono::milliseconds timeout) {
  return Start(argv, [&](pid_t) { return ready(); }, what, log_file, why, timeout);
}

std::unique_ptr<Peer> Peer::Start(const std::vector<std::string>& argv, const std::function<bool(pid_t)>& ready,
                                  const std::string& what, const std::string& log_file, std::string* why,
                                  std::chrono::milliseconds timeout) {
  std::string prog = ProgramPath(argv.at(0));
  if (prog.empty()) {
    *why = NotInstalled({argv[0]});
    return nullptr;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    *why = "cannot start " + prog + ": " + std::strerror(rc);
    return nullptr;
  }
  peer_detail::Track(pid, true);
  std::unique_ptr<Peer> peer(new Peer(pid));
  const auto limit = ScaledTimeout(timeout);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready(pid)) return peer;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      peer_detail::Track(pid, false);
      peer->pid_ = 0;
      *why = WithLog(prog + " " + Describe(status) + " before " + what, log_file);
      return nullptr;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    // Polling a port the peer has not opened yet; there is no event to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *why = WithLog(prog + " was not " + what + " after " + std::to_string(limit.count()) + " ms", log_file);
  return nullptr;
}

Peer::~Peer() {
  if (pid_ <= 0) return;
  peer_detail::Track(pid_, false);
  kill(pid_, SIGTERM);
  for (int i = 0; i < 200; i++) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace zup::interop::dialer
