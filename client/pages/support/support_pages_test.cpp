/*
 * Checks the timeline and draft models by the signals they send to views, and the text helpers by
 * tables of inputs and results. The timeline tests edit one chat state, apply it to the model and
 * compare row keys, newest first, or count inserted, removed and changed rows. A model tester runs
 * beside each model and aborts the run when its signals and rows disagree. Times of messages and
 * tickets are in seconds.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemModelTester>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>

#include "client/pages/support/support_chat_model.h"
#include "client/pages/support/support_draft_model.h"
#include "client/pages/support/support_timeline_model.h"
#include "client/pages/support/support_view_texts.h"
#include "client/testing/fake_clock.h"

namespace zup::supportpages {
namespace {

namespace sp = pannel::support;

sp::SupportMessage Msg(std::int64_t id, std::int64_t at, std::string text = "hi", bool me = false) {
  sp::SupportMessage m;
  m.id = id;
  m.createdAt = at;
  m.message = std::move(text);
  m.isMe = me;
  return m;
}

// In these tests status 1 closes the ticket, which puts a divider timed by updatedAt after its
// last message; status 0 adds none.
sp::TicketPtr Ticket(std::int64_t id, std::vector<sp::SupportMessage> messages, int status = 0, std::int64_t updatedAt = 0) {
  auto t = std::make_shared<sp::SupportTicket>();
  t->id = id;
  t->status = status;
  t->updatedAt = updatedAt;
  t->messages = std::move(messages);
  return t;
}

sp::PendingMessagePtr Pending(std::string localId, std::int64_t at, sp::PendingState state = sp::PendingState::sending) {
  auto p = std::make_shared<sp::PendingMessage>();
  p->localId = std::move(localId);
  p->createdAt = at;
  p->text = "out";
  p->state = state;
  return p;
}

std::vector<QString> Keys(const SupportTimelineModel& m) {
  std::vector<QString> out;
  for (int i = 0; i < m.rowCount(); ++i) out.push_back(m.keyAt(i));
  return out;
}

// Records what a model told its views.
struct Changes {
  // The spies count from construction on, so an instance is made after the setup and just before
  // the change under test.
  explicit Changes(QAbstractItemModel* m)
      : inserted(m, &QAbstractItemModel::rowsInserted),
        removed(m, &QAbstractItemModel::rowsRemoved),
        changed(m, &QAbstractItemModel::dataChanged),
        reset(m, &QAbstractItemModel::modelReset),
        moved(m, &QAbstractItemModel::layoutChanged) {}
  // Rows inserted in all, over every signal.
  int insertedRows() const {
    // The arguments are parent, first and last row, with last included: 0 to 1 is two rows.
    int n = 0;
    for (const auto& args : inserted) n += args.at(2).toInt() - args.at(1).toInt() + 1;
    return n;
  }
  int removedRows() const {
    int n = 0;
    for (const auto& args : removed) n += args.at(2).toInt() - args.at(1).toInt() + 1;
    return n;
  }
  QSignalSpy inserted, removed, changed, reset, moved;
};

class Timeline : public ::testing::Test {
 protected:
  void Apply() { model.update(state); }
  // The model keeps a pointer to the clock and the tester one to the model, so this order of
  // members matters: each is destroyed before what it points to.
  testing::FakeClock clock;
  SupportTimelineModel model{&clock};
  QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
  sp::SupportChatState state;
};

TEST_F(Timeline, ReversedWithStableKeys) {
  state.ticketsAsc = {Ticket(1, {Msg(10, 1000), Msg(11, 1200), Msg(12, 1501)}, 1, 1600), Ticket(2, {Msg(20, 1700)})};
  state.pending = {Pending("a", 1750)};
  Apply();
  // The gap of 200 seconds from message 10 to 11 brings no label, while 301 seconds from 11 to 12
  // does. Message 20 opens a new ticket and gets a label though only 199 seconds have passed. The
  // pending entry follows it by 50 seconds and gets none.
  const std::vector<QString> want = {"p-a", "m-20", "l-m-20", "e-m-12", "m-12", "l-m-12", "m-11", "m-10", "l-m-10"};
  EXPECT_EQ(Keys(model), want);
  EXPECT_EQ(model.index(0).data(SupportTimelineModel::KindRole).toString(), "pending");
  EXPECT_EQ(model.index(3).data(SupportTimelineModel::KindRole).toString(), "ended");
  EXPECT_EQ(model.index(8).data(SupportTimelineModel::KindRole).toString(), "label");
}

TEST_F(Timeline, UpdatesAreInsertsRemovalsAndChangesNeverResets) {
  std::vector<sp::SupportMessage> messages;
  for (int i = 0; i < 10000; ++i) messages.push_back(Msg(100 + i, 1000 + i * 10, "m" + std::to_string(i)));
  state.ticketsAsc = {Ticket(1, messages)};
  Apply();
  // The messages lie 10 seconds apart, so 10000 of them share the single label over the first one.
  // Labels depend on the gap to the previous entry, not on the total time covered.
  ASSERT_EQ(model.rowCount(), 10001);

  struct Step {
    const char* what;
    std::function<void()> change;
    int inserted, removed, changed;
    QString newest;  // the key of row 0 afterwards
  };
  auto progress = std::make_shared<sp::PendingAttachment>();
  // The steps build on one another. The three numbers are rows inserted, rows removed and
  // dataChanged signals. The first step inserts two rows because the queued message comes 99010
  // seconds after the last one and brings its own label.
  std::vector<Step> steps = {
      {"a queued message", [&] { state.pending = {Pending("x", 200000)}; }, 2, 0, 0, "p-x"},
      {"an upload's progress tick (fresh lists, same records)",
       [&] {
         progress->progress = 0.5;
         state.pending = {state.pending[0]};
         // Draft progress has no place in the timeline, and the pending list is a new vector
         // holding the same record, so no row may change.
         state.draftAttachments = {progress};
       },
       0, 0, 0, "p-x"},
      {"the queued message fails", [&] { state.pending[0]->state = sp::PendingState::failed; }, 0, 0, 1, "p-x"},
      {"delivered: the pending row goes, the message comes",
       [&] {
         // The label is keyed by the entry below it, so it is replaced along with the message:
         // l-p-x and p-x go, l-m-20000 and m-20000 come.
         messages.push_back(Msg(20000, 200000, "out", true));
         state.ticketsAsc = {Ticket(1, messages)};
         state.pending.clear();
       },
       2, 2, 0, "m-20000"},
      {"support answers", [&] {
         // Only 100 seconds after the previous message, so the answer comes without a label.
         messages.push_back(Msg(20001, 200100));
         state.ticketsAsc = {Ticket(1, messages)};
       }, 1, 0, 0, "m-20001"},
      {"history loads: spinner on top", [&] { state.loadingHistory = true; }, 1, 0, 0, "m-20001"},
      {"an older ticket arrives above, the spinner goes",
       [&] {
         // Four rows come in: the label, messages 1 and 2, and the divider of the closed ticket.
         // The label over message 100 keeps its key and stays; the one removal is the spinner.
         state.loadingHistory = false;
         state.ticketsAsc = {Ticket(0, {Msg(1, 10), Msg(2, 20)}, 1, 30), Ticket(1, messages)};
       },
       4, 1, 0, "m-20001"},
  };
  for (const Step& s : steps) {
    // Fresh spies for each step keep the counts of earlier steps out.
    Changes c(&model);
    s.change();
    Apply();
    EXPECT_EQ(c.insertedRows(), s.inserted) << s.what;
    EXPECT_EQ(c.removedRows(), s.removed) << s.what;
    EXPECT_EQ(c.changed.count(), s.changed) << s.what;
    EXPECT_EQ(c.reset.count(), 0) << s.what;
    EXPECT_EQ(c.moved.count(), 0) << s.what;
    EXPECT_EQ(model.keyAt(0), s.newest) << s.what;
  }
  // The first ticket's label is at its message, not at the row count.
  EXPECT_EQ(model.keyAt(model.rowCount() - 1), "l-m-1");
}

TEST_F(Timeline, AttachmentStateIsKeptById) {
  sp::SupportMessage m = Msg(10, 1000);
  sp::SupportAttachment a;
  a.id = 7;
  a.mediaType = "image";
  a.originalName = "shot.png";
  a.width = 1000;
  a.height = 500;
  m.attachments = {a};
  state.ticketsAsc = {Ticket(1, {m})};
  Apply();
  SupportAttachmentState* s = model.attachmentState(7);
  s->setImage("/tmp/x.png");
  // Rows arrive around it: the same state object, unchanged.
  state.ticketsAsc = {Ticket(0, {Msg(1, 10)}, 1, 20), Ticket(1, {m, Msg(11, 5000)})};
  Apply();
  EXPECT_EQ(model.attachmentState(7), s);
  EXPECT_EQ(s->imagePath(), "/tmp/x.png");
  // Row 2 is message 10: message 11 comes 4000 seconds later and so puts itself and its own label
  // in front.
  const QVariantList list = model.index(2).data(SupportTimelineModel::AttachmentsRole).toList();
  ASSERT_EQ(list.size(), 1);
  const QVariantMap f = list[0].toMap();
  EXPECT_EQ(f["thumbWidth"].toInt(), 240);
  EXPECT_EQ(f["thumbHeight"].toInt(), 120);
  ASSERT_NE(model.findAttachment(7), nullptr);
  EXPECT_EQ(model.findAttachment(7)->originalName, "shot.png");
}

TEST_F(Timeline, SystemMessagesShowNoAttachmentsAndNewestKeySkipsLabels) {
  sp::SupportMessage system = Msg(10, 1000, "closed by staff");
  system.isSystem = true;
  system.attachments = {sp::SupportAttachment{}};
  state.ticketsAsc = {Ticket(1, {system}, 1, 1100)};
  Apply();
  // Row 0 is the closed ticket's divider, so the system message is row 1.
  EXPECT_TRUE(model.index(1).data(SupportTimelineModel::AttachmentsRole).toList().isEmpty());
  EXPECT_EQ(newestKey(state), "m-10");
  // The key is worked out from the state alone, so the model needs no update before the next
  // check.
  state.pending = {Pending("q", 2000)};
  EXPECT_EQ(newestKey(state), "p-q");
  EXPECT_EQ(newestKey(sp::SupportChatState{}), "");
}

TEST(Drafts, ProgressChangesOneRowAndRemovalRemovesIt) {
  SupportDraftModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  auto a = std::make_shared<sp::PendingAttachment>();
  a->id = "a";
  a->name = "archive.tar.gz";
  auto b = std::make_shared<sp::PendingAttachment>();
  b->id = "b";
  b->name = "noext";
  model.update({a, b});
  EXPECT_EQ(model.index(0).data(SupportDraftModel::ExtensionRole).toString(), "GZ");
  EXPECT_EQ(model.index(1).data(SupportDraftModel::ExtensionRole).toString(), "");
  EXPECT_EQ(model.index(0).data(SupportDraftModel::StateRole).toString(), "uploading");
  Changes c(&model);
  // The record is changed in place and the same pointers are passed again, so only the stamp can
  // reveal the change.
  b->progress = 0.25;
  model.update({a, b});
  EXPECT_EQ(c.changed.count(), 1);
  EXPECT_EQ(c.changed.at(0).at(0).toModelIndex().row(), 1);
  b->uploadedId = 9;
  model.update({a, b});
  EXPECT_EQ(model.index(1).data(SupportDraftModel::StateRole).toString(), "uploaded");
  // Removing the first draft must not touch the second, which moves up to row 0 under its old key.
  model.update({b});
  EXPECT_EQ(c.removedRows(), 1);
  EXPECT_EQ(c.insertedRows(), 0);
  EXPECT_EQ(c.reset.count(), 0);
}

TEST(SupportTexts, TimeLabels) {
  const QDateTime now(QDate(2026, 12, 17), QTime(15, 4));
  struct Case {
    QDateTime time;
    QString locale;
    QString want;
  };
  // The label grows with distance from now: time alone on the same day, month and day within the
  // same year, and the year as well beyond that. The third case has today's day and month but last
  // year's date, so comparing day and month alone would fail it.
  const Case cases[] = {
      {QDateTime(QDate(2026, 12, 17), QTime(9, 5)), "en", "09:05"},
      {QDateTime(QDate(2026, 3, 2), QTime(23, 59)), "en", "03-02 23:59"},
      {QDateTime(QDate(2025, 12, 17), QTime(0, 0)), "en", "2025-12-17 00:00"},
      {QDateTime(QDate(2026, 3, 2), QTime(7, 0)), "ja", "03-02 07:00"},
      {QDateTime(QDate(2026, 3, 2), QTime(7, 0)), "", "03-02 07:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatSupportTime(c.time, now, c.locale), c.want) << c.time.toString().toStdString();
}

TEST(SupportTexts, ThumbnailsNamesAndExtensions) {
  struct Size {
    std::optional<std::int64_t> w, h;
    QSize want;
  };
  // A missing, zero or negative side gives the 200 by 200 square. Otherwise the longer side
  // becomes 240 and the ratio is kept, also for small pictures: 100 by 50 grows to 240 by 120.
  const Size sizes[] = {{std::nullopt, 50, {200, 200}}, {0, 50, {200, 200}},     {1000, 500, {240, 120}},
                        {100, 50, {240, 120}},          {500, 1000, {120, 240}}, {-1, -1, {200, 200}}};
  for (const Size& s : sizes) EXPECT_EQ(thumbnailSize(s.w, s.h), s.want) << s.w.value_or(-99) << "x" << s.h.value_or(-99);

  // 28 characters is the longest name left whole. At 29 the first 14 and last 13 stay around the
  // ellipsis, 28 in all, so the letters o and p drop out here.
  const QString n28 = QString(28, QLatin1Char('a'));
  EXPECT_EQ(ellipsizeMiddle(n28), n28);
  const QString n29 = QStringLiteral("abcdefghijklmnopqrstuvwxyz123");
  EXPECT_EQ(ellipsizeMiddle(n29), QStringLiteral("abcdefghijklmn") + QChar(0x2026) + QStringLiteral("qrstuvwxyz123"));
  // Counted in user-perceived characters: a family emoji is one.
  const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  // Each family is 8 UTF-16 units, so 28 of them hold 224 units and still count as 28 characters.
  // Cutting by units would split an emoji.
  QString emojis;
  for (int i = 0; i < 28; ++i) emojis += family;
  EXPECT_EQ(ellipsizeMiddle(emojis), emojis);
  const QString cut = ellipsizeMiddle(emojis + family);
  EXPECT_TRUE(cut.startsWith(family.repeated(14) + QChar(0x2026))) << cut.toStdString();
  // 14 families in front and 13 behind, plus one unit for the ellipsis: 27 times 8 plus 1 is 217.
  EXPECT_EQ(cut.size(), family.size() * 27 + 1);

  const std::pair<QString, QString> ext[] = {{"archive.tar.gz", "GZ"}, {"noext", ""}, {"dot.", ""}, {"a.Pdf", "PDF"}};
  for (const auto& [name, want] : ext) EXPECT_EQ(draftExtension(name), want) << name.toStdString();
}

TEST(SupportTexts, DroppedFiles) {
  QTemporaryDir dir;
  // A folder name with a backslash: the file keeps its own name.
  const QString folder = dir.path() + QStringLiteral("/my\\folder");
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString file = folder + QStringLiteral("/report.txt");
  // The temporary stream closes at the end of the statement, so the five bytes are on disk before
  // the size is read.
  std::ofstream(file.toStdString()) << "12345";
  const QString other = dir.path() + QStringLiteral("/b.log");
  std::ofstream(other.toStdString()) << "1";
  const QList<QUrl> urls = {QUrl::fromLocalFile(folder), QUrl(), QUrl::fromLocalFile(file),
                            QUrl::fromLocalFile(dir.path() + "/vanished"), QUrl("https://example.com/x.png"),
                            QUrl::fromLocalFile(other)};
  const std::vector<sp::PickedFile> files = droppedFiles(urls);
  // The folder, the invalid address, the vanished file and the web address are passed over; the
  // two regular files keep their dropped order.
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(files[0].name, "report.txt");
  EXPECT_EQ(files[0].path, file.toStdString());
  EXPECT_EQ(files[0].size, 5);
  EXPECT_EQ(files[1].name, "b.log");
  EXPECT_TRUE(droppedFiles({QUrl::fromLocalFile(folder)}).empty());
}

}  // namespace
}  // namespace zup::supportpages
