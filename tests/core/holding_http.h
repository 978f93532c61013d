/*
 * Runs a one-thread TCP server on loopback that polls its listener, a wake pipe and the
 * connections it holds. Accepting a connection raises the counters that tests read. Allow adds
 * permits and wakes the thread, which spends one permit for each connection it answers and closes.
 * The counters are shared under mu_, while conns_ belongs to the thread until the destructor has
 * joined it.
 */
#pragma once
// A loopback HTTP server that holds every request until the test lets it answer (204), and
// counts how many were waiting at once.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zup::testcore {

class HoldingHTTP {
 public:
  HoldingHTTP() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // sin_port was left at zero, so the kernel picks a free port at bind, and getsockname is what
    // tells us which.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 128);
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~HoldingHTTP() {
    // The flag is set before the wake so that the woken loop sees it; conns_ is touched only after
    // the join, as it has no lock.
    stop_ = true;
    Wake();
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  int port() const { return port_; }

  // Counts connections accepted since the start, answered ones included; false means the timeout
  // passed first.
  bool WaitAccepted(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
  }
  // Unused permits stay: Allow(3) with one connection held answers it and leaves two for the next
  // arrivals.
  void Allow(int n) {
    {
      std::lock_guard lock(mu_);
      allowance_ += n;
    }
    Wake();
  }
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  int maxWaiting() {
    std::lock_guard lock(mu_);
    return max_waiting_;
  }

 private:
  void Wake() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 1000);
      if (fds[1].revents) {
        char b[64];
        (void)!::read(wake_[0], b, sizeof b);
      }
      if (fds[0].revents) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          conns_.push_back(c);
          std::lock_guard lock(mu_);
          accepted_++;
          // With five accepted and two answered, three are waiting. Only an accept can raise the
          // peak, so it is updated here alone.
          max_waiting_ = std::max(max_waiting_, accepted_ - answered_);
          cv_.notify_all();
        }
      }
      // Requests are not parsed: any bytes read count as a request.
      for (size_t i = 0; i < conns_.size();) {
        std::unique_lock lock(mu_);
        if (allowance_ == 0) break;
        allowance_--;
        answered_++;
        lock.unlock();
        static const char kAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)!::send(conns_[i], kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        ::close(conns_[i]);
        // i stays put, since the erase moves the next oldest connection into its place.
        conns_.erase(conns_.begin() + static_cast<long>(i));
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int wake_[2]{-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0, answered_ = 0, allowance_ = 0, max_waiting_ = 0;
};

}  // namespace zup::testcore
