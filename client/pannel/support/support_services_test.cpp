/*
 * Drives the ticket service, the token function, the upload path and the access URL cache against
 * a fake panel and a fake store, with a clock the tests move by hand. `RunTask` runs one call to
 * its end and rethrows its error; `Started` leaves a call in flight so that a test can hold the
 * reply, move the clock or end all uploads meanwhile. An upload has three steps: ask the panel for
 * a slot, PUT the bytes to the store, report completion to the panel. The tests check both what
 * the caller gets and which requests were sent.
 */
#include <gtest/gtest.h>

#include "client/pannel/support/support_test_support.h"
#include "client/pannel/support/upload_put.h"

namespace zup::pannel::support {
namespace {

using pannel::testsupport::Started;
using testsupport::kToken;
using zup::testing::FakeSupport;
using zup::testing::PanelAnswer;
using zup::testing::RunTask;

class TicketServiceTest : public testsupport::SupportTest {};

TEST_F(TicketServiceTest, ListAndDetailShapes) {
  // Elements that are not objects are skipped, so the list holds one ticket.
  panel_->script("GET", "/api/v1/user/ticket/fetch", PanelAnswer::json(200, R"({"data": [{"id": 9}, 3, null]})"));
  auto list = RunTask(tickets_->list(kToken));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->id, 9);

