/*
 * Wraps an exception caught from a call's function in an Error that still carries it.
 * NewPanicError takes the stack where it is called, so it belongs in the catch handler. AsPanic
 * finds the PanicError again, which lets Group rethrow the original value.
 */
#include "core/engine/common/singleflight/singleflight.h"

#include <execinfo.h>

#include <cstdlib>

namespace engine::common::singleflight {

const Error ErrAbandoned = NewError("singleflight: call abandoned before it returned");

namespace {

// The stack of the catching frame, without its first line (this function).
std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; i++) {
    if (!out.empty()) out += '\n';
    out += names ? names[i] : "?";
  }
  // The array and its strings are one malloc block, so a single free releases both; a null pointer
  // is fine too.
  std::free(names);
  return out;
}

std::string ValueText(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const engine::Error& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string PanicError::Error() const { return ValueText(value) + "\n\n" + stack; }

engine::Error PanicError::Unwrap() const {
  try {
    std::rethrow_exception(value);
  } catch (const engine::Error& e) {
    return e;
  } catch (...) {
    return {};
  }
}

engine::Error NewPanicError(std::exception_ptr value) {
  PanicError p{value, StackText()};
  // Built first, because p is moved from below.
  std::string text = p.Error();
  return WithDetail(std::move(text), std::move(p));
}

const PanicError* AsPanic(const engine::Error& err) { return err ? As<PanicError>(err) : nullptr; }

}  // namespace engine::common::singleflight
