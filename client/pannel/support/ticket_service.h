// `TicketService`: the chat's calls to the panel's ticket API (list, detail, create, reply,
// close), each through `callAuthAware`, with the four support headers. The token function
// (`SupportToken`) gives the access token in memory, else the stored one, else none.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/pannel/auth_response_handler.h"
#include "client/pannel/http_service.h"
#include "client/pannel/support/support_records.h"

namespace zup::pannel::support {

// Gives the access token, or none when nobody is signed in.
using SupportToken = std::function<QCoro::Task<std::optional<std::string>>()>;

// The token held in memory when it is not empty, else the stored "access_token" when that
// is not empty, else none. Both are read at each call.
SupportToken makeSupportToken(std::function<std::optional<std::string>()> memoryToken,
                              std::function<QCoro::Task<std::optional<std::string>>()> storedToken);

// "Authorization" (the token as it is), "Content-Type", "User-Agent", "app".
PanelHeaders supportHeaders(const std::string& token, const std::string& userAgent);

class TicketService {
 public:
  TicketService(HttpService http, std::function<std::string()> userAgent, AuthResponseHandler* handler = nullptr)
      : http_(std::move(http)), userAgent_(std::move(userAgent)), handler_(handler) {}

  // Newest first, as the panel lists them; rows that are not objects are skipped.
  QCoro::Task<std::vector<TicketPtr>> list(std::string token);
  QCoro::Task<TicketPtr> detail(std::string token, std::int64_t ticketId);
  // The new ticket's id; "data" must be a JSON integer.
  QCoro::Task<std::int64_t> create(std::string token, std::vector<std::int64_t> attachmentIds, std::string message,
                                   std::string subject);
  QCoro::Task<void> reply(std::string token, std::int64_t ticketId, std::vector<std::int64_t> attachmentIds,
                          std::string message);
  QCoro::Task<void> close(std::string token, std::int64_t ticketId);

  // The body of `create` and of `reply`, in the panel's key order.
  static Json createBody(const std::vector<std::int64_t>& attachmentIds, const std::string& message,
                         const std::string& subject);
  static Json replyBody(std::int64_t ticketId, const std::vector<std::int64_t>& attachmentIds,
                        const std::string& message);

 private:
  QCoro::Task<Json> get(std::string token, std::string path);
  QCoro::Task<Json> post(std::string token, std::string path, Json body);

  HttpService http_;
  std::function<std::string()> userAgent_;
  AuthResponseHandler* handler_;
};

}  // namespace zup::pannel::support
