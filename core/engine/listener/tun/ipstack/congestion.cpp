/*
 * Provides the two loss-based controllers, Reno and CUBIC, and the factory that picks a controller
 * by name. Both start at ten segments with the threshold at the maximum window, so they grow by
 * slow start until a loss or time-out sets a real threshold. Above it, OnAck adds growth through
 * acc_, which carries what does not yet amount to a step. A loss resumes at the new threshold,
 * while a time-out restarts from one segment.
 */
#include "core/engine/listener/tun/ipstack/congestion.h"

#include <algorithm>
#include <cmath>

namespace engine::listener::tun::ipstack {
namespace congestion_detail {

constexpr uint32_t kInitialSegments = 10;
constexpr uint32_t kMaxWindow = 64u << 20;

// Slow start, then one segment per window (RFC 5681); halving on loss.
class Reno final : public CongestionControl {
 public:
  explicit Reno(uint32_t mss) : mss_(mss), cwnd_(kInitialSegments * mss), ssthresh_(kMaxWindow) {}
  uint32_t Window() const override { return cwnd_; }
  void OnAck(uint32_t acked, std::chrono::steady_clock::time_point, std::chrono::microseconds) override {
    if (cwnd_ < ssthresh_) {
      // One acknowledgement adds at most two segments, so one covering 10,000 bytes with 1,000
      // byte segments adds 2,000 and causes no large burst.
      cwnd_ = std::min(kMaxWindow, cwnd_ + std::min(acked, 2 * mss_));
      return;
    }
    // Counts bytes until a whole window is acknowledged: at 10,000 bytes the window grows by one
    // segment, and the surplus stays for the next.
    acc_ += acked;
    if (acc_ >= cwnd_) {
      acc_ -= cwnd_;
      cwnd_ = std::min(kMaxWindow, cwnd_ + mss_);
    }
  }
  void OnLoss(std::chrono::steady_clock::time_point) override {
    ssthresh_ = std::max(cwnd_ / 2, 2 * mss_);
    cwnd_ = ssthresh_;
    acc_ = 0;
  }
  void OnTimeout() override {
    ssthresh_ = std::max(cwnd_ / 2, 2 * mss_);
    cwnd_ = mss_;
    acc_ = 0;
  }
  std::string_view Name() const override { return "reno"; }

 private:
  uint32_t mss_;
  uint32_t cwnd_;
  uint32_t ssthresh_;
  uint32_t acc_ = 0;
};

// CUBIC (RFC 8312): after a loss the window follows W(t) = C (t - K)^3 + Wmax, never below
// what Reno would have reached in the same time.
class Cubic final : public CongestionControl {
 public:
  explicit Cubic(uint32_t mss) : mss_(mss), cwnd_(kInitialSegments * mss), ssthresh_(kMaxWindow) {}
  uint32_t Window() const override { return cwnd_; }
  void OnAck(uint32_t acked, std::chrono::steady_clock::time_point now, std::chrono::microseconds rtt) override {
    if (cwnd_ < ssthresh_) {
      cwnd_ = std::min(kMaxWindow, cwnd_ + std::min(acked, 2 * mss_));
      return;
    }
    // The curve's clock starts at the first acknowledgement above the threshold, not at the loss,
    // so time spent in slow start is not counted.
    if (!in_epoch_) {
      in_epoch_ = true;
      epoch_ = now;
      if (w_max_ < double(cwnd_)) {
        k_ = 0;
        w_max_ = double(cwnd_);
      } else {
        // Seconds until the curve is back at the old maximum. With 100 segments before and 70 now,
        // it is the cube root of 30 / 0.4, about 4.2, and at time 0 the curve gives 70 again.
        k_ = std::cbrt((w_max_ - double(cwnd_)) / mss_ / kC);
      }
      w_est_ = double(cwnd_);
    }
    const double t = std::chrono::duration<double>(now - epoch_).count() + std::chrono::duration<double>(rtt).count();
    const double target = kC * std::pow(t - k_, 3) * mss_ + w_max_;
    // The Reno-friendly estimate grows by about 0.53 segments per window.
    w_est_ += 3 * kBeta / (2 - kBeta) * double(acked) / double(cwnd_) * mss_;
    double next = std::max(target, w_est_);
    if (next > double(cwnd_)) {
      // At most half a window more per window of acknowledgements.
      double inc = std::min(next - double(cwnd_), double(cwnd_) / 2) * double(acked) / double(cwnd_);
      acc_ += inc;
      // The window is in whole bytes, so fractions wait here: two increments of 0.6 add one byte
      // and keep 0.2.
      if (acc_ >= 1) {
        uint32_t whole = uint32_t(acc_);
        acc_ -= whole;
        cwnd_ = std::min(kMaxWindow, cwnd_ + whole);
      }
    }
  }
  void OnLoss(std::chrono::steady_clock::time_point) override { Reduce(); }
  void OnTimeout() override {
    // Runs before the cut to one segment, as it derives the maximum and the threshold from the
    // window at the time-out.
    Reduce();
    cwnd_ = mss_;
  }
  std::string_view Name() const override { return "cubic"; }

 private:
  static constexpr double kC = 0.4;
  static constexpr double kBeta = 0.7;
  void Reduce() {
    // Fast convergence: a flow that lost below its last maximum gives up more.
    double w = double(cwnd_);
    // Losing at 80 segments after a maximum of 100 records 68 instead of 80, and the window
    // becomes 56.
    w_max_ = w < w_max_ ? w * (1 + kBeta) / 2 : w;
    ssthresh_ = std::max(uint32_t(w * kBeta), 2 * mss_);
    cwnd_ = ssthresh_;
    in_epoch_ = false;
    acc_ = 0;
  }
  uint32_t mss_;
  uint32_t cwnd_;
  uint32_t ssthresh_;
  bool in_epoch_ = false;
  std::chrono::steady_clock::time_point epoch_{};
  double k_ = 0;
  double w_max_ = 0;
  double w_est_ = 0;
  double acc_ = 0;
};

}  // namespace congestion_detail

CongestionControlPtr NewCongestionControl(std::string_view name, uint32_t mss) {
  if (name == "bbr") return NewBbr(mss, false);
  if (name == "bbr3") return NewBbr(mss, true);
  if (name == "reno") return std::make_unique<congestion_detail::Reno>(mss);
  if (name.empty() || name == "cubic") return std::make_unique<congestion_detail::Cubic>(mss);
  return nullptr;
}

}  // namespace engine::listener::tun::ipstack
