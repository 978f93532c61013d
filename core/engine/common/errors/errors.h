#pragma once
// Errors are values: an Error is a shared, immutable record with a kind, the full message
// text and the errors it wraps. A default Error is "no error". Sentinel errors are compared
// by identity through Is, along the whole wrap chain.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/engine/common/errors/gofmt.h"

#ifdef __cpp_lib_expected
namespace engine::expected_detail {
template <class T, class E>
using Expected = std::expected<T, E>;
using std::unexpect;
}  // namespace engine::expected_detail
#else
#include "core/engine/common/errors/expected.h"
#endif

namespace engine {

enum class ErrorKind : uint8_t {
  kGeneric,
  kTimeout,   // reports itself as a time-out (deadlines)
  kCanceled,  // the operation's context was cancelled
  kClosed,    // use of a closed connection, listener or pipe
  kEOF,
};

class Error {
 public:
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }
  // The whole text, as a log line shows it.
  const std::string& Message() const;
  std::string String() const { return Message(); }
  ErrorKind Kind() const { return node_ ? node_->kind : ErrorKind::kGeneric; }
  const std::vector<Error>& Causes() const;
  // The system error code carried somewhere in the chain, or an empty code.
  std::error_code Code() const;

  bool operator==(const Error& o) const { return node_ == o.node_; }

  struct Node {
    ErrorKind kind;
    std::string message;
    std::vector<Error> causes;
    std::error_code code;
    std::shared_ptr<const void> detail;
    const std::type_info* detail_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const Node* node() const { return node_.get(); }

 private:
  std::shared_ptr<const Node> node_;
};

// Result<T>: a value or an Error. An Error converts to a failed Result directly, so
// `co_return err;` and `return Wrap(err, "step");` read as they do in the engine's messages.
template <class T>
class Result : public expected_detail::Expected<T, Error> {
  using Base = expected_detail::Expected<T, Error>;

 public:
  using Base::Base;
  Result(Error e) : Base(expected_detail::unexpect, std::move(e)) {}  // NOLINT: implicit by design
  Result(const Base& b) : Base(b) {}                      // NOLINT
  Result(Base&& b) : Base(std::move(b)) {}                // NOLINT
};

template <>
class Result<void> : public expected_detail::Expected<void, Error> {
  using Base = expected_detail::Expected<void, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Error e) : Base(expected_detail::unexpect, std::move(e)) {}  // NOLINT
  Result(const Base& b) : Base(b) {}                      // NOLINT
};

inline Result<void> Ok() { return {}; }

Error NewError(std::string message, ErrorKind kind = ErrorKind::kGeneric);
// An error for a system call: "op: connection refused" with the code kept for checks.
Error SysError(std::string_view op, std::error_code code);
// The error text of a system code as the engine's messages write it (lower case, "connection refused").
std::string SysErrorText(std::error_code code);

// fmt.Errorf: every %w argument becomes a wrapped cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::Make(args)..., fmtdetail::Arg{}};
  std::vector<Error> wrapped;
  std::string text = fmtdetail::Format(format, std::span(list, sizeof...(A)), &wrapped);
  auto n = std::make_shared<Error::Node>();
  n->kind = ErrorKind::kGeneric;
  n->message = std::move(text);
  n->causes = std::move(wrapped);
  return Error(std::move(n));
}

// "step: cause"; the step may be a format with arguments. The kind of the cause is kept,
// so a wrapped time-out still is one.
Error WrapText(Error cause, std::string step);
template <class... A>
Error Wrap(Error cause, std::string_view step, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return WrapText(std::move(cause), std::string(step));
  } else {
    return WrapText(std::move(cause), Sprintf(step, args...));
  }
}

// errors.Join: the texts of the non-nil errors, one per line; nil when all are nil.
Error Join(std::vector<Error> errs);

// Is walks the chain (causes depth first) for the identical error.
bool Is(const Error& err, const Error& target);
bool IsTimeout(const Error& err);
bool IsCanceled(const Error& err);
bool IsClosed(const Error& err);
bool IsCode(const Error& err, std::errc code);

// Typed details, for errors.As: the first error in the chain that carries a T. The detail
// may wrap causes, which Is and As look through.
template <class T>
Error WithDetail(std::string message, T detail, std::vector<Error> causes, ErrorKind kind = ErrorKind::kGeneric) {
  auto n = std::make_shared<Error::Node>();
  n->kind = kind;
  n->message = std::move(message);
  n->causes = std::move(causes);
  n->detail = std::make_shared<const T>(std::move(detail));
  n->detail_type = &typeid(T);
  return Error(std::move(n));
}
template <class T>
Error WithDetail(std::string message, T detail, ErrorKind kind = ErrorKind::kGeneric) {
  return WithDetail(std::move(message), std::move(detail), std::vector<Error>{}, kind);
}
const void* FindDetail(const Error& err, const std::type_info& type);
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(FindDetail(err, typeid(T)));
}

// Errors every package shares.
extern const Error ErrEOF;               // "EOF"
extern const Error ErrUnexpectedEOF;     // "unexpected EOF"
extern const Error ErrClosedPipe;        // "io: read/write on closed pipe"
extern const Error ErrNetClosing;        // "use of closed network connection"
extern const Error ErrDeadlineExceeded;  // "i/o timeout", a time-out
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrContextDeadline;   // "context deadline exceeded", a time-out
extern const Error ErrShortWrite;        // "short write"
extern const Error ErrShortBuffer;       // "short buffer"
extern const Error ErrUnsupported;       // "unsupported operation"

}  // namespace engine
