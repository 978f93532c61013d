#include "core/engine/common/uring/ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace engine::common::uring {
namespace {

// Ends the test as a skip where the kernel makes no rings at all (asked once); a ring that
// fails to open on a kernel that makes them is a fault and fails the test.
#define SKIP_WITHOUT_URING()                                          \
  if (const std::string& refusal = KernelRefusal(); refusal.empty()) { \
  } else                                                              \
    GTEST_SKIP() << "the kernel refuses io_uring: " << refusal

// Whether the running kernel's release is at least major.minor (read once).
bool KernelAtLeast(int major, int minor) {
  static const std::pair<int, int> release = [] {
    utsname u{};
    int a = 0, b = 0;
    if (::uname(&u) == 0) std::sscanf(u.release, "%d.%d", &a, &b);
    return std::pair{a, b};
  }();
  return release >= std::pair{major, minor};
}

struct RingPipe {
  int r = -1, w = -1;
  RingPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
  }
  ~RingPipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

TEST(UringRing, NopsCompleteInOrderAndAWalkStopsWhereAsked) {
  SKIP_WITHOUT_URING();
  auto opened = Ring::Open(4);
  ASSERT_TRUE(opened) << opened.error().Message();
  // A moved ring keeps working; the moved-from one owns nothing (a double close or unmap
  // would show under the sanitizers or in the next test's descriptors).
  Ring ring = std::move(*opened);
  ASSERT_GE(ring.Fd(), 0);
  EXPECT_EQ(ring.SqSpace(), ring.Params().sq_entries);

  for (uint64_t i = 0; i < 3; i++) {
    io_uring_sqe* sqe = ring.Sqe();
    ASSERT_NE(sqe, nullptr);
    sqe->opcode = IORING_OP_NOP;
    sqe->user_data = 100 + i;
  }
  auto taken = ring.SubmitAndWait(3);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(*taken, 3u);

  std::vector<uint64_t> seen;
  ring.ForEachCompletion([&](const io_uring_cqe& c) {
    seen.push_back(c.user_data);
    EXPECT_EQ(c.res, 0);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<uint64_t>{100}));
  ring.ForEachCompletion([&](const io_uring_cqe& c) {
    seen.push_back(c.user_data);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint64_t>{100, 101, 102}));
  ring.ForEachCompletion([&](const io_uring_cqe&) {
    ADD_FAILURE() << "a completion seen twice";
    return true;
  });
}

TEST(UringRing, ReadsAPipeAndRefusesEntriesBeyondItsSize) {
  SKIP_WITHOUT_URING();
  auto ring = Ring::Open(2);
  ASSERT_TRUE(ring) << ring.error().Message();
  RingPipe p;
  ASSERT_GE(p.r, 0);
  const std::string text = "through the ring";
  ASSERT_EQ(::write(p.w, text.data(), text.size()), ssize_t(text.size()));

  const unsigned size = ring->Params().sq_entries;
  std::vector<io_uring_sqe*> queued;
  for (unsigned i = 0; i < size; i++) queued.push_back(ring->Sqe());
  for (auto* s : queued) ASSERT_NE(s, nullptr);
  EXPECT_EQ(ring->Sqe(), nullptr) << "a full submission ring gave an entry";
  EXPECT_EQ(ring->SqSpace(), 0u);

  char buf[64] = {};
  queued[0]->opcode = IORING_OP_READ;
  queued[0]->fd = p.r;
  queued[0]->addr = reinterpret_cast<uint64_t>(buf);
  queued[0]->len = sizeof buf;
  queued[0]->user_data = 1;
  for (unsigned i = 1; i < size; i++) {
    queued[i]->opcode = IORING_OP_NOP;
    queued[i]->user_data = 2;
  }
  auto taken = ring->SubmitAndWait(size);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(*taken, size);
  EXPECT_EQ(ring->SqSpace(), size);
  int reads = 0;
  ring->ForEachCompletion([&](const io_uring_cqe& c) {
    if (c.user_data != 1) return true;
    reads++;
    EXPECT_EQ(c.res, int(text.size()));
    if (c.res > 0) {
      EXPECT_EQ(std::string(buf, size_t(c.res)), text);
    }
    return true;
  });
  EXPECT_EQ(reads, 1);

  // Entries queued after a full ring was drained go out again.
  io_uring_sqe* again = ring->Sqe();
  ASSERT_NE(again, nullptr);
  again->opcode = IORING_OP_NOP;
  again->user_data = 3;
  taken = ring->SubmitAndWait(1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 1u);
  uint64_t last = 0;
  ring->ForEachCompletion([&](const io_uring_cqe& c) {
    last = c.user_data;
    return true;
  });
  EXPECT_EQ(last, 3u);
}

// Failures are errors with the step and the system's reason.
TEST(UringRing, FailuresAreErrors) {
  SKIP_WITHOUT_URING();
  auto ring = Ring::Open(2);
  ASSERT_TRUE(ring) << ring.error().Message();

  struct Case {
    const char* what;
    Result<Ring> got;
    std::errc code;
    std::string prefix;
  };
  Case cases[] = {
      {"no entries", Ring::Open(0), std::errc::invalid_argument, "io_uring_setup: "},
      {"completion ring smaller than the submission ring", Ring::Open(8, IORING_SETUP_CQSIZE, 4),
       std::errc::invalid_argument, "io_uring_setup: "},
      {"unknown flag", Ring::Open(8, 1u << 31), std::errc::invalid_argument, "io_uring_setup: "},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().Code(), c.code) << c.what << ": " << c.got.error().Message();
    EXPECT_EQ(c.got.error().Message().rfind(c.prefix, 0), 0u) << c.what << ": " << c.got.error().Message();
  }
  auto sqpoll = Ring::Open(8, IORING_SETUP_SQPOLL);
  EXPECT_FALSE(sqpoll) << "a ring this type cannot drive was made";

