/*
 * Runs `SupportChatNotifier` against a fake panel and a fake support desk, with a cache in memory
 * and a clock that moves only when a test advances it. The fixture wires these into the notifier's
 * options; a test then seeds tickets on the desk, places a fault or a scripted answer, and calls
 * the notifier. `RunTask` sees a call through to its end, while `Started` leaves it running so
 * that the state in between can be checked. Results are read from the published state, from the
 * messages the desk stored and from the number of requests. Cache operations are queued behind the
 * calls, so `cacheIdle` is awaited before the cache is inspected.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "client/pannel/support/chat_notifier.h"
#include "client/pannel/support/support_picking.h"
#include "client/pannel/support/support_test_support.h"

namespace zup::pannel::support {
namespace {

using pannel::testsupport::Drain;
using pannel::testsupport::Started;
using testsupport::kToken;
using zup::testing::FakeSupport;
using zup::testing::PanelAnswer;
using zup::testing::RunTask;

// Holds the cached text as an optional, where no value means that nothing is cached. The
// operations finish without waiting for anything, and `writes` lets a test see that an equal write
// was skipped.
class MemoryCache : public SupportCacheStore {
 public:
  QCoro::Task<std::optional<std::string>> read() override {
    ++reads;
    std::optional<std::string> copy = text;
    co_return copy;
  }
  QCoro::Task<void> write(std::string t) override {
    ++writes;
    text = std::move(t);
    co_return;
  }
  QCoro::Task<void> clear() override {
    ++clears;
    text.reset();
    co_return;
  }
  std::optional<std::string> text;
  int reads = 0, writes = 0, clears = 0;
};

class ChatNotifierTest : public testsupport::SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    base_.emplace();
    // The temporary base is set outside the fixture object, so `TearDown` has to replace it before
    // `base_` removes the directory it names.
    setSupportTempBase(base_->path().toStdString());
    // Has to exist before `MakeNotifier`, which copies the pointer into the options; a cache
    // assigned later would not reach the notifier.
    cache_ = std::make_shared<MemoryCache>();
    MakeNotifier();
  }
  void TearDown() override { setSupportTempBase(""); }

  void MakeNotifier() {
    ChatNotifierOptions o;
    // The empty deleters let the notifier take shared pointers to services that the fixture keeps
    // owning. The notifier is a member of the derived fixture and is therefore destroyed before
    // the base class part that holds the services.
    o.tickets = std::shared_ptr<TicketService>(tickets_.get(), [](TicketService*) {});
    o.attachments = std::shared_ptr<TicketAttachmentService>(attachments_.get(), [](TicketAttachmentService*) {});
    // The callbacks read the fixture's members at each call, so a test can change `foreground_` in
    // the middle of a run and the next tick sees it.
    o.token = [this]() -> QCoro::Task<std::optional<std::string>> {
      std::optional<std::string> copy = token_;
      co_return copy;
    };
    o.foreground = [this]() -> QCoro::Task<bool> { co_return foreground_; };
    o.cache = cache_;
    o.onSeen = [this](std::int64_t at) { seen_.push_back(at); };
    o.clock = &clock_;
    notifier_ = std::make_unique<SupportChatNotifier>(std::move(o));
  }

  // Lets the poll timer fire and waits until the tick scheduled the next one.
  void Tick() {
    // Without an armed timer the advance would fire nothing. Advancing by `pollInterval()` rather
    // than a fixed time makes the helper work at every back-off step as well.
    ASSERT_TRUE(notifier_->hasPollTimer());
    clock_.advance(notifier_->pollInterval());
    ASSERT_TRUE(panel_->waitFor([&] { return notifier_->hasPollTimer(); }));
  }
  // The list and the details share one path and differ in the query: a fetch without a query is a
  // list, and one with a query such as `id=7` counts as a detail.
  int Lists() const { return countQuery(""); }
  int Details() const { return panel_->countTo("/api/v1/user/ticket/fetch") - Lists(); }
  int countQuery(const std::string& q) const {
    int n = 0;
    for (const auto& r : panel_->requestsTo("/api/v1/user/ticket/fetch")) n += r.query == q ? 1 : 0;
    return n;
  }
  // A failed message stays in `pending`, so this succeeds only once each message was delivered or
  // discarded.
  bool Settle() {
    return panel_->waitFor([&] { return notifier_->state().pending.empty(); });
  }
  std::vector<std::string> DeskTexts(std::int64_t ticketId) {
    std::vector<std::string> out;
    for (const auto& m : desk_->ticket(ticketId)->messages) out.push_back(m["message"].get<std::string>());
    return out;
  }

  std::optional<QTemporaryDir> base_;
  std::shared_ptr<MemoryCache> cache_;
  std::unique_ptr<SupportChatNotifier> notifier_;
  std::optional<std::string> token_ = std::string(kToken);
  bool foreground_ = true;
  std::vector<std::int64_t> seen_;
};

// Opening costs one list and one detail, and each foreground tick adds a detail. Five ticks give 1
// list and 6 details; the sixth adds a list too, giving 2 and 7.
TEST_F(ChatNotifierTest, PollIntervalsBackOffAndTheSixthForegroundTickLists) {
  const std::int64_t id = desk_->addTicket(kToken, "hello", 1000);
  desk_->supportReply(id, "hi there", 1100);
  RunTask(notifier_->open());
  EXPECT_EQ(Lists(), 1);
  EXPECT_EQ(Details(), 1);
  EXPECT_EQ(notifier_->pollInterval(), std::chrono::seconds(5));
  EXPECT_EQ(seen_, (std::vector<std::int64_t>{1100}));
  for (int i = 1; i <= 5; ++i) Tick();
  EXPECT_EQ(Lists(), 1);
  EXPECT_EQ(Details(), 6);
  Tick();  // the sixth
  EXPECT_EQ(Lists(), 2);
  EXPECT_EQ(Details(), 7);
  // Background ticks read nothing and do not count.
  foreground_ = false;
  // The timer goes on being armed in the background, which is why `Tick` still works here. The
  // total stays at 2 + 7 = 9 fetches and the tick count at 6, so time spent in the background does
  // not bring the next list closer.
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(panel_->countTo("/api/v1/user/ticket/fetch"), 9);
  EXPECT_EQ(notifier_->tickCount(), 6);
  foreground_ = true;
  // Failures: 10, 30, 60, 60 s; one success brings back 5 s.
  const std::string detail = "/api/v1/user/ticket/fetch?id=" + std::to_string(id);
  const common::Milliseconds want[] = {std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60),
                                       std::chrono::seconds(60)};
  // Each scripted answer serves one request, so it is placed anew before every tick. These are
  // ticks 7 to 10, none of which is due to list, so the detail is the request that fails.
  for (auto interval : want) {
    panel_->script("GET", detail, PanelAnswer::json(500, R"({"message": "down"})"));
    Tick();
    EXPECT_EQ(notifier_->pollInterval(), interval);
    EXPECT_TRUE(notifier_->state().offline);
  }
  // Nothing is scripted for this tick, so the desk answers it; that one success resets the
  // interval and the offline mark together.
  Tick();
  EXPECT_EQ(notifier_->pollInterval(), std::chrono::seconds(5));
  EXPECT_FALSE(notifier_->state().offline);
  // A closed chat polls nothing.
  notifier_->pause();
  EXPECT_FALSE(notifier_->hasPollTimer());
  // Resuming starts its work without a task to await, so the test waits for the timer to appear.
  notifier_->resume();
  ASSERT_TRUE(panel_->waitFor([&] { return notifier_->hasPollTimer(); }));
}

TEST_F(ChatNotifierTest, OpenShowsTheCacheAtOnceOrLoadsFirst) {
  const std::int64_t id = desk_->addTicket(kToken, "cached", 1000);
  desk_->userMessage(id, "from the cache", 1000);
  // The cached text is made from a real detail answer while the ticket has one message. The second
  // message is added afterwards, so one message means the cache is shown and two mean the panel's
  // answer is.
  SupportTicket cachedTicket = *RunTask(tickets_->detail(kToken, id));
  cache_->text = cachedTicket.toJson().dump();
  desk_->userMessage(id, "newer", 1200);

  desk_->fault("/api/v1/user/ticket/fetch", FakeSupport::Fault::hold);
  Started<void> open(notifier_->open());
  // With the fetch held, whatever the state shows now can have come from the cache alone.
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  ASSERT_EQ(notifier_->state().ticketsAsc.size(), 1u);
  EXPECT_EQ(notifier_->state().ticketsAsc[0]->messages->size(), 1u);
  EXPECT_FALSE(notifier_->state().initialLoading);
  panel_->release();
  ASSERT_TRUE(open.finish());
  EXPECT_EQ(notifier_->state().ticketsAsc[0]->messages->size(), 2u);
  RunTask(notifier_->cacheIdle());
  EXPECT_NE(cache_->text->find("newer"), std::string::npos);

  // Without a cache the first load shows the loading state.
  notifier_->reset();
  // `reset` only queues the clearing of the cache; opening before it has run could still find the
  // old text.
  RunTask(notifier_->cacheIdle());
  EXPECT_FALSE(cache_->text.has_value());
  desk_->fault("/api/v1/user/ticket/fetch", FakeSupport::Fault::hold);
  Started<void> again(notifier_->open());
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  EXPECT_TRUE(notifier_->state().initialLoading);
  EXPECT_TRUE(notifier_->state().ticketsAsc.empty());
  panel_->release();
  ASSERT_TRUE(again.finish());
  EXPECT_FALSE(notifier_->state().initialLoading);
  EXPECT_EQ(notifier_->state().ticketsAsc.size(), 1u);
}

// The cache names ticket 4 but the desk has none. An empty list is a valid answer and not a
// failure, so it removes the cached ticket from the state and the store and leaves `offline`
// unset.
TEST_F(ChatNotifierTest, AnEmptyListClearsTheConversationAndTheCache) {
  cache_->text = R"({"id": 4, "status": 0, "message": []})";
  RunTask(notifier_->open());
  RunTask(notifier_->cacheIdle());
  EXPECT_TRUE(notifier_->state().ticketsAsc.empty());
  EXPECT_FALSE(notifier_->state().hasMoreHistory);
  EXPECT_FALSE(notifier_->state().offline);
  EXPECT_FALSE(cache_->text.has_value());
}

TEST_F(ChatNotifierTest, ThreeMessagesLeaveInOrderAndAFailedHeadHoldsTheRest) {
  const std::int64_t id = desk_->addTicket(kToken, "t", 1000);
  RunTask(notifier_->open());
  // The three sends are started without waiting for one another, so their order on the desk comes
  // from the queue and not from the test.
  Started<void> a(notifier_->send("one"));
  Started<void> b(notifier_->send("  two  "));
  Started<void> c(notifier_->send("three"));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(DeskTexts(id), (std::vector<std::string>{"one", "two", "three"}));
  // Nothing but blanks and no draft sends nothing.
  RunTask(notifier_->send("   "));
  EXPECT_TRUE(notifier_->state().pending.empty());

  // Only one reply is scripted to fail. "five" and "six" would succeed if they were sent, so their
  // staying in `pending` shows that the failed head blocks them.
  panel_->script("POST", "/api/v1/user/ticket/reply", PanelAnswer::json(500, R"({"message": "busy"})"));
  RunTask(notifier_->send("four"));
  RunTask(notifier_->send("five"));
  RunTask(notifier_->send("six"));
  ASSERT_EQ(notifier_->state().pending.size(), 3u);
  EXPECT_EQ(notifier_->state().pending[0]->state, PendingState::failed);
  EXPECT_EQ(notifier_->state().pending[0]->localId, "local-3");
  EXPECT_EQ(DeskTexts(id).size(), 3u);
  // Discarding the head starts the queue again by itself; "five" and "six" leave without a retry.
  notifier_->discard("local-3");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(DeskTexts(id), (std::vector<std::string>{"one", "two", "three", "five", "six"}));
}

TEST_F(ChatNotifierTest, RetryFindsAMessageThePanelAlreadyHas) {
  const std::int64_t id = desk_->addTicket(kToken, "t", 1000);
  RunTask(notifier_->open());
  // The reply arrives but its answer is lost.
  desk_->fault("/api/v1/user/ticket/reply", FakeSupport::Fault::drop);
  // The desk stamps the message 4 s before the notifier's time, which is still inside the 5 s
  // within which a message counts as the same one.
  desk_->book().now = notifier_->nowSeconds() - 4;
  RunTask(notifier_->send("arrived"));
  ASSERT_EQ(notifier_->state().pending.size(), 1u);
  EXPECT_EQ(notifier_->state().pending[0]->state, PendingState::failed);
  // The retry looks for the message on the panel first. Had it simply sent again, the desk would
  // hold "arrived" twice.
  RunTask(notifier_->retry("local-0"));
  EXPECT_TRUE(notifier_->state().pending.empty());
  EXPECT_EQ(DeskTexts(id), (std::vector<std::string>{"arrived"}));
}

TEST_F(ChatNotifierTest, ALostCreateReplyOpensNoSecondTicketAndSendsNoSecondMessage) {
  RunTask(notifier_->open());
  desk_->fault("/api/v1/user/ticket/save", FakeSupport::Fault::drop);
  desk_->book().now = notifier_->nowSeconds();
  // Unlike a lost reply, a lost creation answer is recovered within the same `send`: the new
  // ticket is found and already carries the text, so no retry and no reply request are needed.
  RunTask(notifier_->send("my first question is rather long, longer than thirty"));
  EXPECT_TRUE(notifier_->state().pending.empty());
  ASSERT_EQ(desk_->book().tickets.size(), 1u);
  const FakeSupport::Ticket& t = desk_->book().tickets[0];
  EXPECT_EQ(t.messages.size(), 1u);
  EXPECT_EQ(t.subject, "my first question is rather lo");
  EXPECT_EQ(panel_->countTo("/api/v1/user/ticket/reply"), 0);
  ASSERT_EQ(notifier_->state().ticketsAsc.size(), 1u);
  EXPECT_EQ(notifier_->state().ticketsAsc[0]->id, t.id);

  // Found only within 5 s of the local stamp: an older equal message is sent again.
  desk_->addTicket(kToken, "other", t.createdAt + 10);
  const std::int64_t other = desk_->book().tickets.back().id;
  // Stamped 6 s before the local time, one second outside the window. The equal text is therefore
  // taken for an earlier message, and the retry sends a second one.
  desk_->userMessage(other, "same", notifier_->nowSeconds() - 6);
  RunTask(notifier_->open());
  EXPECT_EQ(notifier_->state().latest()->id, other);
  panel_->script("POST", "/api/v1/user/ticket/reply", PanelAnswer::json(500, R"({"message": "busy"})"));
  RunTask(notifier_->send("same"));
  ASSERT_EQ(notifier_->state().pending.size(), 1u);
  RunTask(notifier_->retry("local-1"));
  EXPECT_TRUE(notifier_->state().pending.empty());
  EXPECT_EQ(DeskTexts(other), (std::vector<std::string>{"same", "same"}));
}

TEST_F(ChatNotifierTest, ResetDropsLateAnswers) {
  const std::int64_t id = desk_->addTicket(kToken, "t", 1000);
  desk_->userMessage(id, "x", 1000);
  desk_->fault("/api/v1/user/ticket/fetch", FakeSupport::Fault::hold);
  Started<void> open(notifier_->open());
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  // The reset comes while the list request is held, so the answer released below belongs to an old
  // generation. It must not fill the state, write the cache, arm the timer or ask for a detail,
  // hence the single fetch at the end.
  notifier_->reset();
  panel_->release();
  ASSERT_TRUE(open.finish());
  // Gives any step that wrongly went on after the reset the chance to run before the checks.
  Drain(50);
  EXPECT_TRUE(notifier_->state().ticketsAsc.empty());
  EXPECT_FALSE(notifier_->active());
  EXPECT_FALSE(notifier_->hasPollTimer());
  RunTask(notifier_->cacheIdle());
  EXPECT_FALSE(cache_->text.has_value());
  EXPECT_EQ(panel_->countTo("/api/v1/user/ticket/fetch"), 1);
}

TEST_F(ChatNotifierTest, SubjectsByGraphemeClustersAndLabels) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 5 code points
  // 29 letters and one cluster make 30 user-perceived characters, so the cut falls right after the
  // cluster. Counting code points would keep only its first one and break it apart.
  const std::string text = std::string(29, 'a') + family + "bbbb";
  EXPECT_EQ(buildSubject("  " + text + " ", {}, {}), std::string(29, 'a') + family);
  EXPECT_EQ(buildSubject("short", {}, {}), "short");
  auto image = std::make_shared<PendingAttachment>();
  image->mimeType = "image/png";
  auto video = std::make_shared<PendingAttachment>();
  video->mimeType = "video/mp4";
  auto file = std::make_shared<PendingAttachment>();
  file->mimeType = "application/octet-stream";
  SupportSubjectLabels labels{"[图片]", "[视频]", "[文件]"};
  // With several attachments the first decides: the image comes before the file, so its label is
  // used although the text is blank.
  EXPECT_EQ(buildSubject(" ", {image, file}, labels), "[图片]");
  EXPECT_EQ(buildSubject("", {video}, labels), "[视频]");
  EXPECT_EQ(buildSubject("", {file}, labels), "[文件]");
  EXPECT_EQ(buildSubject("", {}, {}), "[file]");

  // Through the desk: a new ticket's subject.
  RunTask(notifier_->open());
  RunTask(notifier_->send(text));
  ASSERT_EQ(desk_->book().tickets.size(), 1u);
  EXPECT_EQ(desk_->book().tickets[0].subject, std::string(29, 'a') + family);
}

TEST_F(ChatNotifierTest, DraftsLimitsUploadAndSendWithAttachments) {
  const std::int64_t id = desk_->addTicket(kToken, "t", 1000);
  RunTask(notifier_->open());
  const std::string path = WriteFile("pic.png", std::string(2000, 'p'));
  EXPECT_FALSE(notifier_->addDraftAttachment(PickedFile{path, "pic.png", 2000}).has_value());
  // Adding a draft starts its upload at once, and `uploadedId` is set when the upload is done;
  // nothing has been sent yet.
  ASSERT_TRUE(panel_->waitFor([&] { return notifier_->state().draftAttachments[0]->uploadedId.has_value(); }));
  EXPECT_DOUBLE_EQ(notifier_->state().draftAttachments[0]->progress, 1.0);
  // The open ticket's id goes with the slot request.
  EXPECT_NE(panel_->requestsTo("/api/v1/user/ticket/attachment/upload-url")[0].body.find(
                "\"ticket_id\":" + std::to_string(id)),
            std::string::npos);
  // A blank text is sent here because a draft goes with it; the desk receives an empty message
  // with one attachment.
  RunTask(notifier_->send("   "));
  ASSERT_TRUE(Settle());
  ASSERT_EQ(desk_->ticket(id)->messages.size(), 1u);
  const auto& sent = desk_->ticket(id)->messages[0];
  EXPECT_EQ(sent["message"], "");
  EXPECT_EQ(sent["attachments"][0]["media_type"], "image");
  EXPECT_TRUE(notifier_->state().draftAttachments.empty());

  // Limits: a sixth draft is refused before its size is looked at; 50 MiB + 1 is too large.
  for (int i = 0; i < 5; ++i) {
    // Adding does not look at the file on disk, so missing files are accepted and their uploads
    // fail later. A failed draft still counts towards the five.
    EXPECT_FALSE(notifier_->addDraftAttachment(PickedFile{"/nonexistent/" + std::to_string(i), "x.bin", 1}).has_value());
  }
  // This file breaks both limits, so the answer tells which is checked first.
  EXPECT_EQ(notifier_->addDraftAttachment(PickedFile{"/n", "y", kMaxAttachmentBytes + 1}), AttachmentRejection::tooMany);
  ASSERT_TRUE(panel_->waitFor([&] {
    for (const auto& a : notifier_->state().draftAttachments) {
      if (!a->error) return false;
    }
    return true;
  }));
  // Four drafts are left, so the count no longer refuses the next file and its size is what
  // decides. Exactly `kMaxAttachmentBytes` is still accepted.
  notifier_->removeDraftAttachment(notifier_->state().draftAttachments[0]->id);
  EXPECT_EQ(notifier_->addDraftAttachment(PickedFile{"/n", "y", kMaxAttachmentBytes + 1}), AttachmentRejection::tooLarge);
  EXPECT_FALSE(notifier_->addDraftAttachment(PickedFile{"/n", "y", kMaxAttachmentBytes}).has_value());
  // Two drafts of one file get different ids.
  EXPECT_NE(toPending(PickedFile{path, "pic.png", 2000})->id, toPending(PickedFile{path, "pic.png", 2000})->id);
}

TEST_F(ChatNotifierTest, AFailedUploadFailsItsMessageUntilRetried) {
  const std::int64_t id = desk_->addTicket(kToken, "t", 1000);
  RunTask(notifier_->open());
  const std::string path = WriteFile("doc.txt", "document");
  // Fails the first request for an upload slot only, so the retry further down can upload the same
  // file.
  panel_->script("POST", "/api/v1/user/ticket/attachment/upload-url", PanelAnswer::json(500, R"({"message": "x"})"));
  notifier_->addDraftAttachment(PickedFile{path, "doc.txt", 8});
  ASSERT_TRUE(panel_->waitFor([&] { return notifier_->state().draftAttachments[0]->error != nullptr; }));
  // `send` does not repeat the failed upload; the message takes the draft along and fails with it.
  // `retry` uploads again and then delivers text and attachment together.
  RunTask(notifier_->send("with doc"));
  ASSERT_EQ(notifier_->state().pending.size(), 1u);
  EXPECT_EQ(notifier_->state().pending[0]->state, PendingState::failed);
  RunTask(notifier_->retry("local-0"));
  ASSERT_TRUE(Settle());
  ASSERT_EQ(desk_->ticket(id)->messages.size(), 1u);
  EXPECT_EQ(desk_->ticket(id)->messages[0]["attachments"].size(), 1u);
}

TEST_F(ChatNotifierTest, OlderTicketsAndTheEndOfASession) {
  const std::int64_t old = desk_->addTicket(kToken, "old", 500, 1);
  desk_->userMessage(old, "old question", 500);
  const std::int64_t current = desk_->addTicket(kToken, "now", 1000);
  desk_->userMessage(current, "new question", 1000);
  RunTask(notifier_->open());
  EXPECT_TRUE(notifier_->state().hasMoreHistory);
  // Older tickets are put in front, as `ticketsAsc` runs from oldest to newest. There are only two
  // tickets, so one page uses up the history.
  RunTask(notifier_->loadOlder());
  ASSERT_EQ(notifier_->state().ticketsAsc.size(), 2u);
  EXPECT_EQ(notifier_->state().ticketsAsc[0]->id, old);
  EXPECT_FALSE(notifier_->state().hasMoreHistory);
  EXPECT_FALSE(notifier_->state().loadingHistory);

  RunTask(notifier_->endSession());
  EXPECT_EQ(notifier_->state().header(), SupportHeaderStatus::ended);
  // The next message opens a new ticket.
  RunTask(notifier_->send("after the end"));
  EXPECT_EQ(desk_->book().tickets.size(), 3u);
  EXPECT_EQ(notifier_->state().latest()->subject, "after the end");
  // A refused close reaches the caller.
  panel_->script("POST", "/api/v1/user/ticket/close", PanelAnswer::json(500, R"({"message": "no"})"));
  EXPECT_THROW(RunTask(notifier_->endSession()), ApiException);
}

// Checks that the cache is written only when the ticket changed, on a ticket large enough for
// needless writes to matter. The waits are longer than in `Tick`, since each poll carries the
// whole conversation.
TEST_F(ChatNotifierTest, UnchangedPollsOfALongTicketWriteNothing) {
  const std::int64_t id = desk_->addTicket(kToken, "long", 1000);
  for (int i = 0; i < 10000; ++i) {
    desk_->userMessage(id, "message number " + std::to_string(i) + (i % 7 == 0 ? std::string(300, 'x') : ""), 1000 + i);
  }
  RunTask(notifier_->open(), std::chrono::seconds(60));
  RunTask(notifier_->cacheIdle(), std::chrono::seconds(60));
  EXPECT_EQ(cache_->writes, 1);
  // Six ticks, so that the one which also reads the list is among them.
  for (int i = 0; i < 6; ++i) {
    clock_.advance(notifier_->pollInterval());
    ASSERT_TRUE(panel_->waitFor([&] { return notifier_->hasPollTimer(); }, 60000));
  }
  RunTask(notifier_->cacheIdle(), std::chrono::seconds(60));
  EXPECT_EQ(cache_->writes, 1);
  // Later than the last message at 1000 + 9999 = 10999, so the answer is the newest one. It causes
  // exactly one more write and brings the count to 10001 messages.
  desk_->supportReply(id, "an answer", 20000);
  clock_.advance(notifier_->pollInterval());
  ASSERT_TRUE(panel_->waitFor([&] { return notifier_->hasPollTimer(); }, 60000));
  RunTask(notifier_->cacheIdle(), std::chrono::seconds(60));
  EXPECT_EQ(cache_->writes, 2);
  EXPECT_EQ(notifier_->state().latest()->messages->size(), 10001u);
}

}  // namespace
}  // namespace zup::pannel::support
