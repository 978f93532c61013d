/*
 * Checks the path from the panel's JSON to support records and back, then from records to the
 * chat's header and timeline. Many tests are tables whose rows hold an input and the expected
 * result, with a trace naming the row that fails. The ticket, message and attachment readers nest,
 * so one ticket text can exercise all three. They forgive odd integers but refuse mistyped texts,
 * while the upload slot reader also refuses integers it cannot read. The timeline tests build
 * small tickets with predictable ids and compare the result as short strings.
 */
#include <gtest/gtest.h>

#include "client/pannel/support/attachment_service.h"
#include "client/pannel/support/support_records.h"

namespace zup::pannel::support {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(SupportRecordsTest, IntegerReadingTable) {
  struct Case {
    const char* json;  // {"v": ...} or {}
    std::int64_t want;
    std::optional<std::int64_t> wantOrNull;
  };
  // Numbers are truncated toward zero, so -15.9 gives -15, but a text must be a whole integer:
  // "15.0" gives 0. The limit is signed 64 bits: 9223372036854775807 is kept, and one more gives 0
  // rather than wrapping or clamping. The two readings differ only for an absent key or null.
  const Case cases[] = {
      {R"({"v": 17})", 17, 17},
      {R"({"v": "17"})", 17, 17},
      {R"({"v": " -4 "})", -4, -4},
      {R"({"v": "+8"})", 8, 8},
      {R"({"v": "+-8"})", 0, 0},
      {R"({"v": 15.9})", 15, 15},
      {R"({"v": -15.9})", -15, -15},
      {R"({"v": "15.0"})", 0, 0},
      {R"({"v": "abc"})", 0, 0},
      {R"({"v": true})", 0, 0},
      {R"({"v": [1]})", 0, 0},
      {R"({"v": {"a": 1}})", 0, 0},
      {R"({"v": null})", 0, std::nullopt},
      {R"({})", 0, std::nullopt},
      {R"({"v": 9223372036854775807})", 9223372036854775807LL, 9223372036854775807LL},
      {R"({"v": 9223372036854775808})", 0, 0},
      {R"({"v": 1e19})", 0, 0},
      {R"({"v": -1e19})", 0, 0},
      {R"({"v": "99999999999999999999"})", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Json o = J(c.json);
    // `v` points into `o`, so `o` has to live through both calls. Null becomes a null pointer for
    // `readInt` alone; `readIntOrNull` gets the JSON null itself and must give no value for it
    // too.
    const Json* v = o.contains("v") ? &o["v"] : nullptr;
    EXPECT_EQ(readInt(v && !v->is_null() ? v : nullptr), c.want);
    EXPECT_EQ(readIntOrNull(v), c.wantOrNull);
  }
}

TEST(SupportRecordsTest, TicketRowWithDefaults) {
  SupportTicket t = SupportTicket::fromJson(J(R"({"id": "17", "status": 0})"));
  EXPECT_EQ(t.id, 17);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.replyStatus, 0);
  EXPECT_EQ(t.subject, "");
  EXPECT_EQ(t.createdAt, 0);
  EXPECT_EQ(t.updatedAt, 0);
  EXPECT_FALSE(t.lastMessageAt.has_value());
  EXPECT_TRUE(t.lastReplyIsMe);
  EXPECT_FALSE(t.messages.has_value());
}

TEST(SupportRecordsTest, FlagsCompareWithTheLiterals) {
  struct Case {
    const char* value;
    bool lastReplyIsMe;
    bool isMe;
  };
  // The flags lean opposite ways. `last_reply_is_me` is false only for the JSON literal false;
  // `is_me` and `is_system` are true only for the literal true. So 0 and the text "false" read as
  // true for the first and false for the others.
  const Case cases[] = {{"false", false, false}, {"true", true, true}, {"0", true, false},   {"1", true, false},
                        {"\"yes\"", true, false}, {"null", true, false}, {"\"false\"", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SupportTicket t = SupportTicket::fromJson(J((std::string(R"({"last_reply_is_me": )") + c.value + "}").c_str()));
    EXPECT_EQ(t.lastReplyIsMe, c.lastReplyIsMe);
    SupportMessage m = SupportMessage::fromJson(
        J((std::string(R"({"is_me": )") + c.value + R"(, "is_system": )" + c.value + "}").c_str()));
    EXPECT_EQ(m.isMe, c.isMe);
    EXPECT_EQ(m.isSystem, c.isMe);
  }
  EXPECT_TRUE(SupportTicket::fromJson(J("{}")).lastReplyIsMe);
}

TEST(SupportRecordsTest, MistypedTextsAndListsFailTheRecord) {
  // One bad field at any of these depths throws out of `SupportTicket::fromJson`, so no half-read
  // ticket comes back. The duration row differs from the integers: the text "12" would do for an
  // id, but not for a duration.
  const char* failing[] = {
      R"({"subject": 42})",
      R"({"message": {"id": 1}})",
      R"({"message": [{"message": 5}]})",
      R"({"message": [{"attachments": "x"}]})",
      R"({"message": [{"attachments": [{"duration": "12"}]}]})",
      R"({"message": [{"attachments": [{"original_name": false}]}]})",
      R"({"message": [{"attachments": [{"media_type": 1}]}]})",
      R"({"message": [{"attachments": [{"mime_type": []}]}]})",
  };
  for (const char* text : failing) {
    SCOPED_TRACE(text);
    EXPECT_THROW(SupportTicket::fromJson(J(text)), SupportTypeError);
  }
}

TEST(SupportRecordsTest, ListsSkipNonObjectsAndKeepOrder) {
  // Elements that are not objects are dropped without an error, unlike a mistyped field inside an
  // object. The ids 3 and 2 run downwards, which shows that the panel's order is kept and nothing
  // is sorted by id.
  SupportTicket t = SupportTicket::fromJson(J(R"({"message": [1, {"id": 3}, "x", null, {"id": 2, "attachments": [7, {"id": 9}]}]})"));
  ASSERT_TRUE(t.messages.has_value());
  ASSERT_EQ(t.messages->size(), 2u);
  EXPECT_EQ((*t.messages)[0].id, 3);
  EXPECT_EQ((*t.messages)[0].message, "");
  EXPECT_TRUE((*t.messages)[0].attachments.empty());
  EXPECT_EQ((*t.messages)[1].id, 2);
  ASSERT_EQ((*t.messages)[1].attachments.size(), 1u);
  EXPECT_EQ((*t.messages)[1].attachments[0].id, 9);
}

TEST(SupportRecordsTest, AttachmentDefaultsAndKinds) {
  SupportAttachment a = SupportAttachment::fromJson(J(R"({"id": 4})"));
  EXPECT_EQ(a.mediaType, "file");
  EXPECT_EQ(a.mimeType, "application/octet-stream");
  EXPECT_FALSE(a.isImage());
  EXPECT_FALSE(a.isVideo());
  EXPECT_FALSE(a.duration.has_value());
  EXPECT_TRUE(SupportAttachment::fromJson(J(R"({"media_type": "image"})")).isImage());
  EXPECT_FALSE(SupportAttachment::fromJson(J(R"({"media_type": "Image"})")).isImage());
  EXPECT_TRUE(SupportAttachment::fromJson(J(R"({"media_type": "video"})")).isVideo());
  EXPECT_DOUBLE_EQ(*SupportAttachment::fromJson(J(R"({"duration": 12})")).duration, 12.0);

  // A pending attachment carries no media type, so its kind comes from the start of its MIME type.
  PendingAttachment webp;
  webp.mimeType = "image/webp";
  EXPECT_TRUE(webp.isImage());
  PendingAttachment bin;
  bin.mimeType = "application/octet-stream";
  EXPECT_FALSE(bin.isImage());
  EXPECT_FALSE(bin.isVideo());
}

TEST(SupportRecordsTest, JsonFormInTableOrderWithNullsAndBack) {
  // The keys are out of order and `is_system` is missing, so the output below can match only if
  // the writer uses its own key order and fills in the default.
  const char* row =
      R"({"id": 5, "status": 1, "reply_status": 1, "subject": "s", "created_at": 10, "updated_at": 20,)"
      R"( "last_message_at": null, "last_reply_is_me": false, "message": [{"ticket_id": 5, "id": 8, "is_me": true,)"
      R"( "message": "hi", "created_at": 11, "attachments": [{"file_size": 3, "id": 2, "media_type": "image",)"
      R"( "original_name": "a.png", "mime_type": "image/png", "width": 4, "height": null, "duration": 1.5}]}]})";
  SupportTicket t = SupportTicket::fromJson(J(row));
  // The comparison is on the text, so key order counts. Fields without a value, here
  // `last_message_at` and `height`, are written as null and not dropped.
  EXPECT_EQ(t.toJson().dump(),
            R"({"id":5,"status":1,"reply_status":1,"subject":"s","created_at":10,"updated_at":20,)"
            R"("last_message_at":null,"last_reply_is_me":false,"message":[{"id":8,"ticket_id":5,"is_me":true,)"
            R"("is_system":false,"message":"hi","attachments":[{"id":2,"media_type":"image","original_name":"a.png",)"
            R"("mime_type":"image/png","file_size":3,"width":4,"height":null,"duration":1.5}],"created_at":11}]})");
  // Writing, reading and writing again must give the same text, or a ticket would change as it
  // passed through the chat cache.
  EXPECT_EQ(SupportTicket::fromJson(t.toJson()).toJson().dump(), t.toJson().dump());
  SupportTicket bare = SupportTicket::fromJson(J(R"({"id": 1})"));
  EXPECT_TRUE(bare.toJson()["message"].is_null());
}

TEST(SupportRecordsTest, HeaderAndEnumerationNames) {
  SupportChatState s;
  EXPECT_EQ(s.header(), SupportHeaderStatus::none);
  // The header follows the last ticket in the list, so each push changes the answer. Status 2
  // gives ended even with reply status 1; for an open ticket, reply status 1 gives waiting and 0
  // gives replied.
  s.ticketsAsc.push_back(readTicket(J(R"({"id": 1, "status": 2, "reply_status": 1})")));
  EXPECT_EQ(s.header(), SupportHeaderStatus::ended);
  s.ticketsAsc.push_back(readTicket(J(R"({"id": 2, "status": 0, "reply_status": 1})")));
  EXPECT_EQ(s.header(), SupportHeaderStatus::waiting);
  s.ticketsAsc.push_back(readTicket(J(R"({"id": 3, "status": 0, "reply_status": 0})")));
  EXPECT_EQ(s.header(), SupportHeaderStatus::replied);
  EXPECT_EQ(toString(PendingState::uploading), "PendingState.uploading");
  EXPECT_EQ(toString(AttachmentRejection::tooLarge), "AttachmentRejection.tooLarge");
  EXPECT_EQ(toString(SupportPickSource::file), "SupportPickSource.file");
  EXPECT_EQ(std::string(SupportCameraDeniedException().what()), "SupportCameraDeniedException");
}

TEST(SupportRecordsTest, UploadMimeTable) {
  // Only the last path segment counts, and letter case does not: "dir.png/notes" has no extension,
  // while "dir/x.png" has one. An unknown, empty or missing extension falls back to
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"Screenshot.PNG", "image/png"}, {"clip.MOV", "video/quicktime"}, {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},        {"a.webp", "image/webp"},        {"a.gif", "image/gif"},
      {"a.mp4", "video/mp4"},          {"a.webm", "video/webm"},        {"a.txt", "text/plain"},
      {"server.LOG", "text/plain"},    {"notes", "application/octet-stream"},
      {".bashrc", "application/octet-stream"}, {"archive.tar.gz", "application/octet-stream"},
      {"dir.png/notes", "application/octet-stream"}, {"dir/x.png", "image/png"}, {"a.", "application/octet-stream"}};
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(resolveUploadMime(name), want);
  }
}

