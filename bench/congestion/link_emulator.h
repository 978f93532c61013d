#pragma once
// A lossy, slow, distant link between two network namespaces, emulated in user space: each
// namespace holds one end of a point-to-point TUN device, and a thread per direction moves
// the IP packets from one to the other with a rate, a delay, random loss and a packet limit,
// as a queueing discipline would (a packet leaves after the ones before it have been sent at
// the rate, then travels the delay; the limit counts every packet held, sent or not). Both
// TCP and UDP cross it unchanged. Needs root; the namespaces and devices go at Stop.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zup::bench {

struct LinkDirection {
  uint64_t rate_bps = 0;  // 0: no rate limit
  int64_t delay_ns = 0;
  double loss = 0;       // per packet
  size_t limit = 1000;   // packets held at once
};

class LinkEmulator {
 public:
  ~LinkEmulator() { Stop(); }
  // Namespaces <name>-a (address 10.99.<subnet>.1) and <name>-b (.2); forward is a to b.
  bool Start(const std::string& name, int subnet, const LinkDirection& forward, const LinkDirection& back,
             std::string* why);
  void Stop();
  // Changes the forward direction's loss for the packets that arrive from now on.
  void SetForwardLoss(double loss) { forward_loss_ppm_.store(uint32_t(loss * 1e6)); }

  std::string NamespaceA() const { return name_ + "-a"; }
  std::string NamespaceB() const { return name_ + "-b"; }
  std::string AddressA() const { return "10.99." + std::to_string(subnet_) + ".1"; }
  std::string AddressB() const { return "10.99." + std::to_string(subnet_) + ".2"; }
  // Moves the calling thread into namespace a (threads it starts later follow it).
  bool EnterA(std::string* why) const;
  uint64_t ForwardDropped() const { return dropped_[0].load(); }

 private:
  void Forward(int from, int to, LinkDirection d, int index);

  std::string name_;
  int subnet_ = 0;
  int fd_a_ = -1, fd_b_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> forward_loss_ppm_{0};
  std::atomic<uint64_t> dropped_[2] = {0, 0};
  std::thread threads_[2];
  bool started_ = false;
};

}  // namespace zup::bench
