/*
 * Reads the chat's tickets, messages and attachments from JSON, writes them back, and derives the
 * header status and the timeline rows from them. A ticket reads its messages and each message its
 * attachments, and writing nests the same way. Reading is lenient with integers, which fall back
 * to 0, but raises SupportTypeError when a text or list field holds another type. The timeline is
 * built from tickets already read, followed by the messages still pending.
 */
#include "client/pannel/support/support_records.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace zup::pannel::support {
namespace support_records_detail {

// Treats a missing key and a JSON null alike. The pointer leads into the object, so it is valid
// only while that object lives unchanged.
const Json* Field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The fallback covers missing and null only. A subject of 5 raises with the text: ticket
// "subject": expected a text.
std::string Text(const Json& object, const char* key, const char* record, std::string fallback) {
  const Json* v = Field(object, key);
  if (v == nullptr) return fallback;
  if (!v->is_string()) throw SupportTypeError(std::string(record) + " \"" + key + "\": expected a text");
  return v->get<std::string>();
}

// Returns null for a missing list and a pointer for an empty one, so callers can tell the two
// apart.
const Json* List(const Json& object, const char* key, const char* record) {
  const Json* v = Field(object, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) throw SupportTypeError(std::string(record) + " \"" + key + "\": expected a list");
  return v;
}

// Flags compare with the JSON literal; no other value converts.
bool IsLiteral(const Json& object, const char* key, bool literal) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>() == literal;
}

Json OrNull(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace support_records_detail

// Accepts blanks around an optional sign and digits, and nothing else: " +12 " gives 12, while
// "12x", "+-5" and a number beyond 64 bits give false.
bool parseIntText(std::string_view text, std::int64_t& out) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // from_chars takes a minus but no plus, so the plus is removed here. The minus test then stops
  // "+-5" from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars succeeds on "12x" and stops at the x; comparing the end position is what rejects
  // it.
  return ec == std::errc() && end == text.data() + text.size();
}

// Gives 0 for whatever it cannot read, including booleans, lists and values out of range, so a
// caller cannot tell a real 0 from an unreadable value.
std::int64_t readInt(const Json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      // A larger unsigned value would turn negative in the conversion, so it becomes 0.
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    // Truncation goes toward zero: -1.9 gives -1. The range test must come before the cast,
    // because casting a double that does not fit is undefined behaviour.
    const double d = std::trunc(value->get<double>());
    // 2^63 is the first double outside the range; -2^63 is inside.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(d);
  }
  if (value->is_string()) {
    std::int64_t out = 0;
    return parseIntText(value->get_ref<const std::string&>(), out) ? out : 0;
  }
  return 0;
}

// None stands for missing or null only; an unreadable value such as "wide" still gives 0.
std::optional<std::int64_t> readIntOrNull(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return readInt(value);
}

SupportAttachment SupportAttachment::fromJson(const Json& o) {
  using namespace support_records_detail;
  SupportAttachment a;
  a.id = readInt(Field(o, "id"));
  a.mediaType = Text(o, "media_type", "attachment", "file");
  a.originalName = Text(o, "original_name", "attachment", "");
  a.mimeType = Text(o, "mime_type", "attachment", "application/octet-stream");
  a.fileSize = readInt(Field(o, "file_size"));
  a.width = readIntOrNull(Field(o, "width"));
  a.height = readIntOrNull(Field(o, "height"));
  if (const Json* d = Field(o, "duration")) {
    // Stricter than the integer fields: a file_size of "35" is read as 35, but a duration given as
    // text raises.
    if (!d->is_number()) throw SupportTypeError("attachment \"duration\": expected a number");
    a.duration = d->get<double>();
  }
  return a;
}

Json SupportAttachment::toJson() const {
  using support_records_detail::OrNull;
  Json o = Json::object();
  o["id"] = id;
  o["media_type"] = mediaType;
  o["original_name"] = originalName;
  o["mime_type"] = mimeType;
  o["file_size"] = fileSize;
  o["width"] = OrNull(width);
  o["height"] = OrNull(height);
  // Absent numbers are written as null, not left out, and fromJson reads null back as none.
  o["duration"] = duration ? Json(*duration) : Json(nullptr);
  return o;
}

SupportMessage SupportMessage::fromJson(const Json& o) {
  using namespace support_records_detail;
  SupportMessage m;
  m.id = readInt(Field(o, "id"));
  m.ticketId = readInt(Field(o, "ticket_id"));
  // Only the JSON literal true sets the flag; 1 or "true" leaves it false.
  m.isMe = IsLiteral(o, "is_me", true);
  m.isSystem = IsLiteral(o, "is_system", true);
  m.message = Text(o, "message", "message", "");
  if (const Json* list = List(o, "attachments", "message")) {
    for (const Json& e : *list) {
      // Entries that are not objects are skipped, but an object with a field of the wrong type
      // raises and fails the whole message.
      if (e.is_object()) m.attachments.push_back(SupportAttachment::fromJson(e));
    }
  }
  m.createdAt = readInt(Field(o, "created_at"));
  return m;
}

Json SupportMessage::toJson() const {
  Json o = Json::object();
  o["id"] = id;
  o["ticket_id"] = ticketId;
  o["is_me"] = isMe;
  o["is_system"] = isSystem;
  o["message"] = message;
  Json list = Json::array();
  for (const auto& a : attachments) list.push_back(a.toJson());
  o["attachments"] = std::move(list);
  o["created_at"] = createdAt;
  return o;
}

