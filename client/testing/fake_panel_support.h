// The fake panel's support desk: tickets (list newest first, detail, save, reply, close)
// whose states follow the user's messages and the ones a test posts as support, and the
// attachment store on an origin of its own (a second fake server): upload uploads, the PUT of
// the bytes (header names recorded; another type or length than the slot's, or a body over
// 50 MiB, refused), the confirmation and expiring access addresses. Answers of any route can
// be held or dropped after the panel has acted on them (a lost reply).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/testing/fake_panel.h"

namespace zup::testing {

class FakeSupport {
 public:
  using Jo = nlohmann::ordered_json;

  struct Ticket {
    std::int64_t id = 0;
    std::string owner;  // access token
    int status = 0;
    int replyStatus = 0;
    std::string subject;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    std::optional<std::int64_t> lastMessageAt;
    bool lastReplyIsMe = true;
    std::vector<Jo> messages;
  };
  struct Slot {
    std::int64_t id = 0;
    std::string owner;
    std::string name;
    std::int64_t size = 0;
    std::string mimeType;
    std::string token;
    bool uploaded = false;
    bool completed = false;
    std::string bytes;
    std::vector<std::string> putHeaderNames;  // lower case, in the order received
  };
  enum class Fault { hold, drop };

  struct Book {
    std::int64_t now = 1700000000;  // the panel's clock (seconds)
    bool wallClock = false;         // the system's clock instead, as a demo runs
    std::int64_t clock() const;
    std::int64_t nextTicket = 100;
    std::int64_t nextMessage = 1000;
    std::int64_t nextAttachment = 500;
    std::vector<Ticket> tickets;
    std::map<std::int64_t, Slot> uploads;
    int accessIssued = 0;
    int accessValidFrom = 0;  // access addresses numbered below this have expired
    // Applied to the answers of the path (after the panel has acted), oldest first.
    std::map<std::string, std::deque<Fault>> faults;
    // The upload address of the next slot instead of the store's (a refused scheme).
    std::optional<std::string> nextUploadUrl;
  };

  // Installs the routes on the panel and the store (both must outlive the use).
  FakeSupport(FakePanel& panel, FakePanel& store);

  Book& book() { return *book_; }
  Ticket* ticket(std::int64_t id);
  // A ticket of the account with messages given as {"text", "is_me", "created_at"} objects.
  std::int64_t addTicket(const std::string& token, const std::string& subject, std::int64_t createdAt, int status = 0);
  // Support answers on the ticket at the panel's time (or `at`).
  void supportReply(std::int64_t ticketId, const std::string& text, std::optional<std::int64_t> at = std::nullopt);
  void userMessage(std::int64_t ticketId, const std::string& text, std::optional<std::int64_t> at = std::nullopt);
  void fault(const std::string& path, Fault f) { book_->faults[path].push_back(f); }
  void expireAccessUrls() { book_->accessValidFrom = book_->accessIssued + 1; }
  // The PUT path of a slot on the store.
  static std::string putPath(std::int64_t slotId) { return "/put/" + std::to_string(slotId); }

 private:
  std::shared_ptr<Book> book_;
};

}  // namespace zup::testing
