// The support chat's records: the panel's tickets, messages and attachments with their
// tolerant readers and their JSON form (the chat cache), the local records of picked files
// and of messages and attachments still on their way, the chat state and the timeline.
//
// Panel records are immutable and shared by pointer: a ticket of 10,000 messages is never
// copied when the state changes. `PendingAttachment` and `PendingMessage` are the two
// records changed in place (progress, uploaded id, error, state); the state hands out fresh
// lists of the same objects so that watchers notice.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/common/values.h"

namespace zup::pannel::support {

using common::Json;

// A record that cannot be read: a text field or a list holding another JSON type.
class SupportTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A call that cannot go on in this state ("Not logged in", an unexpected reply shape).
class SupportStateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// An attachment reply that does not fit its strict reader.
class SupportFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class SupportCameraDeniedException : public std::runtime_error {
 public:
  SupportCameraDeniedException() : std::runtime_error("SupportCameraDeniedException") {}
};

// The tolerant integer readings: integers as they are, other numbers truncated toward zero,
// decimal texts parsed; everything else, and anything outside 64 bits, is 0 (or null for an
// absent key or null in the optional reading).
std::int64_t readInt(const Json* value);
// A decimal integer with an optional sign, blanks around it allowed; false otherwise.
bool parseIntText(std::string_view text, std::int64_t& out);
std::optional<std::int64_t> readIntOrNull(const Json* value);

struct SupportAttachment {
  std::int64_t id = 0;
  std::string mediaType = "file";
  std::string originalName;
  std::string mimeType = "application/octet-stream";
  std::int64_t fileSize = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<double> duration;

  bool isImage() const { return mediaType == "image"; }
  bool isVideo() const { return mediaType == "video"; }
  static SupportAttachment fromJson(const Json& object);
  Json toJson() const;
};

struct SupportMessage {
  std::int64_t id = 0;
  std::int64_t ticketId = 0;
  bool isMe = false;
  bool isSystem = false;
  std::string message;
  std::vector<SupportAttachment> attachments;
  std::int64_t createdAt = 0;

  static SupportMessage fromJson(const Json& object);
  Json toJson() const;
};

struct SupportTicket {
  std::int64_t id = 0;
  std::int64_t status = 0;
  std::int64_t replyStatus = 0;
  std::string subject;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::int64_t> lastMessageAt;
  bool lastReplyIsMe = true;
  std::optional<std::vector<SupportMessage>> messages;

  bool isOpen() const { return status == 0; }
  static SupportTicket fromJson(const Json& object);
  Json toJson() const;
};
using TicketPtr = std::shared_ptr<const SupportTicket>;
TicketPtr readTicket(const Json& object);

struct PickedFile {
  std::string path;
  std::string name;
  std::int64_t size = 0;
};

struct PendingAttachment {
  std::string id;
  std::string path;
  std::string name;
  std::string mimeType;
  double progress = 0.0;
  std::optional<std::int64_t> uploadedId;
  std::exception_ptr error;

  bool isUploaded() const { return uploadedId.has_value(); }
  bool isFailed() const { return error != nullptr; }
  bool isImage() const { return mimeType.rfind("image/", 0) == 0; }
  bool isVideo() const { return mimeType.rfind("video/", 0) == 0; }
};
using PendingAttachmentPtr = std::shared_ptr<PendingAttachment>;

enum class PendingState { sending, uploading, failed };

struct PendingMessage {
  std::string localId;
  std::string text;
  std::vector<PendingAttachmentPtr> attachments;
  std::int64_t createdAt = 0;
  PendingState state = PendingState::sending;
};
using PendingMessagePtr = std::shared_ptr<PendingMessage>;

enum class AttachmentRejection { tooMany, tooLarge };
enum class SupportPickSource { gallery, camera, record, file };
enum class SupportHeaderStatus { none, ended, waiting, replied };

// "PendingState.sending", "AttachmentRejection.tooMany", ...
std::string toString(PendingState value);
std::string toString(AttachmentRejection value);
std::string toString(SupportPickSource value);
std::string toString(SupportHeaderStatus value);

struct SupportSubjectLabels {
  std::string image = "[image]";
  std::string video = "[video]";
  std::string file = "[file]";
};

// The timeline's items (the kinds of the chat's list).
struct MessageItem {
  const SupportMessage* message;  // owned by a ticket of the state the timeline was built from
};
struct PendingItem {
  PendingMessagePtr pending;
};
struct TimeLabelItem {
  std::int64_t at;
};
struct SessionEndedItem {
  std::int64_t at;
};
using TimelineItem = std::variant<MessageItem, PendingItem, TimeLabelItem, SessionEndedItem>;

// Labels before a message more than 300 s after the previous one (or the first after a
// closed ticket), a session-ended mark after each closed ticket with messages, then the
// pending messages by the same rule.
std::vector<TimelineItem> buildTimeline(const std::vector<TicketPtr>& ticketsAsc,
                                        const std::vector<PendingMessagePtr>& pending);

struct SupportChatState {
  bool initialLoading = false;
  std::vector<TicketPtr> ticketsAsc;
  bool hasMoreHistory = false;
  bool loadingHistory = false;
  std::vector<PendingMessagePtr> pending;
  bool offline = false;
  std::vector<PendingAttachmentPtr> draftAttachments;

  TicketPtr latest() const { return ticketsAsc.empty() ? nullptr : ticketsAsc.back(); }
  SupportHeaderStatus header() const;
  // Holds pointers into this state's tickets: keep the state while it is used.
  std::vector<TimelineItem> timeline() const { return buildTimeline(ticketsAsc, pending); }
};

}  // namespace zup::pannel::support
