// The outcome of a fetch for a signed-in user: the value, or one of three failures the
// callers tell apart (an ended session, a passing fault, an answer that cannot be read).
#pragma once

#include <exception>
#include <utility>
#include <variant>

namespace zup::pannel {

template <class T>
struct FetchResultOk {
  T value;
};
struct FetchResultTransient {};
struct FetchResultAuthInvalid {
  int statusCode;
};
struct FetchResultMalformed {};

template <class T>
using FetchResult = std::variant<FetchResultOk<T>, FetchResultTransient, FetchResultAuthInvalid, FetchResultMalformed>;

enum class FetchFailure { transient, authInvalid, malformed };
struct FetchClassification {
  FetchFailure kind;
  int statusCode = 0;  // for authInvalid
};

// By type, first match: ApiException 401/403 -> auth invalid; any other ApiException, a
// network error or a time-out -> transient; a format or parse error -> malformed; the rest
// (type errors included) -> transient.
FetchClassification classifyFetchError(const std::exception_ptr& error);

template <class T>
FetchResult<T> classifyFetchException(const std::exception_ptr& error) {
  const FetchClassification c = classifyFetchError(error);
  switch (c.kind) {
    case FetchFailure::authInvalid:
      return FetchResultAuthInvalid{c.statusCode};
    case FetchFailure::malformed:
      return FetchResultMalformed{};
    case FetchFailure::transient:
      break;
  }
  return FetchResultTransient{};
}

}  // namespace zup::pannel
