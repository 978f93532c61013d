/*
 * Carries IP packets between two TUN devices, holding each one until its computed departure time.
 * Start builds the namespaces and devices with ip commands, then gives each direction its own
 * thread running Forward. Each thread owns its ring of held packets, so only the stop flag, the
 * forward loss and the drop counters are shared, all atomics. Stop joins the threads before it
 * closes the descriptors they use, and a Start that fails after making both namespaces leaves its
 * cleanup to Stop.
 */
#include "bench/congestion/link_emulator.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace zup::bench {

namespace {

// Monotonic nanoseconds, so a step of the wall clock cannot move a packet's departure.
int64_t Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Only exit status 0 counts as success. The command's output is discarded, and why may be null
// where failure is expected.
bool Sh(const std::string& cmd, std::string* why) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) return true;
  if (why) *why = "failed: " + cmd;
  return false;
}

int OpenTun(const std::string& name, std::string* why) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq ifr{};
  // IFF_NO_PI leaves out the packet information header, so what is read from one device can be
  // written to the other as it is.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *why = "TUNSETIFF " + name + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool LinkEmulator::Start(const std::string& name, int subnet, const LinkDirection& forward,
                         const LinkDirection& back, std::string* why) {
  name_ = name;
  subnet_ = subnet;
  Stop();
  stop_ = false;
  const std::string a = NamespaceA(), b = NamespaceB();
  // Leftovers of a run that was killed.
  Sh("ip netns del " + a, nullptr);
  Sh("ip netns del " + b, nullptr);
  if (!Sh("ip netns add " + a, why) || !Sh("ip netns add " + b, why)) return false;
  started_ = true;
  const std::string ta = name + "a", tb = name + "b";
  fd_a_ = OpenTun(ta, why);
  if (fd_a_ < 0) return false;
  fd_b_ = OpenTun(tb, why);
  if (fd_b_ < 0) return false;
  if (!Sh("ip link set " + ta + " netns " + a, why) || !Sh("ip link set " + tb + " netns " + b, why)) return false;
  const std::string pa = AddressA(), pb = AddressB();
  // Addresses come after the move because a device loses its configuration when it changes
  // namespace. Each end names the other as its peer.
  for (const auto& [ns, dev, local, peer] : {std::tuple{a, ta, pa, pb}, std::tuple{b, tb, pb, pa}}) {
    if (!Sh("ip -n " + ns + " link set lo up", why) || !Sh("ip -n " + ns + " link set " + dev + " mtu 1500 up", why) ||
        !Sh("ip -n " + ns + " addr add " + local + " peer " + peer + " dev " + dev, why)) {
      return false;
    }
  }
  forward_loss_ppm_ = uint32_t(forward.loss * 1e6);
  threads_[0] = std::thread([this, forward] { Forward(fd_a_, fd_b_, forward, 0); });
  threads_[1] = std::thread([this, back] { Forward(fd_b_, fd_a_, back, 1); });
  return true;
}

// Can be called repeatedly: joined threads, closed descriptors and deleted namespaces are skipped
// the second time.
void LinkEmulator::Stop() {
  stop_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (fd_a_ >= 0) close(fd_a_);
  if (fd_b_ >= 0) close(fd_b_);
  fd_a_ = fd_b_ = -1;
  if (started_) {
    Sh("ip netns del " + NamespaceA(), nullptr);
    Sh("ip netns del " + NamespaceB(), nullptr);
    started_ = false;
  }
}

// setns changes only the calling thread, which stays in the namespace after the descriptor is
// closed.
bool LinkEmulator::EnterA(std::string* why) const {
  const std::string path = "/var/run/netns/" + NamespaceA();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    *why = "enter " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

void LinkEmulator::Forward(int from, int to, LinkDirection d, int index) {
  // The link stands for the kernel's queueing discipline, which no load delays: its threads
  // run before ordinary ones (they use little CPU). Without the right it runs as it is.
  sched_param sp{};
  sp.sched_priority = 10;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  struct Held {
    int64_t due;
    uint16_t len;
    uint8_t data[1600];
  };
  // A ring of the held packets in departure order: the rate makes departures monotonic and
  // the delay is the same for all.
  std::vector<Held> ring(d.limit);
  size_t head = 0, count = 0;
  int64_t last_tx_end = 0;
  // A fixed seed per direction gives the same sequence of loss draws on every run.
  std::mt19937_64 rng(1234 + index);
  std::uniform_int_distribution<uint32_t> ppm(0, 999'999);
  // The read loop below empties the device until read fails, so the descriptor must not block.
  fcntl(from, F_SETFL, fcntl(from, F_GETFL) | O_NONBLOCK);
  while (!stop_) {
    int64_t now = Now();
    while (count > 0 && ring[head].due <= now) {
      (void)!write(to, ring[head].data, ring[head].len);
      head = (head + 1) % ring.size();
      count--;
    }
    // Wait for the next departure or a packet, at most 50 ms (to notice Stop).
    int64_t wait = 50'000'000;
    if (count > 0) wait = std::clamp<int64_t>(ring[head].due - now, 0, wait);
    pollfd p{from, POLLIN, 0};
    timespec ts{time_t(wait / 1'000'000'000), long(wait % 1'000'000'000)};
    if (ppoll(&p, 1, &ts, nullptr) <= 0) continue;
    for (;;) {
      uint8_t buf[1600];
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) break;
      now = Now();
      const uint32_t loss = index == 0 ? forward_loss_ppm_.load() : uint32_t(d.loss * 1e6);
      // A draw below loss drops the packet: 0.25 becomes 250000 of the million equally likely
      // values. A full ring drops the newcomer too, and both count as dropped.
      if ((loss > 0 && ppm(rng) < loss) || count == ring.size()) {
        dropped_[index]++;
        continue;
      }
      // Sending starts now on an idle link, or when the previous packet ends. At 12 Mbit/s, 1500
      // bytes take 1500 * 8 / 12000000 s = 1 ms, so two packets arriving together end at 1 ms and
      // 2 ms.
      int64_t tx_end = std::max(now, last_tx_end);
      if (d.rate_bps > 0) tx_end += int64_t(uint64_t(n) * 8 * 1'000'000'000 / d.rate_bps);
      last_tx_end = tx_end;
      Held& h = ring[(head + count) % ring.size()];
      h.due = tx_end + d.delay_ns;
      h.len = uint16_t(n);
      std::memcpy(h.data, buf, size_t(n));
      count++;
    }
  }
}

}  // namespace zup::bench
