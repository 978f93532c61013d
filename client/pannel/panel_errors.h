// The errors of panel calls. A call that got an answer other than 200 fails with
// `ApiException` (the status and the panel's own message); the others tell apart what
// the fetch classification needs: no connection, no answer in time, an answer that cannot
// be read (undecodable text, malformed JSON) and an answer of the wrong shape.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace zup::pannel {

class ApiException : public std::runtime_error {
 public:
  ApiException(int statusCode, std::optional<std::string> message);

  int statusCode() const { return statusCode_; }
  const std::optional<std::string>& message() const { return message_; }

 private:
  int statusCode_;
  std::optional<std::string> message_;
};

// The exchange failed below HTTP: connection refused or reset, TLS refused, no host.
class PanelNetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No complete answer within the call's time-out.
class PanelTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The exchange was cancelled by its owner.
class PanelCancelledError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer's text cannot be decoded or is not JSON.
class PanelFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer is JSON of another shape than the call reads (an array for an object).
class PanelTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text a screen shows for a failed panel call: the panel's message when the error is
// an ApiException whose message is not blank, else the fallback.
std::string errorToMessage(const std::exception_ptr& error, const std::string& fallback);
std::string errorToMessage(const std::exception& error, const std::string& fallback);

}  // namespace zup::pannel
