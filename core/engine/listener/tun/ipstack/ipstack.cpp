#include "core/engine/listener/tun/ipstack/ipstack.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/tun/ipstack/core.h"
#include "core/engine/listener/tun/packet_ring.h"
#include "core/engine/log/log.h"

namespace engine::listener::tun::ipstack {
namespace stack_detail {

// Ticks while a TCP timer is armed, and while idle, for the flow time-outs.
constexpr auto kFastTick = std::chrono::milliseconds(20);
constexpr auto kSlowTick = std::chrono::milliseconds(500);
// Packets read ahead of the loop, and packets queued for the adapter.
constexpr size_t kInputRing = size_t{8} << 20;
constexpr size_t kOutputRing = size_t{4} << 20;
// Each TCP connection's receive ring (and so its largest window).
constexpr uint32_t kReceiveRing = uint32_t{8} << 20;
// Packets the loop takes in one turn before it lets other work run.
constexpr int kInputTurn = 64;

class UserStack final : public Stack, public std::enable_shared_from_this<UserStack> {
 public:
  UserStack(StackOptions o, Kind kind, std::string cc) : o_(std::move(o)), kind_(kind), cc_(std::move(cc)) {}
  ~UserStack() override { (void)Close(); }

  Result<void> Start() override {
    const uint32_t mtu = o_.TunOptions.MTU ? o_.TunOptions.MTU : 9000;
    int fd = ::dup(o_.Device->Fd());
    if (fd < 0) return SysError("dup tun", std::error_code(errno, std::generic_category()));
    write_fd_ = fd;
    CoreOptions co;
    co.handler = o_.Handler;
    co.mtu = mtu;
    const bool offload = o_.Device->Options().Offload;
    co.large_segments = offload;
    co.endpoint_independent_nat = o_.EndpointIndependentNat;
    if (o_.UDPTimeout.count() > 0) co.udp_timeout = o_.UDPTimeout;
    if (o_.ICMPTimeout.count() > 0) co.icmp_timeout = o_.ICMPTimeout;
    co.tcp = kind_ == Kind::Full;
    co.congestion = cc_;
    // The window the client may fill ahead of our acknowledgements: on a loaded machine the
    // threads between its segments and our acknowledgements wait for a core, and 2 MiB in
    // flight kept it below the link (the ring's pages are touched only as far as it fills).
    co.tcp_receive_buffer = kReceiveRing;
    // The relays read their sockets in chunks: what a turn brings goes out in large segments.
    co.batch_output = true;
    if (kind_ == Kind::Full) {
      // The adapter's writes run the client's TCP (an acknowledgement releases its next
      // segments): on a thread of their own, beside the relays on the loop.
      writer_ = std::make_shared<AdapterWriter>(fd, offload, kOutputRing);
      co.output = [w = writer_](std::span<const uint8_t> p) { w->Write(p); };
      const size_t head = offload ? kVirtioHeaderLen : 0;
      // The header goes in front of the packet in the writer's queue once the packet is made.
      auto reserved = std::make_shared<uint8_t*>(nullptr);
      co.output_reserve = [w = writer_, head, reserved](size_t n) -> std::span<uint8_t> {
        auto room = w->Reserve(head + n);
        if (room.empty()) return room;
        *reserved = room.data();
        return room.subspan(head);
      };
      co.output_commit = [w = writer_, head, reserved](size_t n, const VirtioNetHeader& h) {
        if (head) WriteVirtioHeader(std::span<uint8_t>(*reserved, head), h);
        w->Commit(head + n);
      };
    } else {
      // Writes one packet; a full adapter queue drops it (the client retransmits).
      co.output = [fd, offload](std::span<const uint8_t> p) { WriteWhole(fd, offload, p); };
    }
    timer_ = std::make_unique<boost::asio::steady_timer>(Loop());
    // The timer loop sleeps long while no TCP timer runs: the first one wakes it, and so
    // does a connection that waits for its pacer.
    co.timers_armed = [this] { timer_->cancel(); };
    core_ = std::make_shared<Core>(std::move(co));
    auto self = shared_from_this();
    if (kind_ == Kind::Mixed) {
      std::weak_ptr<Core> weak = core_;
      auto sys = NewSystemStack(o_, [weak](common::buf::Buffer& b) {
        if (auto c = weak.lock()) c->Input(b);
      });
      if (!sys) return sys.error();
      system_ = *sys;
      if (auto r = system_->Start(); !r) return r;
    } else {
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd_ < 0) return SysError("eventfd", std::error_code(errno, std::generic_category()));
      // The reader waits for room rather than dropping: the ring may start again at its block's
      // start whenever the loop has emptied it.
      in_ = std::make_unique<PacketRing>(kInputRing, true);
      in_head_ = offload ? kVirtioHeaderLen : 0;
      // With offload TCP comes in segments of up to 64 KiB behind the header.
      const size_t cap = offload ? in_head_ + 65535 + 64 : size_t(mtu) + 64;
      // The thread holds no reference: Close joins it before the stack can go.
      reader_ = std::thread([this, cap] { ReadThread(cap); });
    }
    Spawn(TimerLoop(self));
    return Ok();
  }

  Result<void> Close() override {
    if (closed_.exchange(true)) return Ok();
    if (system_) (void)system_->Close();
    if (reader_.joinable()) {
      uint64_t one = 1;
      (void)::write(wake_fd_, &one, sizeof one);
      reader_.join();
    }
    if (timer_) timer_->cancel();
    if (core_) core_->Close();
    if (writer_) writer_->Stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    wake_fd_ = write_fd_ = -1;
    return Ok();
  }

