/*
 * Builds the text of a failed panel answer and picks the message to show for an error. The pointer
 * overload of errorToMessage rethrows to recover the type and hands over to the reference
 * overload; a null pointer or an exception not derived from std::exception gives the fallback.
 */
#include "client/pannel/panel_errors.h"

#include <QString>

namespace zup::pannel {

namespace {
// Gives `ApiException(403: expired)` with a message and `ApiException(500)` without one.
std::string ApiExceptionText(int status, const std::optional<std::string>& message) {
  std::string text = "ApiException(" + std::to_string(status);
  if (message) text += ": " + *message;
  return text + ")";
}
}  // namespace

ApiException::ApiException(int statusCode, std::optional<std::string> message)
    : std::runtime_error(ApiExceptionText(statusCode, message)), statusCode_(statusCode), message_(std::move(message)) {}

std::string errorToMessage(const std::exception& error, const std::string& fallback) {
  const auto* api = dynamic_cast<const ApiException*>(&error);
  if (api == nullptr || !api->message()) return fallback;
  if (QString::fromStdString(*api->message()).trimmed().isEmpty()) return fallback;
  return *api->message();
}

std::string errorToMessage(const std::exception_ptr& error, const std::string& fallback) {
  if (!error) return fallback;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorToMessage(e, fallback);
  } catch (...) {
    return fallback;
  }
}

}  // namespace zup::pannel
