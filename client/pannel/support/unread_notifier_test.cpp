#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "client/pannel/support/support_picking.h"
#include "client/pannel/support/support_test_support.h"
#include "client/pannel/support/unread_notifier.h"
#include "client/prefs/preferences.h"

namespace zup::pannel::support {
namespace {

using pannel::testsupport::Drain;
using pannel::testsupport::Started;
using testsupport::kToken;
using zup::testing::FakeSupport;
using zup::testing::RunTask;

class MemoryLastSeen : public SupportLastSeenStore {
 public:
  QCoro::Task<std::int64_t> read() override {
    const std::int64_t v = value;
    co_return v;
  }
  QCoro::Task<void> write(std::int64_t s) override {
    ++writes;
    value = s;
    co_return;
  }
  QCoro::Task<void> clear() override {
    ++clears;
    value = 0;
    co_return;
  }
  std::int64_t value = 0;
  int writes = 0, clears = 0;
};

TEST(SupportUnreadRuleTest, Table) {
  auto row = [](const char* json) { return readTicket(Json::parse(json)); };
  struct Case {
    const char* name;
    TicketPtr ticket;
    std::int64_t lastSeen;
    bool want;
  };
  const Case cases[] = {
      {"no ticket", nullptr, 0, false},
      {"support replied after", row(R"({"last_reply_is_me": false, "last_message_at": 100})"), 99, true},
      {"seen exactly then", row(R"({"last_reply_is_me": false, "last_message_at": 100})"), 100, false},
      {"the user's reply", row(R"({"last_reply_is_me": true, "last_message_at": 100})"), 0, false},
      {"no last-reply flag", row(R"({"last_message_at": 100})"), 0, false},
      {"no last message time", row(R"({"last_reply_is_me": false})"), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isUnread(c.ticket, c.lastSeen), c.want);
  }
}

TEST(SupportForegroundTest, LifecycleAndWindow) {
  struct Case {
    std::optional<Qt::ApplicationState> state;
    int window;  // 0 hidden, 1 shown, 2 raises
    bool want;
  };
  const Case cases[] = {{Qt::ApplicationActive, 1, true},   {Qt::ApplicationActive, 0, false},
                        {Qt::ApplicationInactive, 1, false}, {Qt::ApplicationHidden, 1, false},
                        {Qt::ApplicationSuspended, 1, false}, {std::nullopt, 1, true},
                        {std::nullopt, 0, false},            {Qt::ApplicationActive, 2, true}};
  for (const auto& c : cases) {
    auto foreground = makeSupportForeground({[&] { return c.state; }, [&]() -> bool {
                                               if (c.window == 2) throw std::runtime_error("no window");
                                               return c.window == 1;
                                             }});
    EXPECT_EQ(zup::testing::RunTask(foreground()), c.want);
  }
}

class UnreadNotifierTest : public testsupport::SupportTest {
 protected:
  void SetUp() override {
    SupportTest::SetUp();
    lastSeen_ = std::make_shared<MemoryLastSeen>();
    UnreadNotifierOptions o;
    o.tickets = std::shared_ptr<TicketService>(tickets_.get(), [](TicketService*) {});
    o.token = []() -> QCoro::Task<std::optional<std::string>> { co_return std::string(kToken); };
    o.foreground = [this]() -> QCoro::Task<bool> { co_return foreground_; };
    o.lastSeen = lastSeen_;
    o.clock = &clock_;
    notifier_ = std::make_unique<SupportUnreadNotifier>(std::move(o));
  }
  int Lists() { return panel_->countTo("/api/v1/user/ticket/fetch"); }

