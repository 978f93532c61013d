#include "core/engine/transport/http2/client.h"

#include <dlfcn.h>
#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

// The library's option constructor, able to fail as it does when memory runs out.
namespace {
bool fail_option_new = false;
int option_new_calls = 0;
}  // namespace

extern "C" int nghttp2_option_new(nghttp2_option** option) {
  ++option_new_calls;
  if (fail_option_new) return NGHTTP2_ERR_NOMEM;
  using Real = int (*)(nghttp2_option**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "nghttp2_option_new"));
  return real(option);
}

namespace engine::transport::http2 {
namespace {

// A session whose options cannot be made is no session: the start fails with the library's
// reason instead of configuring an option record that does not exist.
TEST(Http2Client, AFailedOptionRecordFailsTheStart) {
  fail_option_new = true;
  option_new_calls = 0;
  auto cc = ClientConn::New(nullptr, {});
  fail_option_new = false;
  EXPECT_EQ(option_new_calls, 1);
  ASSERT_FALSE(cc);
  EXPECT_EQ(cc.error().Message(), std::string("http2: ") + nghttp2_strerror(NGHTTP2_ERR_NOMEM));
}

}  // namespace
}  // namespace engine::transport::http2