  struct Case {
    const char* body;
    bool detail;
    const char* message;
  };
  // The list needs an array in `data` and the detail an object; each refuses the other's shape
  // with its own message.
  const Case cases[] = {{R"({"data": {"id": 9}})", false, "Unexpected ticket list response"},
                        {R"({"other": []})", false, "Unexpected ticket list response"},
                        {R"({"data": []})", true, "Unexpected ticket detail response"},
                        {R"({"data": null})", true, "Unexpected ticket detail response"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    panel_->script("GET", c.detail ? "/api/v1/user/ticket/fetch?id=4" : "/api/v1/user/ticket/fetch",
                   PanelAnswer::json(200, c.body));
    try {
      if (c.detail) {
        RunTask(tickets_->detail(kToken, 4));
      } else {
        RunTask(tickets_->list(kToken));
      }
      ADD_FAILURE() << "no error";
    } catch (const SupportStateError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A mistyped text fails the whole answer.
  panel_->script("GET", "/api/v1/user/ticket/fetch", PanelAnswer::json(200, R"({"data": [{"id": 1, "subject": 42}]})"));
  EXPECT_THROW(RunTask(tickets_->list(kToken)), SupportTypeError);
  // A reply that cannot be read must not sign the user out; a 403 does, as a later test shows.
  EXPECT_EQ(signOuts_, 0);
}

TEST_F(TicketServiceTest, CreateNeedsAJsonInteger) {
  // The new id is read strictly: the text "15" and the number 15.0 are refused, though the
  // tolerant readers would take both.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {R"({"data": 15})", 15}, {R"({"data": "15"})", std::nullopt}, {R"({"data": 15.0})", std::nullopt},
      {R"({"data": null})", std::nullopt}, {R"({})", std::nullopt}};
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    panel_->script("POST", "/api/v1/user/ticket/save", PanelAnswer::json(200, body));
    try {
      EXPECT_EQ(RunTask(tickets_->create(kToken, {}, "m", "s")), *want);
      // Reached only when `create` returned, so this fails a row that should have thrown; the
      // catch checks the opposite case.
      EXPECT_TRUE(want.has_value());
    } catch (const SupportStateError& e) {
      EXPECT_FALSE(want.has_value());
      EXPECT_STREQ(e.what(), "Panel did not return ticket id");
    }
  }
}

TEST_F(TicketServiceTest, RequestsCarryTheHeadersAndBodiesInKeyOrder) {
  // No answer is scripted here, so the fake panel keeps the ticket itself: the detail after
  // create, reply and close shows both messages and status 1. The later calls all use the id that
  // the first one returned.
  const std::int64_t id = RunTask(tickets_->create(kToken, {}, "hello", "Subject"));
  RunTask(tickets_->reply(kToken, id, {}, "again"));
  RunTask(tickets_->close(kToken, id));
  TicketPtr detail = RunTask(tickets_->detail(kToken, id));
  EXPECT_EQ(detail->status, 1);
  ASSERT_EQ(detail->messages->size(), 2u);
  EXPECT_EQ((*detail->messages)[1].message, "again");
  EXPECT_TRUE((*detail->messages)[1].isMe);

  auto save = panel_->requestsTo("/api/v1/user/ticket/save");
  ASSERT_EQ(save.size(), 1u);
  // Bodies are compared as text, which fixes the key order as well as the values. An empty
  // attachment list is still sent, as [].
  EXPECT_EQ(save[0].body, R"({"subject":"Subject","level":1,"message":"hello","attachment_ids":[]})");
  EXPECT_EQ(save[0].header("Authorization"), kToken);
  EXPECT_EQ(save[0].header("Content-Type"), "application/json");
  EXPECT_EQ(save[0].header("User-Agent"), "Zup/v1.0.0+7 Platform/windows");
  EXPECT_EQ(save[0].header("app"), "client");
  EXPECT_EQ(panel_->requestsTo("/api/v1/user/ticket/reply")[0].body,
            R"({"id":)" + std::to_string(id) + R"(,"message":"again","attachment_ids":[]})");
  EXPECT_EQ(panel_->requestsTo("/api/v1/user/ticket/close")[0].body, R"({"id":)" + std::to_string(id) + "}");
  EXPECT_EQ(panel_->requestsTo("/api/v1/user/ticket/fetch").back().query, "id=" + std::to_string(id));
  EXPECT_EQ(TicketService::createBody({3, 4}, "m", "s").dump(),
            R"({"subject":"s","level":1,"message":"m","attachment_ids":[3,4]})");
}

TEST_F(TicketServiceTest, ForbiddenCloseStartsTheSessionEndOnce) {
  panel_->script("POST", "/api/v1/user/ticket/close", PanelAnswer::json(403, R"({"message": "expired"})"));
  EXPECT_THROW(RunTask(tickets_->close(kToken, 1)), ApiException);
  // The sign-out need not be done when the error reaches the caller, so the event loop is turned
  // before counting.
  zup::pannel::testsupport::Drain();
  EXPECT_EQ(signOuts_, 1);
}

TEST_F(TicketServiceTest, TokenFunction) {
  std::optional<std::string> memory;
  std::optional<std::string> stored;
  SupportToken token = makeSupportToken([&] { return memory; },
                                        [&]() -> QCoro::Task<std::optional<std::string>> {
                                          std::optional<std::string> copy = stored;
                                          co_return copy;
                                        });
  struct Case {
    std::optional<std::string> memory, stored, want;
  };
  // The token in memory wins over the stored one, and an empty text counts as no token: "" with
  // "s" gives "s", and two empty texts give no value instead of an empty one.
  const Case cases[] = {{std::nullopt, std::nullopt, std::nullopt},
                        {"", "", std::nullopt},
                        {"", "s", "s"},
                        {"m", "s", "m"},
                        {std::nullopt, "s", "s"},
                        {"m", std::nullopt, "m"}};
  for (const auto& c : cases) {
    memory = c.memory;
    stored = c.stored;
    EXPECT_EQ(RunTask(token()), c.want);
  }
}

class AttachmentServiceTest : public testsupport::SupportTest {};

TEST_F(AttachmentServiceTest, UploadSendsOnlyTheSignedHeaders) {
  const std::string bytes(300000, 'x');
  const std::string path = WriteFile("shot.PNG", bytes);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const std::int64_t id = RunTask(attachments_->upload(
      kToken, "shot.PNG", path, [&](std::int64_t sent, std::int64_t total) { progress.emplace_back(sent, total); }, 42));
  const FakeSupport::Slot& slot = desk_->book().uploads.at(id);
  EXPECT_TRUE(slot.completed);
  EXPECT_EQ(slot.bytes, bytes);
  // The names are sorted because only the set counts. The panel's `Authorization` and `app`
  // headers must not reach the store, which gets just these three.
  std::vector<std::string> names = slot.putHeaderNames;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{300000, 300000}));

  auto slotRequest = panel_->requestsTo("/api/v1/user/ticket/attachment/upload-url");
  ASSERT_EQ(slotRequest.size(), 1u);
  EXPECT_EQ(slotRequest[0].body, R"({"file_name":"shot.PNG","file_size":300000,"mime_type":"image/png","ticket_id":42})");
  auto complete = panel_->requestsTo("/api/v1/user/ticket/attachment/complete");
  ASSERT_EQ(complete.size(), 1u);
  // Completion sends back the id and token of the slot, which ties the uploaded bytes to it.
  EXPECT_EQ(complete[0].body, R"({"attachment_id":)" + std::to_string(id) + R"(,"upload_token":"ut-)" +
                                  std::to_string(id) + R"("})");
  // Without a ticket the slot request has three keys.
  RunTask(attachments_->upload(kToken, "notes", WriteFile("notes", "abc"), {}, std::nullopt));
  EXPECT_EQ(panel_->requestsTo("/api/v1/user/ticket/attachment/upload-url")[1].body,
            R"({"file_name":"notes","file_size":3,"mime_type":"application/octet-stream"})");
}