  std::shared_ptr<MemoryLastSeen> lastSeen_;
  std::unique_ptr<SupportUnreadNotifier> notifier_;
  bool foreground_ = true;
};

TEST_F(UnreadNotifierTest, ChecksEveryMinuteInTheForeground) {
  const std::int64_t id = desk_->addTicket(kToken, "t", 1000);
  desk_->supportReply(id, "answer", 1500);
  notifier_->start();
  ASSERT_TRUE(panel_->waitFor([&] { return notifier_->unread(); }));
  EXPECT_EQ(Lists(), 1);
  // markSeen keeps the larger time and recomputes the flag.
  RunTask(notifier_->markSeen(1500));
  EXPECT_FALSE(notifier_->unread());
  EXPECT_EQ(lastSeen_->value, 1500);
  RunTask(notifier_->markSeen(1200));
  EXPECT_EQ(lastSeen_->value, 1500);
  EXPECT_EQ(lastSeen_->writes, 1);

  desk_->supportReply(id, "more", 1600);
  clock_.advance(std::chrono::seconds(59));
  Drain();
  EXPECT_EQ(Lists(), 1);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(panel_->waitFor([&] { return notifier_->unread(); }));
  EXPECT_EQ(Lists(), 2);

  // Hidden: checks ask nothing and the badge keeps its value.
  foreground_ = false;
  clock_.advance(std::chrono::seconds(120));
  Drain();
  EXPECT_EQ(Lists(), 2);
  EXPECT_TRUE(notifier_->unread());
  notifier_->stop();
  foreground_ = true;
  clock_.advance(std::chrono::seconds(120));
  Drain();
  EXPECT_EQ(Lists(), 2);
}

TEST_F(UnreadNotifierTest, ClearDuringACheckChangesNothingAfterwards) {
  const std::int64_t id = desk_->addTicket(kToken, "t", 1000);
  desk_->supportReply(id, "answer", 1500);
  desk_->fault("/api/v1/user/ticket/fetch", FakeSupport::Fault::hold);
  Started<void> check(notifier_->check());
  ASSERT_TRUE(panel_->waitFor([&] { return panel_->heldCount() == 1; }));
  notifier_->clear();
  EXPECT_FALSE(notifier_->unread());
  panel_->release();
  ASSERT_TRUE(check.finish());
  EXPECT_FALSE(notifier_->unread());
  Drain();
  EXPECT_EQ(lastSeen_->clears, 1);
  // A mark after the clear recomputes with no newest ticket.
  RunTask(notifier_->markSeen(10));
  EXPECT_FALSE(notifier_->unread());
}

TEST_F(UnreadNotifierTest, TheStoredTimeOnThePreferences) {
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/shared_preferences.json";
  prefs::Preferences preferences(prefs::Preferences::Options{
      .path = [path]() -> QCoro::Task<std::string> {
        std::string p = path;
        co_return p;
      },
      .clock = &clock_,
      .log = [](const std::string&) {}});
  PrefsSupportLastSeenStore store(&preferences);
  EXPECT_EQ(RunTask(store.read()), 0);
  RunTask(preferences.saveStringByKey(prefs::keys::supportLastSeen, "abc"));
  EXPECT_EQ(RunTask(store.read()), 0);
  RunTask(store.write(1700000123));
  EXPECT_EQ(RunTask(preferences.getStringByKey(prefs::keys::supportLastSeen)), "1700000123");
  EXPECT_EQ(RunTask(store.read()), 1700000123);
  RunTask(store.clear());
  EXPECT_EQ(RunTask(store.read()), 0);

  PrefsSupportCacheStore cache(&preferences);
  EXPECT_FALSE(RunTask(cache.read()).has_value());
  RunTask(cache.write("{\"id\":1}"));
  EXPECT_EQ(RunTask(cache.read()), "{\"id\":1}");
  RunTask(cache.clear());
  EXPECT_FALSE(RunTask(cache.read()).has_value());
}

class SupportPickingTest : public ::testing::Test {
 protected:
  void SetUp() override { setSupportTempBase(base_.path().toStdString()); }
  void TearDown() override { setSupportTempBase(""); }
  QTemporaryDir base_;
  zup::testing::FakeClock clock_;
};

TEST_F(SupportPickingTest, ClipboardImageIsSavedPrivately) {
  EXPECT_FALSE(readClipboardImage([] { return std::optional<QByteArray>(); }, &clock_).has_value());
  EXPECT_FALSE(readClipboardImage([] { return std::optional<QByteArray>(QByteArray()); }, &clock_).has_value());
  std::optional<PickedFile> file = readClipboardImage([] { return std::optional<QByteArray>(QByteArray("\x89PNG....", 8)); }, &clock_);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->name, "paste-" + std::to_string(clock_.now().millisecondsSinceEpoch()) + ".png");
  EXPECT_EQ(file->path, base_.path().toStdString() + "/support/paste/" + file->name);
  EXPECT_EQ(file->size, 8);
  EXPECT_EQ(QFileInfo(QString::fromStdString(file->path)).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
  EXPECT_EQ(QFile::permissions(base_.path() + "/support") & (QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup), 0);
}

TEST_F(SupportPickingTest, ALinkedOrForeignFolderIsRefused) {
  QTemporaryDir elsewhere;
  ASSERT_TRUE(QFile::link(elsewhere.path(), base_.path() + "/support"));
  EXPECT_THROW(supportFolder({"paste"}), SupportStateError);
  EXPECT_FALSE(readClipboardImage([] { return std::optional<QByteArray>(QByteArray("png", 3)); }, &clock_).has_value());
  EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
  ASSERT_TRUE(QFile::remove(base_.path() + "/support"));
  EXPECT_THROW(supportFolder({".."}), SupportStateError);
  EXPECT_THROW(supportFolder({"a/b"}), SupportStateError);
  EXPECT_EQ(supportFolder({"12"}), base_.path().toStdString() + "/support/12");
}

TEST_F(SupportPickingTest, SourcesAndPickedFiles) {
  EXPECT_EQ(RunTask(showSupportAttachSheet()), SupportPickSource::file);
  EXPECT_TRUE(RunTask(ensureCameraPermission()));
  for (SupportPickSource s : {SupportPickSource::gallery, SupportPickSource::camera, SupportPickSource::record}) {
    EXPECT_THROW(RunTask(pickSupportAttachments(s, {})), SupportStateError);
  }
  const std::string file = base_.path().toStdString() + "/notes.txt";
  std::ofstream(file) << "hello";
  const std::string dir = base_.path().toStdString() + "/folder";
  QDir().mkpath(QString::fromStdString(dir));
  auto dialog = [&]() -> QCoro::Task<std::vector<std::string>> {
    std::vector<std::string> chosen{dir, file, "/does/not/exist"};
    co_return chosen;
  };
  auto picked = RunTask(pickSupportAttachments(SupportPickSource::file, dialog));
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].name, "notes.txt");
  EXPECT_EQ(picked[0].size, 5);
  auto cancelled = [&]() -> QCoro::Task<std::vector<std::string>> { co_return std::vector<std::string>{}; };
  EXPECT_TRUE(RunTask(pickSupportAttachments(SupportPickSource::file, cancelled)).empty());
  PendingAttachmentPtr draft = toPending(picked[0], &clock_);
  EXPECT_EQ(draft->mimeType, "text/plain");
  EXPECT_EQ(draft->id.rfind("att-" + std::to_string(clock_.now().microsecondsSinceEpoch()) + "-", 0), 0u);
  EXPECT_EQ(draft->progress, 0.0);
  EXPECT_FALSE(draft->uploadedId.has_value());
}

}  // namespace
}  // namespace zup::pannel::support
