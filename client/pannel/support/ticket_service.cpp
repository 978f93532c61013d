#include "client/pannel/support/ticket_service.h"

#include <utility>

#include "client/pannel/call_auth_aware.h"

namespace zup::pannel::support {
namespace ticket_service_detail {

Json Ids(const std::vector<std::int64_t>& ids) {
  Json list = Json::array();
  for (std::int64_t id : ids) list.push_back(id);
  return list;
}

const Json* Data(const Json& answer) {
  auto it = answer.find("data");
  return it == answer.end() ? nullptr : &*it;
}

}  // namespace ticket_service_detail

SupportToken makeSupportToken(std::function<std::optional<std::string>()> memoryToken,
                              std::function<QCoro::Task<std::optional<std::string>>()> storedToken) {
  return [memoryToken = std::move(memoryToken), storedToken = std::move(storedToken)]()
             -> QCoro::Task<std::optional<std::string>> {
    if (memoryToken) {
      std::optional<std::string> memory = memoryToken();
      if (memory && !memory->empty()) co_return memory;
    }
    if (storedToken) {
      std::optional<std::string> stored = co_await storedToken();
      if (stored && !stored->empty()) co_return stored;
    }
    co_return std::nullopt;
  };
}

PanelHeaders supportHeaders(const std::string& token, const std::string& userAgent) {
  return {{"Authorization", token}, {"Content-Type", "application/json"}, {"User-Agent", userAgent}, {"app", "client"}};
}

Json TicketService::createBody(const std::vector<std::int64_t>& attachmentIds, const std::string& message,
                               const std::string& subject) {
  Json body = Json::object();
  body["subject"] = subject;
  body["level"] = 1;
  body["message"] = message;
  body["attachment_ids"] = ticket_service_detail::Ids(attachmentIds);
  return body;
}

Json TicketService::replyBody(std::int64_t ticketId, const std::vector<std::int64_t>& attachmentIds,
                              const std::string& message) {
  Json body = Json::object();
  body["id"] = ticketId;
  body["message"] = message;
  body["attachment_ids"] = ticket_service_detail::Ids(attachmentIds);
  return body;
}

QCoro::Task<Json> TicketService::get(std::string token, std::string path) {
  HttpService http = http_;
  PanelHeaders headers = supportHeaders(token, userAgent_ ? userAgent_() : std::string());
  auto request = [http, headers, path]() mutable -> QCoro::Task<Json> {
    co_return co_await http.getRequest(path, headers);
  };
  co_return co_await callAuthAware(request, handler_);
}

QCoro::Task<Json> TicketService::post(std::string token, std::string path, Json body) {
  HttpService http = http_;
  PanelHeaders headers = supportHeaders(token, userAgent_ ? userAgent_() : std::string());
  auto request = [http, headers, path, body]() mutable -> QCoro::Task<Json> {
    co_return co_await http.postRequest(path, body, headers);
  };
  co_return co_await callAuthAware(request, handler_);
}

QCoro::Task<std::vector<TicketPtr>> TicketService::list(std::string token) {
  Json answer = co_await get(std::move(token), "/api/v1/user/ticket/fetch");
  const Json* data = ticket_service_detail::Data(answer);
  if (data == nullptr || !data->is_array()) throw SupportStateError("Unexpected ticket list response");
  std::vector<TicketPtr> out;
  for (const Json& row : *data) {
    if (row.is_object()) out.push_back(readTicket(row));
  }
  co_return out;
}

QCoro::Task<TicketPtr> TicketService::detail(std::string token, std::int64_t ticketId) {
  Json answer = co_await get(std::move(token), "/api/v1/user/ticket/fetch?id=" + std::to_string(ticketId));
  const Json* data = ticket_service_detail::Data(answer);
  if (data == nullptr || !data->is_object()) throw SupportStateError("Unexpected ticket detail response");
  co_return readTicket(*data);
}

QCoro::Task<std::int64_t> TicketService::create(std::string token, std::vector<std::int64_t> attachmentIds,
                                                std::string message, std::string subject) {
  Json answer = co_await post(std::move(token), "/api/v1/user/ticket/save", createBody(attachmentIds, message, subject));
  const Json* data = ticket_service_detail::Data(answer);
  // A JSON integer only: 15.0 and "15" are not ids.
  if (data == nullptr || !data->is_number_integer()) throw SupportStateError("Panel did not return ticket id");
  if (data->is_number_unsigned()) co_return static_cast<std::int64_t>(data->get<std::uint64_t>());
  co_return data->get<std::int64_t>();
}

QCoro::Task<void> TicketService::reply(std::string token, std::int64_t ticketId, std::vector<std::int64_t> attachmentIds,
                                       std::string message) {
  co_await post(std::move(token), "/api/v1/user/ticket/reply", replyBody(ticketId, attachmentIds, message));
}

QCoro::Task<void> TicketService::close(std::string token, std::int64_t ticketId) {
  Json body = Json::object();
  body["id"] = ticketId;
  co_await post(std::move(token), "/api/v1/user/ticket/close", std::move(body));
}

}  // namespace zup::pannel::support
