// Which QUIC errors make a DNS query worth another try on a new connection, bare and wrapped
// the way the transports wrap them.

#include <gtest/gtest.h>

#include "core/engine/component/quic/connection.h"
#include "core/engine/component/quic/errors.h"
#include "core/engine/dns/client.h"

namespace engine::dns {
namespace quic_retry_test {

namespace quic = component::quic;

// Each row is checked bare and then under three kinds of wrapping, because callers receive the
// error with context added and the verdict must not depend on it.
TEST(IsQUICRetryError, TableOverBareAndWrappedDetails) {
  struct Case {
    const char* what;
    Error err;
    bool retry;
  };
  // Near misses sit beside the accepted errors: code 0 against 1, an idle time-out against a
  // handshake one. The plain error only has text that looks like a close with code 0, so it shows
  // that the decision rests on the error's type and not on its message.
  const Case cases[] = {
      {"no error", Error(), false},
      {"peer's application close, code 0", quic::NewApplicationError(0, true, "idle"), true},
      {"our application close, code 0", quic::NewApplicationError(0, false, ""), true},
      {"application close, code 1", quic::NewApplicationError(1, true, ""), false},
      {"application close, code 0x100", quic::NewApplicationError(0x100, true, ""), false},
      {"idle time-out", quic::NewIdleTimeoutError(false), true},
      {"handshake time-out", quic::NewIdleTimeoutError(true), false},
      {"stateless reset", quic::NewStatelessResetError(), true},
      {"transport NO_ERROR", quic::NewTransportError(quic::code::kNoError, true, ""), true},
      {"transport INTERNAL_ERROR", quic::NewTransportError(quic::code::kInternalError, true, ""), false},
      {"transport PROTOCOL_VIOLATION", quic::NewTransportError(quic::code::kProtocolViolation, false, "x"), false},
      {"0-RTT rejected", quic::ErrEarlyDataRejected, true},
      {"plain error", NewError("application error 0x0"), false},
      {"cancelled", ErrCanceled, false},
      {"i/o timeout", ErrDeadlineExceeded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isQUICRetryError(c.err), c.retry);
    // An empty error has nothing to wrap, so only the bare check applies.
    if (!c.err) continue;
    EXPECT_EQ(isQUICRetryError(Errorf("reading response from %s: %w", "192.0.2.1:853", c.err)), c.retry);
    // Two nested layers show that the whole chain is searched, not just the first cause.
    EXPECT_EQ(isQUICRetryError(Errorf("requesting %s: %w", "https://x/", Errorf("layer: %w", c.err))), c.retry);
    EXPECT_EQ(isQUICRetryError(Wrap(c.err, "read")), c.retry);
  }
}

}  // namespace quic_retry_test
}  // namespace engine::dns
