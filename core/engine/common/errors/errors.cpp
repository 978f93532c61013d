/*
 * Builds shared error nodes and searches them. A node is filled completely and only then handed
 * over as const, so copies of an Error can share it. Lookups by code, kind, identity and detail
 * use one depth-first walk, parent before causes, and differ in their predicate.
 */
#include "core/engine/common/errors/errors.h"

#include <cstring>

namespace engine {
namespace {

// Message and Causes return references, so "no error" needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;

// Stops at the first node for which f returns true. The root has depth 0, so nodes more than 64
// levels below it are not visited.
template <class F>
bool Walk(const Error& err, F&& f, int depth = 0) {
  if (!err || depth > 64) return false;
  if (f(*err.node())) return true;
  for (const auto& c : err.node()->causes)
    if (Walk(c, f, depth + 1)) return true;
  return false;
}

}  // namespace

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }
const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

std::error_code Error::Code() const {
  std::error_code found;
  Walk(*this, [&](const Node& n) {
    if (n.code) found = n.code;
    return bool(n.code);
  });
  return found;
}

Error NewError(std::string message, ErrorKind kind) {
  auto n = std::make_shared<Error::Node>();
  n->kind = kind;
  n->message = std::move(message);
  return Error(std::move(n));
}

std::string SysErrorText(std::error_code code) {
  std::string s = code.message();
  // Lowers a leading ASCII capital unless a second one follows, so "Connection refused" changes
  // and a word such as "RPC" stays.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error SysError(std::string_view op, std::error_code code) {
  auto n = std::make_shared<Error::Node>();
  n->kind = code == std::errc::timed_out ? ErrorKind::kTimeout : ErrorKind::kGeneric;
  n->message = op.empty() ? SysErrorText(code) : std::string(op) + ": " + SysErrorText(code);
  n->code = code;
  return Error(std::move(n));
}

Error WrapText(Error cause, std::string step) {
  auto n = std::make_shared<Error::Node>();
  // Kind and text are read before the cause is moved away below. A null cause gives a generic
  // error with the step alone.
  n->kind = cause.Kind();
  n->message = cause ? step + ": " + cause.Message() : std::move(step);
  if (cause) n->causes.push_back(std::move(cause));
  return Error(std::move(n));
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  auto n = std::make_shared<Error::Node>();
  // The joined error is generic itself, but IsTimeout and its siblings still find the kinds of its
  // causes.
  n->kind = ErrorKind::kGeneric;
  for (size_t i = 0; i < errs.size(); i++) {
    if (i) n->message += '\n';
    n->message += errs[i].Message();
  }
  n->causes = std::move(errs);
  return Error(std::move(n));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  // Addresses are compared, not texts: two NewError calls with equal messages do not match.
  return Walk(err, [&](const Error::Node& n) { return &n == target.node(); });
}

static bool HasKind(const Error& err, ErrorKind k) {
  return Walk(err, [&](const Error::Node& n) { return n.kind == k; });
}
bool IsTimeout(const Error& err) { return HasKind(err, ErrorKind::kTimeout); }
bool IsCanceled(const Error& err) { return HasKind(err, ErrorKind::kCanceled); }
bool IsClosed(const Error& err) { return HasKind(err, ErrorKind::kClosed); }
bool IsCode(const Error& err, std::errc code) {
  return Walk(err, [&](const Error::Node& n) { return n.code && n.code == code; });
}

// The type must match exactly; a base class of the stored detail is not found. The pointer belongs
// to the node, so keep an Error that holds it while using the result.
const void* FindDetail(const Error& err, const std::type_info& type) {
  const void* found = nullptr;
  Walk(err, [&](const Error::Node& n) {
    if (n.detail && n.detail_type && *n.detail_type == type) found = n.detail.get();
    return found != nullptr;
  });
  return found;
}

// Copies of a sentinel share its node, so Is still finds one after wrapping.
const Error ErrEOF = NewError("EOF", ErrorKind::kEOF);
const Error ErrUnexpectedEOF = NewError("unexpected EOF");
const Error ErrClosedPipe = NewError("io: read/write on closed pipe", ErrorKind::kClosed);
const Error ErrNetClosing = NewError("use of closed network connection", ErrorKind::kClosed);
const Error ErrDeadlineExceeded = NewError("i/o timeout", ErrorKind::kTimeout);
const Error ErrCanceled = NewError("context canceled", ErrorKind::kCanceled);
const Error ErrContextDeadline = NewError("context deadline exceeded", ErrorKind::kTimeout);
const Error ErrShortWrite = NewError("short write");
const Error ErrShortBuffer = NewError("short buffer");
const Error ErrUnsupported = NewError("unsupported operation");

}  // namespace engine