  // A buffer ring of no buffers at no address.
  io_uring_buf_reg empty{};
  auto reg = ring->Register(IORING_REGISTER_PBUF_RING, &empty, 1, "io_uring buffer ring");
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Code(), std::errc::invalid_argument) << reg.error().Message();
  EXPECT_EQ(reg.error().Message(), "io_uring buffer ring: invalid argument");
}

// A socket command sets the option on the socket (kernels from 6.7), with the entry laid out
// over the kernel's fields as it reads them.
TEST(UringRing, SetsASocketOption) {
  SKIP_WITHOUT_URING();
  // Socket commands came with 6.7; on a newer kernel a refusal is a fault of the entry.
  if (!KernelAtLeast(6, 7)) GTEST_SKIP() << "socket commands need Linux 6.7";
  auto ring = Ring::Open(2);
  ASSERT_TRUE(ring) << ring.error().Message();
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  const int value = 1;
  io_uring_sqe* sqe = ring->Sqe();
  ASSERT_NE(sqe, nullptr);
  std::memset(sqe, 0xff, sizeof *sqe);
  PrepareSetSocketOption(sqe, s, SOL_SOCKET, SO_KEEPALIVE, &value);
  EXPECT_EQ(sqe->opcode, IORING_OP_URING_CMD);
  EXPECT_EQ(sqe->flags, 0);
  EXPECT_EQ(sqe->user_data, 0u);
  EXPECT_EQ(sqe->cmd_op, kSocketSetOption);
  EXPECT_EQ(sqe->addr3, reinterpret_cast<uint64_t>(&value));
  EXPECT_EQ(sqe->file_index, sizeof(int));
  sqe->user_data = 9;
  auto taken = ring->SubmitAndWait(1);
  ASSERT_TRUE(taken) << taken.error().Message();
  int res = 1;
  ring->ForEachCompletion([&](const io_uring_cqe& c) {
    if (c.user_data == 9) res = c.res;
    return true;
  });
  int got = 0;
  socklen_t len = sizeof got;
  ASSERT_EQ(::getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &got, &len), 0);
  ::close(s);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(got, 1);
}

}  // namespace
}  // namespace engine::common::uring