TEST_F(AttachmentServiceTest, RefusedUploadAddressesFailBeforeAByteIsRead) {
  const std::string path = WriteFile("a.txt", "secret");
  // A file address that was followed would create this path, so its absence shows that nothing was
  // written there.
  const std::string sink = files_.path().toStdString() + "/written-by-upload";
  // Plain http is refused for a host that is not the local machine, and so are other schemes, an
  // address with a user name and password, and text that is no address.
  const std::string urls[] = {"file://" + sink, "ftp://127.0.0.1:1/x", "http://example.com/put", "gopher://127.0.0.1/x",
                              "https://user:pw@127.0.0.1/x", "not a url"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    // Sets the address the next slot reply will carry, so the refusal comes after the panel has
    // answered but before completion is reported.
    desk_->book().nextUploadUrl = url;
    EXPECT_THROW(RunTask(attachments_->upload(kToken, "a.txt", path, {}, std::nullopt)), SupportUploadError);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(sink)));
  }
  EXPECT_EQ(panel_->countTo("/api/v1/user/ticket/attachment/complete"), 0);
  // An empty result means the address is accepted: http on the IPv4 or IPv6 loopback, and https on
  // an outside host.
  EXPECT_TRUE(refuseUploadUrl("http://127.0.0.1:8/x").empty());
  EXPECT_TRUE(refuseUploadUrl("http://[::1]:8/x").empty());
  EXPECT_TRUE(refuseUploadUrl("https://store.example/x?sig=1").empty());
}

TEST_F(AttachmentServiceTest, AFileThatChangedAfterTheSlotFails) {
  const std::string path = WriteFile("grow.txt", "1234");
  // Slot and PUT are called apart so that the file can grow from 4 to 6 bytes between them. The
  // slot was granted for 4, so the PUT must fail and the slot must not count as uploaded.
  UploadSlot slot = RunTask(attachments_->requestSlot(kToken, "grow.txt", 4, "text/plain", std::nullopt));
  WriteFile("grow.txt", "123456");
  EXPECT_THROW(RunTask(attachments_->put(slot, path, "text/plain", 4, {})), SupportUploadError);
  EXPECT_FALSE(desk_->book().uploads.at(slot.attachmentId).uploaded);
  // A file that grew past the limit is not sent at all.
  const std::string big = WriteFile("big.bin", "");
  // One byte over the limit is enough. The count of 1 below belongs to grow.txt: big.bin fails
  // before a slot is asked for.
  ASSERT_TRUE(QFile::resize(QString::fromStdString(big), kMaxAttachmentBytes + 1));
  EXPECT_THROW(RunTask(attachments_->upload(kToken, "big.bin", big, {}, std::nullopt)), SupportUploadError);
  EXPECT_EQ(panel_->countTo("/api/v1/user/ticket/attachment/upload-url"), 1);
  // A refused type or length is a refused PUT.
  const std::string ok = WriteFile("ok.txt", "abcd");
  UploadSlot typed = RunTask(attachments_->requestSlot(kToken, "ok.txt", 4, "text/plain", std::nullopt));
  EXPECT_THROW(RunTask(attachments_->put(typed, ok, "image/png", 4, {})), SupportUploadError);
}

TEST_F(AttachmentServiceTest, AStalledPutFailsAfterThirtySecondsWithoutProgress) {
  const std::string path = WriteFile("slow.txt", std::string(1000, 's'));
  UploadSlot slot = RunTask(attachments_->requestSlot(kToken, "slow.txt", 1000, "text/plain", std::nullopt));
  desk_->fault("/put", FakeSupport::Fault::hold);
  Started<void> put(attachments_->put(slot, path, "text/plain", 1000, {}));
  // The clock may move only once the store holds the PUT. The drain then lets waiting progress
  // events run, since a late one would start the 30 s again.
  ASSERT_TRUE(store_->waitFor([&] { return store_->heldCount() == 1; }));
  zup::pannel::testsupport::Drain();
  clock_.advance(std::chrono::seconds(29));
  zup::pannel::testsupport::Drain(50);
  EXPECT_FALSE(put.ready());
  // 29 s plus 2 s makes 31 s without progress, past the limit of 30 s.
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(put.finish());
  try {
    std::rethrow_exception(put.outcome().error);
  } catch (const SupportUploadError& e) {
    EXPECT_TRUE(e.stalled());
  }
}

