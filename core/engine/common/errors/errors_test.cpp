/*
 * Checks the error API by its visible results: message text, identity through wrapping, category
 * checks such as timeouts, typed details and system codes. The tests build an error or a chain of
 * them, then query it from the outside. Parse supplies a Result holding either an error or a
 * value.
 */
#include "core/engine/common/errors/errors.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

Result<int> Parse(bool ok) {
  if (!ok) return Errorf("parse %q: %w", "x", ErrUnexpectedEOF);
  // Both returns rely on implicit conversion into Result, once from an error and once from a plain
  // int.
  return 7;
}

TEST(Errors, WrapKeepsIdentityAndKind) {
  Error base = ErrDeadlineExceeded;
  // Each Wrap puts its text in front, so the last one applied, "relay", is read first.
  Error wrapped = Wrap(Wrap(base, "read tcp %s", "1.2.3.4:80"), "relay");
  EXPECT_EQ(wrapped.Message(), "relay: read tcp 1.2.3.4:80: i/o timeout");
  EXPECT_TRUE(Is(wrapped, ErrDeadlineExceeded));
  EXPECT_FALSE(Is(wrapped, ErrEOF));
  EXPECT_TRUE(IsTimeout(wrapped));
  EXPECT_FALSE(IsTimeout(Wrap(ErrEOF, "x")));
  EXPECT_TRUE(IsClosed(Wrap(ErrNetClosing, "accept")));
  // Two errors with the same text are still different errors.
  EXPECT_FALSE(Is(NewError("i/o timeout"), ErrDeadlineExceeded));
}

TEST(Errors, ErrorfWrapsEveryW) {
  // Two %w verbs give one error two causes, and Is has to find both.
  Error e = Errorf("a: %w; b: %w; c: %v", ErrEOF, ErrCanceled, ErrClosedPipe);
  EXPECT_EQ(e.Message(), "a: EOF; b: context canceled; c: io: read/write on closed pipe");
  EXPECT_TRUE(Is(e, ErrEOF));
  EXPECT_TRUE(Is(e, ErrCanceled));
  EXPECT_FALSE(Is(e, ErrClosedPipe));  // %v formats without wrapping
  EXPECT_TRUE(IsCanceled(e));
}

TEST(Errors, JoinAndNil) {
  EXPECT_FALSE(Join({Error(), Error()}));
  // The empty Error in the middle must add neither a blank line nor a cause.
  Error j = Join({ErrEOF, Error(), ErrShortWrite});
  EXPECT_EQ(j.Message(), "EOF\nshort write");
  EXPECT_TRUE(Is(j, ErrShortWrite));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(ErrEOF, Error()));
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
}

TEST(Errors, ResultConversions) {
  auto bad = Parse(false);
  // ASSERT ends the test on failure, because the next line may call error() only when no value is
  // held.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parse \"x\": unexpected EOF");
  auto good = Parse(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  Result<void> v = ErrEOF;
  EXPECT_FALSE(v);
  EXPECT_TRUE(Ok());
}

struct Detail {
  int code;
};

TEST(Errors, DetailsAndSystemCodes) {
  Error d = Wrap(WithDetail("bad", Detail{42}), "outer");
  ASSERT_NE(As<Detail>(d), nullptr);
  EXPECT_EQ(As<Detail>(d)->code, 42);
  // The lookup goes by the detail's own type, so the int inside Detail is not found.
  EXPECT_EQ(As<int>(d), nullptr);
  // A detail that wraps a cause shows both.
  Error both = WithDetail("outer", 1, {d});
  ASSERT_NE(As<int>(both), nullptr);
  EXPECT_EQ(*As<int>(both), 1);
  ASSERT_NE(As<Detail>(both), nullptr);
  EXPECT_TRUE(Is(both, d));

  Error s = Wrap(SysError("connect", std::make_error_code(std::errc::connection_refused)), "dial tcp %s", "1.2.3.4:443");
  EXPECT_EQ(s.Message(), "dial tcp 1.2.3.4:443: connect: connection refused");
  EXPECT_TRUE(IsCode(s, std::errc::connection_refused));
  EXPECT_EQ(s.Code(), std::errc::connection_refused);
  EXPECT_TRUE(IsTimeout(SysError("read", std::make_error_code(std::errc::timed_out))));
}

}  // namespace
}  // namespace engine
