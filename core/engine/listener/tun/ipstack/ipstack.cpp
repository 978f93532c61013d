#include "core/engine/listener/tun/ipstack/ipstack.h"

#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/tun/ipstack/core.h"
#include "core/engine/log/log.h"

namespace engine::listener::tun::ipstack {
namespace stack_detail {

// Ticks while a TCP timer is armed, and while idle, for the flow time-outs.
constexpr auto kFastTick = std::chrono::milliseconds(20);
constexpr auto kSlowTick = std::chrono::milliseconds(500);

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
    // Writes one packet; a full adapter queue drops it (the client retransmits).
    co.output = [fd, offload](std::span<const uint8_t> p) {
      if (!offload) {
        (void)::write(fd, p.data(), p.size());
        return;
      }
      // Behind an empty header: the packet is whole, its checksums complete.
      static const uint8_t kNoOffload[kVirtioHeaderLen] = {};
      iovec parts[2] = {{const_cast<uint8_t*>(kNoOffload), sizeof kNoOffload}, {const_cast<uint8_t*>(p.data()), p.size()}};
      (void)::writev(fd, parts, 2);
    };
    timer_ = std::make_unique<boost::asio::steady_timer>(Loop());
    // The timer loop sleeps long while no TCP timer runs: the first one wakes it.
    co.timers_armed = [this] {
      if (slow_tick_) timer_->cancel();
    };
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
      sd_ = std::make_unique<boost::asio::posix::stream_descriptor>(Loop(), fd);
      Spawn(ReadLoop(self, mtu, offload));
    }
    Spawn(TimerLoop(self));
    return Ok();
  }

  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    if (system_) (void)system_->Close();
    if (sd_) {
      boost::system::error_code ec;
      sd_->cancel(ec);
    }
    if (timer_) timer_->cancel();
    if (core_) core_->Close();
    // Without a read loop ("mixed") nothing else owns the write descriptor.
    if (!sd_ && write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
    return Ok();
  }

 private:
  static awaitable<void> ReadLoop(std::shared_ptr<UserStack> self, uint32_t mtu, bool offload) {
    // With offload every packet comes behind its header, TCP in segments of up to 64 KiB.
    const size_t head = offload ? kVirtioHeaderLen : 0;
    const size_t cap = offload ? head + 65536 + 64 : size_t(mtu) + 64;
    auto buf = common::buf::Buffer::FromPool(cap);
    const int fd = self->write_fd_;
    for (;;) {
      auto [ec] = co_await self->sd_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec || self->closed_) break;
      // Drain what is queued, then send the acknowledgements the burst held back.
      for (int i = 0; i < 256 && !self->closed_; ++i) {
        ssize_t n = ::read(fd, buf.FreeBytes().data(), cap);
        if (n <= ssize_t(head)) {
          if (n < 0) break;
          continue;
        }
        buf.Resize(head, size_t(n));
        self->core_->Input(buf);
        if (!buf) buf = common::buf::Buffer::FromPool(cap);
        buf.Reset();
      }
      self->core_->Flush();
    }
    buf.Release();
    boost::system::error_code ec;
    self->sd_->close(ec);
  }

  static awaitable<void> TimerLoop(std::shared_ptr<UserStack> self) {
    while (!self->closed_) {
      self->slow_tick_ = !self->core_->TimersArmed();
      self->timer_->expires_after(self->slow_tick_ ? kSlowTick : kFastTick);
      (void)co_await self->timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      self->slow_tick_ = false;
      if (self->closed_) break;
      self->core_->Tick(SteadyClock::now());
      self->core_->Flush();
    }
  }

  StackOptions o_;
  Kind kind_;
  std::string cc_;
  std::shared_ptr<Core> core_;
  StackPtr system_;
  std::unique_ptr<boost::asio::posix::stream_descriptor> sd_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  int write_fd_ = -1;
  bool closed_ = false;
  bool slow_tick_ = false;
};

}  // namespace stack_detail

Result<StackPtr> NewUserStack(StackOptions options, Kind kind) {
  if (!options.Device) return NewError("user-space stack needs a device");
  std::string cc = options.CongestionController;
  for (auto& c : cc) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The BBR family is not built: those names run on cubic.
  if (cc == "bbr" || cc == "bbr3") {
    log::Warnln("[TUN] congestion controller %s is not available, using cubic", cc);
    cc = "cubic";
  }
  if (!NewCongestionControl(cc, 1460)) return Errorf("unknown congestion controller: %s", options.CongestionController);
  return std::make_shared<stack_detail::UserStack>(std::move(options), kind, std::move(cc));
}

void Install() {
  SetStackConstructor("gvisor", [](StackOptions o) { return NewUserStack(std::move(o), Kind::Full); });
  SetStackConstructor("mips", [](StackOptions o) { return NewUserStack(std::move(o), Kind::Full); });
  SetStackConstructor("mixed", [](StackOptions o) { return NewUserStack(std::move(o), Kind::Mixed); });
}

}  // namespace engine::listener::tun::ipstack