TEST_F(AttachmentServiceTest, AtQuitAWaitingUploadEndsWithAnErrorAtOnce) {
  const std::string path = WriteFile("held.txt", std::string(1000, 'h'));
  UploadSlot slot = RunTask(attachments_->requestSlot(kToken, "held.txt", 1000, "text/plain", std::nullopt));
  desk_->fault("/put", FakeSupport::Fault::hold);
  Started<void> put(attachments_->put(slot, path, "text/plain", 1000, {}));
  ASSERT_TRUE(store_->waitFor([&] { return store_->heldCount() == 1; }));
  ASSERT_EQ(runningUploads(), 1);
  // No turn of the event loop comes after quit: the upload must have ended when this returns.
  endAllUploads();
  EXPECT_EQ(runningUploads(), 0);
  // No drain stands between `endAllUploads` and this check, so an upload that needed another turn
  // of the event loop to end would fail here.
  ASSERT_TRUE(put.ready());
  try {
    std::rethrow_exception(put.outcome().error);
    ADD_FAILURE() << "the held upload succeeded";
  } catch (const SupportUploadError& e) {
    EXPECT_STREQ(e.what(), "The client is ending");
    // Ending at quit is not a stall, and callers can tell the two apart.
    EXPECT_FALSE(e.stalled());
  }
  // Nothing was waiting: a second call returns at once, and uploads go on afterwards.
  endAllUploads();
  const std::int64_t id = RunTask(attachments_->upload(kToken, "after.txt", WriteFile("after.txt", "ok"), {}, std::nullopt));
  EXPECT_TRUE(desk_->book().uploads.at(id).completed);
}

TEST_F(AttachmentServiceTest, AccessUrlCacheSharesAndExpires) {
  const std::string path = WriteFile("f.txt", "data");
  const std::int64_t id = RunTask(attachments_->upload(kToken, "f.txt", path, {}, std::nullopt));
  SupportAccessUrlCache cache([this](std::int64_t a) { return attachments_->accessUrl(kToken, a); }, &clock_);
  desk_->fault("/api/v1/user/ticket/attachment/access-url", FakeSupport::Fault::hold);
  // The second ask comes while the first is still waiting for the panel, so both must share one
  // request; the count of 1 below shows it.
  Started<std::string> first(cache.urlFor(id));
  Started<std::string> second(cache.urlFor(id));
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  panel_->release();
  ASSERT_TRUE(first.finish());
  ASSERT_TRUE(second.finish());
  const std::string url = *first.outcome().value;
  EXPECT_EQ(*second.outcome().value, url);
  EXPECT_EQ(panel_->countTo("/api/v1/user/ticket/attachment/access-url"), 1);
  clock_.advance(std::chrono::minutes(8));
  EXPECT_EQ(RunTask(cache.urlFor(id)), url);
  EXPECT_EQ(RunTask(cache.urlFor(id)), url);
  EXPECT_EQ(panel_->countTo("/api/v1/user/ticket/attachment/access-url"), 1);
  // 8 and 2 minutes make 10 since the address was fetched, and the cache asks again. The reads at
  // 8 minutes did not extend its life.
  clock_.advance(std::chrono::minutes(2));
  RunTask(cache.urlFor(id));
  EXPECT_EQ(panel_->countTo("/api/v1/user/ticket/attachment/access-url"), 2);

  // A failure leaves no entry; the next ask sends again.
  panel_->script("POST", "/api/v1/user/ticket/attachment/access-url", PanelAnswer::json(500, "{}"));
  EXPECT_THROW(RunTask(cache.urlFor(id + 1000)), ApiException);
  EXPECT_FALSE(cache.hasEntry(id + 1000));
  EXPECT_THROW(RunTask(cache.urlFor(id + 1000)), ApiException);
  // Two requests from before plus two failed ones: the first error was not kept as the answer to
  // the second ask.
  EXPECT_EQ(panel_->countTo("/api/v1/user/ticket/attachment/access-url"), 4);
  cache.clear();
  EXPECT_FALSE(cache.hasEntry(id));
}

}  // namespace
}  // namespace zup::pannel::support