SupportTicket SupportTicket::fromJson(const Json& o) {
  using namespace support_records_detail;
  // Checked before any field is read, so a list or a text raises here instead of becoming a ticket
  // full of defaults.
  if (!o.is_object()) throw SupportTypeError("ticket: expected an object");
  SupportTicket t;
  t.id = readInt(Field(o, "id"));
  t.status = readInt(Field(o, "status"));
  t.replyStatus = readInt(Field(o, "reply_status"));
  t.subject = Text(o, "subject", "ticket", "");
  t.createdAt = readInt(Field(o, "created_at"));
  t.updatedAt = readInt(Field(o, "updated_at"));
  t.lastMessageAt = readIntOrNull(Field(o, "last_message_at"));
  // The default is the reverse of the message flags: missing, null or 0 gives true, and only the
  // literal false gives false.
  t.lastReplyIsMe = !IsLiteral(o, "last_reply_is_me", false);
  // The list sits under the singular key "message". When it is missing or null, messages stays
  // none, which differs from an empty list.
  if (const Json* list = List(o, "message", "ticket")) {
    std::vector<SupportMessage> messages;
    messages.reserve(list->size());
    for (const Json& e : *list) {
      if (e.is_object()) messages.push_back(SupportMessage::fromJson(e));
    }
    t.messages = std::move(messages);
  }
  return t;
}

Json SupportTicket::toJson() const {
  using support_records_detail::OrNull;
  Json o = Json::object();
  o["id"] = id;
  o["status"] = status;
  o["reply_status"] = replyStatus;
  o["subject"] = subject;
  o["created_at"] = createdAt;
  o["updated_at"] = updatedAt;
  o["last_message_at"] = OrNull(lastMessageAt);
  o["last_reply_is_me"] = lastReplyIsMe;
  // Keeps none and empty apart in the output, as null and [], so reading it back gives the same
  // state.
  if (messages) {
    Json list = Json::array();
    for (const auto& m : *messages) list.push_back(m.toJson());
    o["message"] = std::move(list);
  } else {
    o["message"] = nullptr;
  }
  return o;
}

// The ticket is shared as const, so its holders can keep it without seeing it change.
TicketPtr readTicket(const Json& object) { return std::make_shared<const SupportTicket>(SupportTicket::fromJson(object)); }

std::string toString(PendingState v) {
  switch (v) {
    case PendingState::sending: return "PendingState.sending";
    case PendingState::uploading: return "PendingState.uploading";
    case PendingState::failed: return "PendingState.failed";
  }
  // Reached only by a value outside the enumeration.
  return "PendingState.?";
}

std::string toString(AttachmentRejection v) {
  // Any value but tooMany reads as tooLarge, so a new reason needs a branch of its own here.
  return v == AttachmentRejection::tooMany ? "AttachmentRejection.tooMany" : "AttachmentRejection.tooLarge";
}

std::string toString(SupportPickSource v) {
  switch (v) {
    case SupportPickSource::gallery: return "SupportPickSource.gallery";
    case SupportPickSource::camera: return "SupportPickSource.camera";
    case SupportPickSource::record: return "SupportPickSource.record";
    case SupportPickSource::file: return "SupportPickSource.file";
  }
  return "SupportPickSource.?";
}

std::string toString(SupportHeaderStatus v) {
  switch (v) {
    case SupportHeaderStatus::none: return "SupportHeaderStatus.none";
    case SupportHeaderStatus::ended: return "SupportHeaderStatus.ended";
    case SupportHeaderStatus::waiting: return "SupportHeaderStatus.waiting";
    case SupportHeaderStatus::replied: return "SupportHeaderStatus.replied";
  }
  return "SupportHeaderStatus.?";
}

// Judges by the latest ticket alone. A status other than 0 wins over the reply status, so an ended
// ticket shows as ended even with a reply status of 1.
SupportHeaderStatus SupportChatState::header() const {
  TicketPtr t = latest();
  if (!t) return SupportHeaderStatus::none;
  if (t->status != 0) return SupportHeaderStatus::ended;
  if (t->replyStatus == 1) return SupportHeaderStatus::waiting;
  return SupportHeaderStatus::replied;
}

// Expects the tickets in ascending order and does not sort them. Message rows point into the
// tickets' own message lists, so the tickets must outlive the returned timeline.
std::vector<TimelineItem> buildTimeline(const std::vector<TicketPtr>& ticketsAsc,
                                        const std::vector<PendingMessagePtr>& pending) {
  std::vector<TimelineItem> out;
  std::optional<std::int64_t> last;
  // Compares each entry with the one just before it, not with the last label: times 0, 200 and 400
  // give one label at 0, while 0 and 301 give two. A gap of exactly 300 adds none.
  auto labelIfGap = [&](std::int64_t at) {
    if (!last || at - *last > 300) out.emplace_back(TimeLabelItem{at});
    last = at;
  };
  for (const TicketPtr& t : ticketsAsc) {
    // A ticket without messages adds no rows at all, not even the end row when its status is not
    // 0.
    if (!t->messages || t->messages->empty()) continue;
    for (const SupportMessage& m : *t->messages) {
      labelIfGap(m.createdAt);
      out.emplace_back(MessageItem{&m});
    }
    if (t->status != 0) {
      out.emplace_back(SessionEndedItem{t->updatedAt});
      // Forgetting the last time gives the next entry a label of its own, even if it follows
      // within seconds.
      last.reset();
    }
  }
  // Pending messages come after all tickets whatever their time. The gap rule carries on from the
  // last message, and an earlier time gives a negative gap and so no label.
  for (const PendingMessagePtr& p : pending) {
    labelIfGap(p->createdAt);
    out.emplace_back(PendingItem{p});
  }
  return out;
}

}  // namespace zup::pannel::support