 private:
  // Reads the adapter into the input ring ahead of the loop, which is told when it was idle.
  void ReadThread(size_t cap) {
    const int fd = write_fd_;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!closed_.load(std::memory_order_relaxed)) {
      auto room = in_->Reserve(cap);
      if (room.empty()) {
        // The loop is behind: wait until it frees room (it writes the eventfd then).
        waiting_room_.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        room = in_->Reserve(cap);
        if (room.empty()) {
          pollfd w{wake_fd_, POLLIN, 0};
          (void)::poll(&w, 1, -1);
          uint64_t v;
          (void)::read(wake_fd_, &v, sizeof v);
          waiting_room_.store(false);
          continue;
        }
        waiting_room_.store(false);
      }
      ssize_t n = ::read(fd, room.data(), cap);
      if (n > ssize_t(in_head_)) {
        in_->Commit(size_t(n));
        if (!posted_.exchange(true)) PostInput();
        continue;
      }
      if (n >= 0 || errno == EINTR) continue;
      if (errno != EAGAIN) break;
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno != EINTR) break;
      if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) break;
      if (fds[1].revents != 0) {
        // The eventfd also carries the loop's word that room was freed, which may come after
        // the wait for room has ended by itself: only Close ends the thread.
        uint64_t v;
        (void)::read(wake_fd_, &v, sizeof v);
      }
    }
  }

  void PostInput() {
    boost::asio::post(Loop(), [weak = weak_from_this()] {
      if (auto s = weak.lock(); s && !s->closed_.load(std::memory_order_relaxed)) s->TakeInput();
    });
  }

  // On the loop: a turn's worth of packets as one batch (the segments of a connection that
  // follow each other go to it merged; they stay in the ring until the batch ends), then the
  // acknowledgements they held back.
  void TakeInput() {
    // Taking the flag back also makes every packet committed before it was set visible.
    posted_.exchange(false);
    int taken = 0;
    core_->BeginBatch();
    for (auto rec = in_->Peek(); !rec.empty(); rec = in_->Peek()) {
      if (in_head_ == 0) {
        core_->Input(rec);
      } else {
        // A train of UDP datagrams goes in as the datagrams it holds.
        ForEachDatagram(rec.subspan(in_head_), ReadVirtioHeader(rec), train_,
                        [this](std::span<uint8_t> d) { core_->Input(d); });
      }
      if (++taken == kInputTurn) break;
    }
    core_->EndBatch();
    in_->Release();
    core_->Flush();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_room_.load()) {
      uint64_t one = 1;
      (void)::write(wake_fd_, &one, sizeof one);
    }
    // More left: another turn after the work queued meanwhile.
    if (!in_->Empty() && !posted_.exchange(true)) PostInput();
  }

  static awaitable<void> TimerLoop(std::shared_ptr<UserStack> self) {
    // The full tick keeps its own pace; a pacer's wait that ends sooner wakes the loop for
    // the pacers alone.
    SteadyTime full = SteadyClock::now() + kSlowTick;
    while (!self->closed_) {
      self->slow_tick_ = !self->core_->TimersArmed();
      const SteadyTime now = SteadyClock::now();
      if (!self->slow_tick_ && full > now + kFastTick) full = now + kFastTick;
      const SteadyTime pace = self->core_->NextPace();
      self->timer_->expires_at(pace == kNoDeadline ? full : std::min(full, pace));
      (void)co_await self->timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      self->slow_tick_ = false;
      if (self->closed_) break;
      const SteadyTime woke = SteadyClock::now();
      if (woke >= full) {
        self->core_->Tick(woke);
        full = woke + (self->core_->TimersArmed() ? kFastTick : kSlowTick);
      } else {
        self->core_->ResumePaced(woke);
      }
      self->core_->Flush();
    }
  }

  StackOptions o_;
  Kind kind_;
  std::string cc_;
  std::shared_ptr<Core> core_;
  StackPtr system_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  int write_fd_ = -1;
  std::atomic<bool> closed_ = false;
  bool slow_tick_ = false;
  // The full stack's adapter threads.
  std::shared_ptr<AdapterWriter> writer_;
  std::unique_ptr<PacketRing> in_;
  size_t in_head_ = 0;
  // The loop's room for the datagrams of a UDP train, one at a time.
  std::vector<uint8_t> train_ = std::vector<uint8_t>(65536 + 64);
  std::thread reader_;
  int wake_fd_ = -1;
  std::atomic<bool> posted_ = false;       // a TakeInput is queued on the loop
  std::atomic<bool> waiting_room_ = false;  // the reader waits for the loop to free room
};

}  // namespace stack_detail

Result<StackPtr> NewUserStack(StackOptions options, Kind kind) {
  if (!options.Device) return NewError("user-space stack needs a device");
  std::string cc = options.CongestionController;
  for (auto& c : cc) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (!NewCongestionControl(cc, 1460)) return Errorf("unknown congestion controller: %s", options.CongestionController);
  return std::make_shared<stack_detail::UserStack>(std::move(options), kind, std::move(cc));
}

void Install() {
  SetStackConstructor("gvisor", [](StackOptions o) { return NewUserStack(std::move(o), Kind::Full); });
  SetStackConstructor("mips", [](StackOptions o) { return NewUserStack(std::move(o), Kind::Full); });
  SetStackConstructor("mixed", [](StackOptions o) { return NewUserStack(std::move(o), Kind::Mixed); });
}

}  // namespace engine::listener::tun::ipstack
