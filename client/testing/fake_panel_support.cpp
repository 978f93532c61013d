/*
 * Plays the support side of a panel: tickets with their messages on one fake server, and
 * attachment bytes on a second one, the store. Both work on one shared Book, which tests also
 * change through addTicket, supportReply and userMessage. An attachment moves through fixed steps:
 * the panel issues a slot and address, the store takes the bytes, and the panel marks the slot
 * complete. Only then can a message carry it or an access address be issued for it. Answers that
 * pass through finish can be held or cut short by faults queued per path.
 */
#include "client/testing/fake_panel_support.h"

#include <algorithm>
#include <ctime>
#include <utility>

namespace zup::testing {
namespace fake_panel_support_detail {

using Jo = nlohmann::ordered_json;

PanelAnswer Data(Jo data) { return PanelAnswer::json(200, Jo{{"status", "success"}, {"data", std::move(data)}}.dump()); }
// Refusals carry their HTTP status and a message, without the status field that Data adds.
PanelAnswer Refuse(int status, const std::string& message) {
  return PanelAnswer::json(status, Jo{{"message", message}}.dump());
}

Jo Row(const FakeSupport::Ticket& t, bool withMessages) {
  Jo o = Jo::object();
  o["id"] = t.id;
  o["level"] = 1;
  o["status"] = t.status;
  o["reply_status"] = t.replyStatus;
  o["subject"] = t.subject;
  o["created_at"] = t.createdAt;
  o["updated_at"] = t.updatedAt;
  // Sent as an explicit null when there is no last message, so the key is present in each row.
  o["last_message_at"] = t.lastMessageAt ? Jo(*t.lastMessageAt) : Jo(nullptr);
  o["last_reply_is_me"] = t.lastReplyIsMe;
  if (withMessages) o["message"] = t.messages;
  return o;
}

// The match is on the prefix and is case-sensitive: image/png gives image, while application/pdf
// falls through to file.
std::string MediaType(const std::string& mime) {
  if (mime.rfind("image/", 0) == 0) return "image";
  if (mime.rfind("video/", 0) == 0) return "video";
  return "file";
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace fake_panel_support_detail

// Searches the tickets of all accounts, for the test's use; the routes use owned instead, which
// also checks the owner.
FakeSupport::Ticket* FakeSupport::ticket(std::int64_t id) {
  for (auto& t : book_->tickets) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

std::int64_t FakeSupport::addTicket(const std::string& token, const std::string& subject, std::int64_t createdAt,
                                    int status) {
  // No message is posted here, so a test that wants a conversation follows up with userMessage or
  // supportReply.
  Ticket t;
  t.id = ++book_->nextTicket;
  t.owner = token;
  t.subject = subject;
  t.createdAt = createdAt;
  t.updatedAt = createdAt;
  t.status = status;
  book_->tickets.push_back(t);
  return t.id;
}

std::int64_t FakeSupport::Book::clock() const {
  return wallClock ? static_cast<std::int64_t>(std::time(nullptr)) : now;
}

namespace fake_panel_support_detail {

// Both the routes and the test helpers post through here, which keeps the ticket's summary fields
// in step with its messages. Messages stay in posting order: one given an earlier time is still
// appended last and moves lastMessageAt and updatedAt back.
void Post(FakeSupport::Book& book, FakeSupport::Ticket& t, const std::string& text, bool isMe, std::int64_t at,
          Jo attachments = Jo::array()) {
  Jo m = Jo::object();
  m["id"] = ++book.nextMessage;
  m["ticket_id"] = t.id;
  m["is_me"] = isMe;
  m["is_system"] = false;
  m["message"] = text;
  m["attachments"] = std::move(attachments);
  m["created_at"] = at;
  t.messages.push_back(std::move(m));
  t.lastMessageAt = at;
  t.lastReplyIsMe = isMe;
  // The user's message sets 1 and a support reply sets 0, so the field follows whoever wrote last.
  t.replyStatus = isMe ? 1 : 0;
  t.updatedAt = at;
}

}  // namespace fake_panel_support_detail

void FakeSupport::supportReply(std::int64_t ticketId, const std::string& text, std::optional<std::int64_t> at) {
  // An unknown ticket is ignored without a sign to the caller. The ticket's status is not looked
  // at, so a reply can be added even to a closed one.
  if (Ticket* t = ticket(ticketId)) fake_panel_support_detail::Post(*book_, *t, text, false, at.value_or(book_->clock()));
}

void FakeSupport::userMessage(std::int64_t ticketId, const std::string& text, std::optional<std::int64_t> at) {
  if (Ticket* t = ticket(ticketId)) fake_panel_support_detail::Post(*book_, *t, text, true, at.value_or(book_->clock()));
}

FakeSupport::FakeSupport(FakePanel& panel, FakePanel& store) : book_(std::make_shared<Book>()) {
  using namespace fake_panel_support_detail;
  // The handlers share ownership of the book but hold both panels by plain pointer, so the store
  // must still exist while the panel serves upload and access addresses.
  std::shared_ptr<Book> book = book_;
  FakePanel* p = &panel;
  FakePanel* s = &store;
  auto token = [](const PanelRequest& r) { return r.header("Authorization").value_or(""); };
  auto body = [](const PanelRequest& r) { return Jo::parse(r.body, nullptr, false); };
  // The fault queued for the path turns the answer into a held or a dropped one.
  auto finish = [book](const std::string& path, PanelAnswer answer) {
    // Each answer passed in uses up one queued fault, oldest first. Refusals returned without
    // finish leave the queue as it is, so the fault waits for the next answer that does pass
    // through.
    auto f = book->faults.find(path);
    if (f == book->faults.end() || f->second.empty()) return answer;
    const Fault fault = f->second.front();
    f->second.pop_front();
    if (fault == Fault::hold) answer.hold = true;
    if (fault == Fault::drop) {
      // Lost after the panel acted, past the head so that it is not sent again.
      answer.cutLastByte = true;
    }
    return answer;
  };
  auto owned = [book](const std::string& owner, std::int64_t id) -> Ticket* {
    for (auto& t : book->tickets) {
      if (t.id == id && t.owner == owner) return &t;
    }
    return nullptr;
  };
  // Accepts JSON integers only: 7 passes, while "7", 7.0 and null give no value.
  auto idOf = [](const Jo& v) -> std::optional<std::int64_t> {
    if (!v.is_number_integer()) return std::nullopt;
    return v.get<std::int64_t>();
  };
  // The attachments of a message: the account's confirmed uploads, in the order given.
  auto attachmentsOf = [book](const std::string& owner, const Jo& ids) -> std::optional<Jo> {
    Jo out = Jo::array();
    // An absent list arrives as null and is refused, so a message without attachments has to send
    // an empty array.
    if (!ids.is_array()) return std::nullopt;
    for (const Jo& v : ids) {
      if (!v.is_number_integer()) return std::nullopt;
      auto slot = book->uploads.find(v.get<std::int64_t>());
      // One unknown, foreign or unfinished upload refuses the whole list, so a message never goes
      // out with part of its attachments.
      if (slot == book->uploads.end() || slot->second.owner != owner || !slot->second.completed) return std::nullopt;
      const Slot& sl = slot->second;
      out.push_back(Jo{{"id", sl.id},
                         {"media_type", MediaType(sl.mimeType)},
                         {"original_name", sl.name},
                         {"mime_type", sl.mimeType},
                         {"file_size", sl.size},
                         {"width", nullptr},
                         {"height", nullptr},
                         {"duration", nullptr}});
    }
    return out;
  };

  panel.setHandler("GET", "/api/v1/user/ticket/fetch", [p, book, token, owned, finish](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    const std::string id = QueryParameter(r.query, "id");
    if (!id.empty()) {
      Ticket* t = owned(token(r), std::stoll(id));
      if (t == nullptr) return finish(r.path, Refuse(404, "工单不存在"));
      return finish(r.path, Data(Row(*t, true)));
    }
    std::vector<const Ticket*> mine;
    for (const auto& t : book->tickets) {
      if (t.owner == token(r)) mine.push_back(&t);
    }
    // Newest first, with the higher id first among equal times: tickets 1 and 2 created at 100 and
    // ticket 3 at 200 are listed as 3, 2, 1. Sorting pointers leaves the book's own order alone.
    std::sort(mine.begin(), mine.end(), [](const Ticket* a, const Ticket* b) {
      return a->createdAt != b->createdAt ? a->createdAt > b->createdAt : a->id > b->id;
    });
    Jo list = Jo::array();
    for (const Ticket* t : mine) list.push_back(Row(*t, false));
    return finish(r.path, Data(std::move(list)));
  });
  panel.setHandler("POST", "/api/v1/user/ticket/save", [p, book, token, body, attachmentsOf, finish](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    Jo b = body(r);
    // is_object has to be tested first, since indexing an array or a discarded value by key
    // throws. An absent level reads as null, which differs from 1 and is refused.
    if (!b.is_object() || !b["subject"].is_string() || !b["message"].is_string() || b["level"] != 1) {
      return Refuse(422, "invalid ticket");
    }
    // Checked before an id is drawn, so a refused request leaves no ticket and no gap in the
    // numbering.
    std::optional<Jo> attachments = attachmentsOf(token(r), b["attachment_ids"]);
    if (!attachments) return Refuse(422, "invalid attachments");
    Ticket t;
    t.id = ++book->nextTicket;
    t.owner = token(r);
    t.subject = b["subject"].get<std::string>();
    t.createdAt = book->clock();
    t.updatedAt = book->clock();
    book->tickets.push_back(t);
    // push_back stored a copy, so the first message must go to the ticket in the book; posted to
    // t, it would be lost.
    Post(*book, book->tickets.back(), b["message"].get<std::string>(), true, book->clock(), *attachments);
    return finish(r.path, Data(t.id));
  });
  panel.setHandler("POST", "/api/v1/user/ticket/reply",
                   [p, book, token, body, owned, idOf, attachmentsOf, finish](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    Jo b = body(r);
    std::optional<std::int64_t> id = b.is_object() ? idOf(b["id"]) : std::nullopt;
    Ticket* t = id ? owned(token(r), *id) : nullptr;
    // A body that is not an object yields no id and so no ticket, and the short circuit then keeps
    // b["message"] from being indexed.
    if (t == nullptr || !b["message"].is_string()) return Refuse(422, "invalid reply");
    if (t->status != 0) return Refuse(422, "工单已关闭");
    std::optional<Jo> attachments = attachmentsOf(token(r), b["attachment_ids"]);
    if (!attachments) return Refuse(422, "invalid attachments");
    Post(*book, *t, b["message"].get<std::string>(), true, book->clock(), *attachments);
    return finish(r.path, Data(true));
  });
  panel.setHandler("POST", "/api/v1/user/ticket/close", [p, book, token, body, owned, idOf, finish](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    Jo b = body(r);
    std::optional<std::int64_t> id = b.is_object() ? idOf(b["id"]) : std::nullopt;
    Ticket* t = id ? owned(token(r), *id) : nullptr;
    if (t == nullptr) return Refuse(422, "invalid ticket");
    // From here the reply route refuses the ticket. Closing it again succeeds and only renews
    // updatedAt.
    t->status = 1;
    t->updatedAt = book->clock();
    return finish(r.path, Data(true));
  });
  panel.setHandler("POST", "/api/v1/user/ticket/attachment/upload-url",
                   [p, s, book, token, body, idOf, finish](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    Jo b = body(r);
    if (!b.is_object() || !b["file_name"].is_string() || !b["mime_type"].is_string() || !idOf(b["file_size"])) {
      return Refuse(422, "invalid upload");
    }
    // The limit is 50 * 1024 * 1024 bytes, and exactly that size is accepted. The store's PUT
    // branch repeats the number, so change both together.
    if (*idOf(b["file_size"]) > 52428800) return Refuse(422, "文件过大");
    Slot slot;
    slot.id = ++book->nextAttachment;
    slot.owner = token(r);
    slot.name = b["file_name"].get<std::string>();
    slot.size = *idOf(b["file_size"]);
    slot.mimeType = b["mime_type"].get<std::string>();
    slot.token = "ut-" + std::to_string(slot.id);
    // Without an override, slot 3 gets the store's origin, putPath(3) and ?sig=ut-3. The store
    // reads the id from a path starting with /put/ and compares sig with the slot's token, so the
    // three places must agree.
    const std::string url = book->nextUploadUrl.value_or(s->origin() + putPath(slot.id) + "?sig=" + slot.token);
    // The override serves a single request; the next one gets a regular address again.
    book->nextUploadUrl.reset();
    book->uploads[slot.id] = slot;
    return finish(r.path, Data(Jo{{"attachment_id", slot.id}, {"upload_token", slot.token}, {"upload_url", url}}));
  });
  panel.setHandler("POST", "/api/v1/user/ticket/attachment/complete", [p, book, token, body, idOf, finish](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    Jo b = body(r);
    std::optional<std::int64_t> id = b.is_object() ? idOf(b["attachment_id"]) : std::nullopt;
    auto slot = id ? book->uploads.find(*id) : book->uploads.end();
    // The end test comes first because the later ones read the slot. The PUT must have succeeded
    // before this call, as only it sets uploaded.
    if (slot == book->uploads.end() || slot->second.owner != token(r) || b["upload_token"] != slot->second.token ||
        !slot->second.uploaded) {
      return Refuse(422, "upload not found");
    }
    slot->second.completed = true;
    return finish(r.path, Data(true));
  });
  panel.setHandler("POST", "/api/v1/user/ticket/attachment/access-url",
                   [p, s, book, token, body, idOf, finish](const PanelRequest& r) {
    if (auto refused = p->rejectUnlessSignedIn(r)) return *refused;
    Jo b = body(r);
    std::optional<std::int64_t> id = b.is_object() ? idOf(b["attachment_id"]) : std::nullopt;
    auto slot = id ? book->uploads.find(*id) : book->uploads.end();
    if (slot == book->uploads.end() || !slot->second.completed) return Refuse(404, "附件不存在");
    // Each address gets its own rising number, which the store compares with accessValidFrom.
    // Raising that to 2 makes the address with n=1 stale while n=2 still works.
    const int number = ++book->accessIssued;
    const std::string url = s->origin() + "/file/" + std::to_string(*id) + "?n=" + std::to_string(number);
    return finish(r.path, Data(Jo{{"access_url", url}}));
  });

  // The store: the bytes of a slot, and the files behind access addresses.
  store.setFallback([book, finish](const PanelRequest& r) -> std::optional<PanelAnswer> {
    if (r.method == "PUT" && r.path.rfind("/put/", 0) == 0) {
      // Dropping the five characters of /put/ leaves the slot id: /put/12 gives 12.
      auto slot = book->uploads.find(std::stoll(r.path.substr(5)));
      if (slot == book->uploads.end() || QueryParameter(r.query, "sig") != slot->second.token) {
        return Refuse(403, "SignatureDoesNotMatch");
      }
      Slot& sl = slot->second;
      // Recorded before the size and type checks, so a test can see which headers were sent even
      // when the PUT is then refused. Clearing first keeps just the latest attempt, and lower case
      // makes names comparable.
      sl.putHeaderNames.clear();
      for (const auto& [name, value] : r.headers) sl.putHeaderNames.push_back(Lower(name));
      if (r.body.size() > 52428800) return Refuse(413, "EntityTooLarge");
      // The type must equal the one declared for the slot to the letter; an added charset
      // parameter is enough for a refusal.
      if (r.header("content-type").value_or("") != sl.mimeType) return Refuse(403, "SignatureDoesNotMatch");
      // Header and body must both match the declared size: for 3 bytes, a content-length of "3"
      // and three bytes of body. A request without the header is refused too.
      if (r.header("content-length").value_or("") != std::to_string(sl.size) ||
          static_cast<std::int64_t>(r.body.size()) != sl.size) {
        return Refuse(400, "IncompleteBody");
      }
      // A repeated PUT replaces the earlier bytes.
      sl.bytes = r.body;
      sl.uploaded = true;
      PanelAnswer ok;
      ok.status = 200;
      // The fault key is cut to /put, and likewise /file below, so a test can queue a fault
      // without knowing the slot id.
      return finish(r.path.substr(0, 4), ok);
    }
    if (r.method == "GET" && r.path.rfind("/file/", 0) == 0) {
      auto slot = book->uploads.find(std::stoll(r.path.substr(6)));
      const std::string n = QueryParameter(r.query, "n");
      // The empty test must precede stoi, which throws on an empty string. Bytes that were
      // uploaded but not yet completed are refused as well.
      if (slot == book->uploads.end() || !slot->second.completed || n.empty() || std::stoi(n) < book->accessValidFrom) {
        return Refuse(403, "AccessDenied");
      }
      PanelAnswer file;
      file.status = 200;
      file.headers = {{"Content-Type", slot->second.mimeType}};
      file.body = slot->second.bytes;
      return finish("/file", file);
    }
    return std::nullopt;
  });
}

}  // namespace zup::testing
