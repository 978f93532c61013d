#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "core/engine/common/uring/ring.h"
#include "core/engine/component/dialer/socket.h"

namespace engine::component::dialer::internal {

namespace optbatch_detail {

std::atomic<bool> ring_disabled{false};

constexpr unsigned kEntries = 8;
// A ring's call takes its own set-up and the kernel's task work for each entry: for one or
// two options the plain calls cost no more.
constexpr size_t kRingFrom = 3;

// A small io_uring used only to hand a new socket's options to the kernel in one call. Each
// thread that dials has its own (the rings are not shared), made at its first use; a kernel
// or sandbox without io_uring socket commands leaves it unusable and the options go one by
// one.
class OptionRing {
 public:
  static OptionRing* ForThread() {
    thread_local std::unique_ptr<OptionRing> ring;
    thread_local bool tried = false;
    if (!tried) {
      tried = true;
      auto r = std::make_unique<OptionRing>();
      if (r->Open() && r->Probe()) ring = std::move(r);
    }
    return ring.get();
  }

  // Sets the options; results[i] is 0 or the negative errno of option i. False when the
  // ring did not take the batch (the caller sets them itself).
  bool Set(int fd, std::span<const BatchedOption> opts, int* results) {
    if (opts.empty()) return true;
    if (opts.size() > kEntries || ring_.SqSpace() < opts.size()) return false;
    for (size_t i = 0; i < opts.size(); i++) {
      io_uring_sqe* e = ring_.Sqe();
      common::uring::PrepareSetSocketOption(e, fd, opts[i].level, opts[i].name, &opts[i].value);
      e->user_data = i;
      // A required option that fails cancels the required ones after it, as a sequence of
      // calls would stop there.
      if (!opts[i].optional && i + 1 < opts.size() && !opts[i + 1].optional) e->flags = IOSQE_IO_LINK;
      results[i] = -ECANCELED;
    }
    const unsigned n = static_cast<unsigned>(opts.size());
    auto taken = ring_.SubmitAndWait(n);
    ring_.ForEachCompletion([&](const io_uring_cqe& c) {
      if (c.user_data < opts.size()) results[c.user_data] = c.res;
      return true;
    });
    if (!taken || *taken != n) {
      // Entries the kernel did not take stay in the ring; this ring is not used again.
      broken_ = true;
      return false;
    }
    return true;
  }

  bool Usable() const { return !broken_; }

 private:
  bool Open() {
    auto r = common::uring::Ring::Open(kEntries);
    if (!r) return false;
    ring_ = std::move(*r);
    return true;
  }

  // Whether the kernel really sets options through the ring: an option set this way is read
  // back from a probe socket.
  bool Probe() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const BatchedOption probe[] = {{SOL_SOCKET, SO_KEEPALIVE, 1, false}};
    int res = -1;
    bool ok = Set(s, probe, &res) && res == 0;
    int v = 0;
    socklen_t len = sizeof v;
    ok = ok && getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &v, &len) == 0 && v == 1;
    close(s);
    return ok;
  }

  common::uring::Ring ring_;
  bool broken_ = false;
};

Result<void> Outcome(std::span<const BatchedOption> opts, const int* results) {
  for (size_t i = 0; i < opts.size(); i++) {
    if (results[i] == 0 || opts[i].optional) continue;
    return SysError("setsockopt", std::error_code(-results[i], std::generic_category()));
  }
  return Ok();
}

}  // namespace optbatch_detail

void SetOptionRingDisabled(bool off) { optbatch_detail::ring_disabled.store(off); }

Result<void> SetSocketOptions(int fd, std::span<const BatchedOption> opts) {
  int results[optbatch_detail::kEntries];
  if (!optbatch_detail::ring_disabled.load() && opts.size() >= optbatch_detail::kRingFrom &&
      opts.size() <= optbatch_detail::kEntries) {
    auto* ring = optbatch_detail::OptionRing::ForThread();
    if (ring && ring->Usable() && ring->Set(fd, opts, results)) return optbatch_detail::Outcome(opts, results);
  }
  for (const auto& o : opts) {
    if (setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) == 0 || o.optional) continue;
    return SysError("setsockopt", std::error_code(errno, std::generic_category()));
  }
  return Ok();
}

}  // namespace engine::component::dialer::internal