TEST(SupportRecordsTest, StrictAttachmentReaders) {
  UploadSlot slot = readUploadSlot(J(R"({"data": {"attachment_id": "12", "upload_token": "t", "upload_url": "u"}})"));
  EXPECT_EQ(slot.attachmentId, 12);
  EXPECT_EQ(slot.uploadToken, "t");
  EXPECT_EQ(readUploadSlot(J(R"({"data": {"attachment_id": 7.9, "upload_token": "t", "upload_url": "u"}})")).attachmentId, 7);
  struct Case {
    const char* json;
    const char* message;
  };
  // Where the tolerant reader would give 0, this one throws, so an upload cannot go on with an id
  // the panel never gave. An empty token is refused like a missing one, and the message tells
  // integer fields, string fields and a wrong `data` shape apart.
  const Case cases[] = {
      {R"({"data": {"attachment_id": true, "upload_token": "t", "upload_url": "u"}})",
       "Unexpected integer field in attachment response"},
      {R"({"data": {"attachment_id": "x", "upload_token": "t", "upload_url": "u"}})",
       "Unexpected integer field in attachment response"},
      {R"({"data": {"upload_token": "t", "upload_url": "u"}})", "Unexpected integer field in attachment response"},
      {R"({"data": {"attachment_id": 1, "upload_token": "", "upload_url": "u"}})",
       "Unexpected string field in attachment response"},
      {R"({"data": {"attachment_id": 1, "upload_token": 5, "upload_url": "u"}})",
       "Unexpected string field in attachment response"},
      {R"({"data": {"attachment_id": 1, "upload_token": "t"}})", "Unexpected string field in attachment response"},
      {R"({"data": null})", "Unexpected attachment response"},
      {R"({"data": []})", "Unexpected attachment response"},
      {R"({})", "Unexpected attachment response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      readUploadSlot(J(c.json));
      ADD_FAILURE() << "read";
    } catch (const SupportFormatError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The timeline's kinds as short texts: L<at>, M<id>, P<localId>, E<at>.
std::vector<std::string> Kinds(const std::vector<TimelineItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    // `std::get_if` gives null for the other kinds, so each item adds exactly one text.
    // `MessageItem` holds a bare pointer into a ticket, so the tickets must still be alive here.
    if (auto* m = std::get_if<MessageItem>(&item)) out.push_back("M" + std::to_string(m->message->id));
    if (auto* p = std::get_if<PendingItem>(&item)) out.push_back("P" + p->pending->localId);
    if (auto* l = std::get_if<TimeLabelItem>(&item)) out.push_back("L" + std::to_string(l->at));
    if (auto* e = std::get_if<SessionEndedItem>(&item)) out.push_back("E" + std::to_string(e->at));
  }
  return out;
}

// Message ids are the ticket id times 100 plus a running number, so M201 is the first message of
// ticket 2. For a closed ticket with messages, `updatedAt` becomes the time of the ended mark.
TicketPtr TicketWith(std::int64_t id, int status, std::int64_t updatedAt, std::vector<std::int64_t> times) {
  Json t = {{"id", id}, {"status", status}, {"updated_at", updatedAt}, {"message", Json::array()}};
  std::int64_t n = id * 100;
  for (std::int64_t at : times) t["message"].push_back({{"id", ++n}, {"created_at", at}});
  return readTicket(t);
}

PendingMessagePtr Pending(const std::string& id, std::int64_t at) {
  auto p = std::make_shared<PendingMessage>();
  p->localId = id;
  p->createdAt = at;
  return p;
}

TEST(SupportRecordsTest, TimelineTable) {
  struct Case {
    const char* name;
    std::vector<TicketPtr> tickets;
    std::vector<PendingMessagePtr> pending;
    std::vector<std::string> want;
  };
  // A gap is measured from the previous message, not from the last label: at 0, 200, 400, 600 and
  // 800 no gap passes 300, so one label serves all five. A closed ticket breaks the run, so the
  // message at 1050 gets a label only 50 s after the one at 1000. A pending message stamped 900
  // after one at 1000 has a negative gap and gets no label; the next, at 2000, does.
  const Case cases[] = {
      {"labels by gap from the previous message", {TicketWith(1, 0, 0, {1000, 1200, 1501})}, {},
       {"L1000", "M101", "M102", "L1501", "M103"}},
      {"300 s shares, 301 s labels", {TicketWith(1, 0, 0, {1000, 1300, 1601})}, {},
       {"L1000", "M101", "M102", "L1601", "M103"}},
      {"a run of short gaps keeps one label", {TicketWith(1, 0, 0, {0, 200, 400, 600, 800})}, {},
       {"L0", "M101", "M102", "M103", "M104", "M105"}},
      {"closed ticket ends, next gets a label",
       {TicketWith(1, 1, 1100, {1000}), TicketWith(2, 0, 0, {1050})}, {},
       {"L1000", "M101", "E1100", "L1050", "M201"}},
      {"closed ticket without messages adds nothing", {TicketWith(1, 1, 1100, {}), TicketWith(2, 0, 0, {5})}, {},
       {"L5", "M201"}},
      {"no tickets, one pending", {}, {Pending("local-0", 77)}, {"L77", "Plocal-0"}},
      {"pending stamped earlier gets no label and comes after", {TicketWith(1, 0, 0, {1000})},
       {Pending("local-0", 900), Pending("local-1", 2000)}, {"L1000", "M101", "Plocal-0", "L2000", "Plocal-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Kinds(buildTimeline(c.tickets, c.pending)), c.want);
  }
}

}  // namespace
}  // namespace zup::pannel::support
