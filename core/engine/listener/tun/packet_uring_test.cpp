#include "core/engine/listener/tun/packet_uring.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/common/uring/ring.h"

namespace engine::listener::tun {
namespace {

namespace uring = ::engine::common::uring;

// Datagram socket pairs stand in for the adapter: one packet per read, pollable.
struct UringPair {
  int a = -1, b = -1;
  UringPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0) a = fds[0], b = fds[1];
  }
  ~UringPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

size_t UringPacketSize(int i) { return size_t(1 + (i * 397) % 1999); }

// Runs a ring over `in` on a thread of its own (the ring must be driven by the thread that
// made it); the result is there once Run returned.
struct UringRunner {
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::optional<Result<void>> opened_error, result;
  std::atomic<bool> done = false;
  std::atomic<pid_t> tid = 0;
  std::thread thread;
  void Start(int in, size_t buffer_size, unsigned buffers, PacketUring::Handler h) {
    thread = std::thread([=, this] {
      tid = ::gettid();
      auto ring = PacketUring::Open(in, stop, buffer_size, buffers);
      if (!ring) {
        opened_error = Result<void>(std::unexpected(ring.error()));
        done = true;
        return;
      }
      result = (*ring)->Run(h);
      done = true;
    });
  }
  void Stop() {
    uint64_t one = 1;
    (void)::write(stop, &one, sizeof one);
    if (thread.joinable()) thread.join();
  }
  // Stops the run and checks that it opened and ended well.
  void Finish() {
    Stop();
    ASSERT_FALSE(opened_error) << opened_error->error().Message();
    ASSERT_TRUE(result) << "the run did not end";
    EXPECT_TRUE(*result) << result->error().Message();
  }
  ~UringRunner() {
    Stop();
    ::close(stop);
  }
};

// Ends the test as a skip where the kernel makes no rings or cannot read a descriptor in
// multishot mode, each asked of the kernel once; on a kernel that can, a ring that does not
// open or a run that calls the read unsupported is a fault and fails.
#define SKIP_WITHOUT_MULTISHOT_READS()                                                      \
  if (const std::string& refusal = uring::KernelRefusal(); !refusal.empty())                \
    GTEST_SKIP() << "the kernel refuses io_uring: " << refusal;                             \
  else if (!uring::KernelKnowsOp(uring::kOpReadMultishot))                                  \
    GTEST_SKIP() << "the kernel has no multishot reads (Linux 6.7)"

bool UringWaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

TEST(PacketUring, AnswersEveryPacketInOrderWithFewBuffers) {
  SKIP_WITHOUT_MULTISHOT_READS();
  UringPair in, out;
  ASSERT_GE(in.a, 0);
  ASSERT_GE(out.a, 0);
  UringRunner run;
  // Even packets go back with their first byte changed in place; odd ones are dropped.
  run.Start(in.b, 2048, 4, [&](std::span<uint8_t> p) {
    if (p[0] % 2 == 1) return PacketUring::Answer{};
    p[0] = uint8_t(p[0] + 100);
    return PacketUring::Answer{out.a, p.size()};
  });
  // Many more packets than buffers, sent in bursts, so buffers come back and the read is
  // armed again after running out.
  const int kPackets = 300;
  std::vector<uint8_t> pkt(2048), got(4096);
  int next_answer = 0;
  auto expect_answers_up_to = [&](int sent) {
    while (next_answer < sent) {
      if (next_answer % 2 == 1) {
        ++next_answer;
        continue;
      }
      ASSERT_TRUE(UringWaitReadable(out.b)) << "no answer to packet " << next_answer;
      ssize_t n = ::read(out.b, got.data(), got.size());
      ASSERT_EQ(size_t(n), UringPacketSize(next_answer)) << "packet " << next_answer;
      EXPECT_EQ(got[0], uint8_t(next_answer % 256 + 100)) << "packet " << next_answer;
      for (size_t i = 1; i < size_t(n); ++i)
        ASSERT_EQ(got[i], uint8_t(next_answer + i)) << "packet " << next_answer << " byte " << i;
      ++next_answer;
    }
  };
  for (int i = 0; i < kPackets; ++i) {
    size_t n = UringPacketSize(i);
    pkt[0] = uint8_t(i % 256);
    for (size_t j = 1; j < n; ++j) pkt[j] = uint8_t(i + j);
    ASSERT_EQ(::write(in.a, pkt.data(), n), ssize_t(n));
    if (i % 37 == 36) expect_answers_up_to(i + 1);
    if (run.done) break;
  }
  if (!run.done) expect_answers_up_to(kPackets);
  run.Finish();
  EXPECT_EQ(next_answer, kPackets);
}

// The scheduler's state letter of a thread of this process ('R' running, 'S' asleep), 0 when
// it cannot be read.
char UringThreadState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// Packets that follow each other closely keep the thread awake between them; once the input
// is quiet the thread must sleep (a desktop's idle client burns no core), and a packet after
// that still wakes it.
TEST(PacketUring, SleepsOnceTheInputIsQuiet) {
  SKIP_WITHOUT_MULTISHOT_READS();
  UringPair in, out;
  ASSERT_GE(in.a, 0);
  ASSERT_GE(out.a, 0);
  UringRunner run;
  run.Start(in.b, 2048, 4, [&](std::span<uint8_t> p) { return PacketUring::Answer{out.a, p.size()}; });
  std::vector<uint8_t> got(2048);
  auto round_trip = [&](int i) {
    uint8_t pkt[64];
    std::memset(pkt, uint8_t(i), sizeof pkt);
    ASSERT_EQ(::write(in.a, pkt, sizeof pkt), ssize_t(sizeof pkt));
    ASSERT_TRUE(UringWaitReadable(out.b)) << "no answer to packet " << i;
    ASSERT_EQ(::read(out.b, got.data(), got.size()), ssize_t(sizeof pkt));
    ASSERT_EQ(got[0], uint8_t(i));
  };
  // Back to back: each packet comes within microseconds of the last answer.
  for (int i = 0; i < 2000 && !run.done; ++i) {
    round_trip(i);
    if (HasFatalFailure()) return;
  }
  if (!run.done) {
    ASSERT_NE(run.tid.load(), 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char state = UringThreadState(run.tid);
    while (state != 'S' && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      state = UringThreadState(run.tid);
    }
    EXPECT_EQ(state, 'S') << "the packet thread still runs with no input";
    round_trip(7);
  }
  run.Finish();
}

TEST(PacketUring, EndsOnUnreadableOrClosedInput) {
  SKIP_WITHOUT_MULTISHOT_READS();
  // A regular file cannot be waited on: the caller must hear so and read another way.
  {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    UringRunner run;
    run.Start(::fileno(f), 2048, 4, [](std::span<uint8_t>) { return PacketUring::Answer{}; });
    run.thread.join();
    std::fclose(f);
    ASSERT_FALSE(run.opened_error) << run.opened_error->error().Message();
    ASSERT_TRUE(run.result.has_value());
    ASSERT_FALSE(*run.result);
    EXPECT_TRUE(Is(run.result->error(), ErrPacketUringUnsupported)) << run.result->error().Message();
  }
  // A closed peer ends the run with an error instead of reading its end over and over.
  {
    UringPair in;
    UringRunner run;
    int handled = 0;
    run.Start(in.b, 2048, 4, [&](std::span<uint8_t>) {
      ++handled;
      return PacketUring::Answer{};
    });
    uint8_t one = 7;
    ASSERT_EQ(::write(in.a, &one, 1), 1);
    ::close(std::exchange(in.a, -1));
    run.thread.join();
    ASSERT_FALSE(run.opened_error) << run.opened_error->error().Message();
    ASSERT_TRUE(run.result.has_value());
    ASSERT_FALSE(*run.result);
    EXPECT_EQ(run.result->error().Kind(), ErrorKind::kEOF) << run.result->error().Message();
    EXPECT_EQ(handled, 1);
  }
}

}  // namespace
}  // namespace engine::listener::tun
