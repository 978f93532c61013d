#pragma once
// The peer rule in a test body: a peer whose program is not installed skips the test outside
// CI and fails it in CI; a peer that is installed and did not come up always fails it. Both
// macros end the test function (as GTEST_SKIP and FAIL do), so they belong in void functions.

#include <gtest/gtest.h>

#include <string>

#include "tests/interop/dialer/peer.h"

// ZUP_NEED_PEER(ok, why): ok is the started peer (or a fixture's readiness), why the reason
// its start gave.
#define ZUP_NEED_PEER(ok, why)                                                  \
  if (ok) {                                                                     \
  } else if (const std::string zup_why_ = (why); ::zup::interop::dialer::SkipsFor(zup_why_)) \
    GTEST_SKIP() << zup_why_;                                                   \
  else                                                                          \
    FAIL() << zup_why_

// ZUP_NEED_PROGRAMS("nginx", "v2ray"): every program must be installed.
#define ZUP_NEED_PROGRAMS(...)                                                                      \
  if (const std::string zup_missing_ = ::zup::interop::dialer::MissingPrograms({__VA_ARGS__});     \
      zup_missing_.empty()) {                                                                      \
  } else if (::zup::interop::dialer::SkipsFor(zup_missing_))                                       \
    GTEST_SKIP() << zup_missing_;                                                                  \
  else                                                                                             \
    FAIL() << zup_missing_

// ZUP_NEED_PACKAGE(present, "python3's grpc module", "python3-grpcio"): something a test peer
// needs that is not a program on PATH (a Python module, a Perl library).
#define ZUP_NEED_PACKAGE(present, what, package)                                                   \
  if (present) {                                                                                   \
  } else if (const std::string zup_missing_ = ::zup::interop::dialer::MissingPackage(what, package); \
             ::zup::interop::dialer::SkipsFor(zup_missing_))                                       \
    GTEST_SKIP() << zup_missing_;                                                                  \
  else                                                                                             \
    FAIL() << zup_missing_

namespace zup::interop::dialer {

// The cases of a loop that could not run for want of a peer. The other cases still run; a
// missing program is kept for the skip at the end (outside CI), anything else fails the test
// at once, naming the case.
class CasesNotRun {
 public:
  void Add(const std::string& name, const std::string& why) {
    if (SkipsFor(why)) {
      list_ += (list_.empty() ? "" : "\n") + name + ": " + why;
    } else {
      ADD_FAILURE() << name << ": " << why;
    }
  }
  bool empty() const { return list_.empty(); }
  const std::string& List() const { return list_; }

 private:
  std::string list_;
};

}  // namespace zup::interop::dialer

// Ends the test as a skip listing every case that did not run, when there is one.
#define ZUP_SKIP_CASES_NOT_RUN(not_run) \
  if ((not_run).empty()) {              \
  } else                                \
    GTEST_SKIP() << "cases that did not run:\n" << (not_run).List()

// ZUP_NEED_PYTHON("grpc", "python3-grpcio"): python3 must import the module.
#define ZUP_NEED_PYTHON(module, package) \
  ZUP_NEED_PACKAGE(::zup::interop::dialer::HavePythonModule(module), "python3's " module " module", package)
