// The Qt Quick Test runner of the support chat's screens over the real chat and unread
// notifiers: the fake panel's support desk (HTTPS under a CA made for this run) with its
// attachment store on a second origin, preferences in a temporary folder, a fake clock and
// a fake clipboard; `bench` signs in and out, posts as support, adds attachments, makes
// local files and reads what the panel and the store received.
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QInputMethodEvent>
#include <QJsonDocument>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>
#include <nlohmann/json.hpp>

#include "client/common/detached.h"
#include "client/pages/account/share_sheet.h"
#include "client/pages/support/support_page_env.h"
#include "client/pannel/support/upload_put.h"
#include "client/pannel/account/fake_panel_stack.h"
#include "client/pannel/support/attachment_service.h"
#include "client/pannel/support/chat_notifier.h"
#include "client/pannel/support/support_picking.h"
#include "client/pannel/support/support_stores.h"
#include "client/pannel/support/ticket_service.h"
#include "client/pannel/support/unread_notifier.h"
#include "client/qml/testing/screens.h"
#include "client/state/global_state.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_panel.h"
#include "client/testing/fake_panel_support.h"
#include "client/testing/run_task.h"
#include "client/theme/theme.h"
#include "client/widgets/display/image_cache.h"

// Runs the QML tests against support pages wired to servers inside this process. Setup builds the
// servers, services, notifiers and image store once, lends Bench pointers to them, and publishes
// them through the page environment, which a page model reads while it is constructed. Scripts act
// through `bench`: it changes the desk, the token, the login flag or the clock, and the pages
// react through their usual signals and requests. The notifiers, the image store and the pages
// share Bench's one fake clock. The dlclose defined here reports success and unloads nothing, so a
// library closed through it stays mapped.
extern "C" int dlclose(void*) { return 0; }

namespace zup::supportpages::quicktest {

namespace sp = pannel::support;
using Jo = nlohmann::ordered_json;

// Stands in for the platform's share sheet: a shared file's path is appended to `shared` and a
// shared text is dropped, so no system dialog opens during a run.
class RecordingShare : public accountpages::ShareSheet {
 public:
  void shareText(const std::string&, const std::string&) override {}
  void shareFile(const std::string& path, const std::string&) override { shared.push_back(path); }
  std::vector<std::string> shared;
};

// Encodes a real picture of one flat colour, so whoever decodes the bytes finds exactly the width
// and height asked for.
QByteArray Png(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(QColor(80, 120, 200));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// The object the scripts call as `bench`. Its raw pointers stay null until
// Setup::applicationAvailable has filled them, so nothing here may be called earlier. It owns the
// store, the desk, the clock and the temporary files; the panel, notifiers and image cache belong
// to Setup.
class Bench : public QObject {
  Q_OBJECT

 public:
  // One token ties the run together: the account, its tickets and the owner of stored attachments
  // are all registered under it.
  static constexpr const char* kToken = "tok-chat";

  Q_INVOKABLE void signIn() {
    // The account and the token must exist before the login flag turns, because the page model
    // opens the chat as soon as it hears of the login, and that asks for the token.
    panel->addAccount(kToken, "chat@example.com");
    token = kToken;
    login.set(true);
  }
  // Also empties the desk, so every test starts without a conversation.
  Q_INVOKABLE void signOut() {
    // The login goes first, so a page hears of the sign-out and pauses the chat before the token,
    // the notifiers' state and the desk's tickets are taken away.
    login.set(false);
    token.reset();
    chat->reset();
    unread->clear();
    panel->release();
    desk->book().tickets.clear();
    desk->book().faults.clear();
    clipboardImage = false;
  }
  // The panel's clock (seconds).
  Q_INVOKABLE qint64 now() const { return desk->book().now; }
  Q_INVOKABLE int addTicket(const QString& subject, qint64 at, int status) {
    return static_cast<int>(desk->addTicket(kToken, subject.toStdString(), at, status));
  }
  Q_INVOKABLE void userMessage(int ticket, const QString& text, qint64 at) { desk->userMessage(ticket, text.toStdString(), at); }
  Q_INVOKABLE void supportReply(int ticket, const QString& text, qint64 at) {
    desk->supportReply(ticket, text.toStdString(), at);
  }
  Q_INVOKABLE void closeTicket(int ticket, qint64 at) {
    // An unknown ticket id is ignored. Moving updatedAt along with the status dates the change at
    // the given time.
    if (auto* t = desk->ticket(ticket)) {
      t->status = 1;
      t->updatedAt = at;
    }
  }
  // A support message on the ticket with one stored attachment; its id. Images are PNGs of
  // the size (width and height reported when `reportSize`); other files `size` bytes.
  Q_INVOKABLE int supportAttachment(int ticket, qint64 at, const QString& mediaType, const QString& name, int width,
                                    int height, bool reportSize, int size) {
    // The slot is written straight into the desk's book as completed and uploaded, so no upload
    // request is made and the counts that tests read stay untouched.
    testing::FakeSupport::Slot slot;
    slot.id = ++desk->book().nextAttachment;
    slot.owner = kToken;
    slot.name = name.toStdString();
    slot.completed = true;
    slot.uploaded = true;
    // Any media type other than "image" or "video" is served as a PDF.
    slot.mimeType = mediaType == "image" ? "image/png" : mediaType == "video" ? "video/mp4" : "application/pdf";
    slot.bytes = mediaType == "image" ? Png(width, height).toStdString() : std::string(static_cast<std::size_t>(size), 'x');
    // The size comes from the bytes really stored. For an image the `size` argument therefore has
    // no effect; for a PDF of size 2048 the body is 2048 times 'x' and file_size says 2048.
    slot.size = static_cast<std::int64_t>(slot.bytes.size());
    desk->book().uploads[slot.id] = slot;
    // With `reportSize` false the width and height are sent as null while the stored picture keeps
    // its real size, which lets a test show an image whose dimensions the page isn't told.
    Jo a = {{"id", slot.id},          {"media_type", mediaType.toStdString()}, {"original_name", slot.name},
            {"mime_type", slot.mimeType}, {"file_size", slot.size},
            {"width", reportSize ? Jo(width) : Jo(nullptr)}, {"height", reportSize ? Jo(height) : Jo(nullptr)},
            {"duration", nullptr}};
    // The slot is already stored by now, so an unknown ticket yields 0 and leaves an attachment
    // that no message refers to.
    auto* t = desk->ticket(ticket);
    if (t == nullptr) return 0;
    Jo m = Jo::object();
    m["id"] = ++desk->book().nextMessage;
    m["ticket_id"] = t->id;
    m["is_me"] = false;
    m["is_system"] = false;
    m["message"] = "";
    m["attachments"] = Jo::array({a});
    m["created_at"] = at;
    t->messages.push_back(std::move(m));
    // The ticket's summary fields change together with its message list, so the ticket agrees with
    // its newest message: it came from support, at `at`.
    t->lastMessageAt = at;
    t->lastReplyIsMe = false;
    t->updatedAt = at;
    return static_cast<int>(slot.id);
  }
  // The next answer of the path fails with the status and the panel's message.
  Q_INVOKABLE void refuseNext(const QString& method, const QString& path, int status, const QString& message) {
    panel->script(method.toStdString(), path.toStdString(),
                  testing::PanelAnswer::json(status, Jo{{"message", message.toStdString()}}.dump()));
  }
  // Lets the poll timer fire.
  Q_INVOKABLE void advance(int ms) { clock.advance(std::chrono::milliseconds(ms)); }
  // A script can't await a task, so the check runs detached and the test has to wait for
  // unreadFlag() to change.
  Q_INVOKABLE void checkUnread() { common::runDetached(unread->check(), "bench unread"); }
  Q_INVOKABLE bool chatActive() const { return chat->active(); }
  Q_INVOKABLE bool hasPollTimer() const { return chat->hasPollTimer(); }
  Q_INVOKABLE int count(const QString& path) const { return panel->countTo(path.toStdString()); }
  Q_INVOKABLE int storeCount(const QString& prefix) const {
    int n = 0;
    // rfind with position 0 tests for a prefix: "/files/7" counts for "/files", "/old/files"
    // doesn't.
    for (const auto& r : store->requests()) n += r.path.rfind(prefix.toStdString(), 0) == 0 ? 1 : 0;
    return n;
  }
  Q_INVOKABLE QVariant lastBody(const QString& path) const {
    auto all = panel->requestsTo(path.toStdString());
    // An invalid variant means that nothing was sent to the path yet; otherwise the latest
    // request's body is parsed.
    if (all.empty()) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(all.back().body)).toVariant();
  }
  Q_INVOKABLE QString writeFile(const QString& name, qint64 size) {
    const QString path = files.filePath(name);
    // The name may hold subfolders, as in "a/b.pdf"; opening the file would fail if they weren't
    // made first.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // A name ending in ".png" gets a real 64 by 48 picture and `size` is ignored. Other files are
    // only stretched to `size`, so a file beyond an upload limit costs no large buffer.
    if (name.endsWith(".png")) {
      f.write(Png(64, 48));
    } else {
      f.resize(size);
    }
    f.close();
    return path;
  }
  Q_INVOKABLE QString makeDir(const QString& name) {
    const QString path = files.filePath(name);
    QDir().mkpath(path);
    return path;
  }
  Q_INVOKABLE QUrl fileUrl(const QString& path) const { return QUrl::fromLocalFile(path); }
  Q_INVOKABLE void setClipboardImage(bool on) { clipboardImage = on; }
  Q_INVOKABLE int clipboardReads() const { return clipboardCalls; }
  Q_INVOKABLE int imageDownloads() const { return images->downloadCount(); }
  Q_INVOKABLE QStringList opened() const { return openedFiles; }
  Q_INVOKABLE int runningUploads() const { return pannel::support::runningUploads(); }
  Q_INVOKABLE int drafts() const { return static_cast<int>(chat->state().draftAttachments.size()); }
  Q_INVOKABLE int pendingCount() const { return static_cast<int>(chat->state().pending.size()); }
  Q_INVOKABLE bool unreadFlag() const { return unread->unread(); }
  Q_INVOKABLE void expireAccess() { desk->expireAccessUrls(); }
  Q_INVOKABLE void holdNext(const QString& path) { desk->fault(path.toStdString(), testing::FakeSupport::Fault::hold); }
  // The next answer of the path never comes: the connection is cut (a network failure).
  Q_INVOKABLE void dropNext(const QString& path) { desk->fault(path.toStdString(), testing::FakeSupport::Fault::drop); }
  // What an input method sends to the focused input: the composition shown so far (an empty
  // one ends it) and the text it commits.
  Q_INVOKABLE void compose(QObject* input, const QString& preedit, const QString& commit) {
    // To type "é" through a composition, a test sends preedit "´" with no commit, then an empty
    // preedit with commit "é". sendEvent delivers before it returns, so the event can live on the
    // stack.
    QInputMethodEvent event(preedit, {});
    if (!commit.isEmpty()) event.setCommitString(commit);
    QCoreApplication::sendEvent(input, &event);
  }
  Q_INVOKABLE void release() { panel->release(); }

  testing::FakeClock clock;
  testing::FakePanel* panel = nullptr;
  // The desk is built on the store, so the store is declared first and destroyed after it.
  std::unique_ptr<testing::FakePanel> store;
  std::unique_ptr<testing::FakeSupport> desk;
  state::LoginState login;
  std::optional<std::string> token;
  sp::SupportChatNotifier* chat = nullptr;
  sp::SupportUnreadNotifier* unread = nullptr;
  display::ImageCacheStore* images = nullptr;
  QTemporaryDir files;
  bool clipboardImage = false;
  // signOut() leaves this count and openedFiles alone. They run on across tests, so a test should
  // compare with the value it read at its start.
  int clipboardCalls = 0;
  QStringList openedFiles;
};

// Qt Quick Test finds these slots by name, so renaming one silently disables it.
// applicationAvailable runs once; qmlEngineAvailable runs for each QML test file with a new
// engine, while the bench and its servers stay the same.
class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() {
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded; later
    // calls have no effect.
    QQuickStyle::setStyle(QStringLiteral("Material"));
    theme::installFontSubstitutions();
    sp::setSupportTempBase(dir_.filePath("support-base").toStdString());
    stack_.start(dir_, {.clock = &bench_.clock,
                        .controller = {},
                        .requestTimeout = std::chrono::hours(100),
                        .routes = [this](testing::FakePanel& panel) {
                          // The store uses the stack's own CA, so the trust set up for the panel
                          // covers this second origin too. It must exist before the desk, which
                          // takes it by reference.
                          bench_.store = std::make_unique<testing::FakePanel>(stack_.ca);
                          bench_.store->listen();
                          bench_.desk = std::make_unique<testing::FakeSupport>(panel, *bench_.store);
                        }});
    bench_.panel = stack_.panel.get();
    auto ua = [] { return std::string("Zup/v1.0.0+7 Platform/linux"); };
    tickets_ = std::make_shared<sp::TicketService>(pannel::HttpService(stack_.context), ua, &stack_.handler);
    attachments_ = std::make_shared<sp::TicketAttachmentService>(sp::AttachmentServiceOptions{
        pannel::HttpService(stack_.context), ua, &stack_.handler, &*stack_.overrides, &bench_.clock});
    sp::SupportToken token = [this]() -> QCoro::Task<std::optional<std::string>> {
      // The token is read at each call, so signIn() and signOut() take effect on the next request
      // without rebuilding the services.
      std::optional<std::string> copy = bench_.token;
      co_return copy;
    };
    auto foreground = []() -> QCoro::Task<bool> { co_return true; };
    unread_ = std::make_unique<sp::SupportUnreadNotifier>(sp::UnreadNotifierOptions{
        tickets_, token, foreground, std::make_shared<sp::PrefsSupportLastSeenStore>(stack_.preferences.get()), &bench_.clock});
    sp::ChatNotifierOptions o;
    o.tickets = tickets_;
    o.attachments = attachments_;
    o.token = token;
    o.foreground = foreground;
    o.cache = std::make_shared<sp::PrefsSupportCacheStore>(stack_.preferences.get());
    sp::SupportUnreadNotifier* u = unread_.get();
    // The chat reports what the user has seen to the unread notifier, which is why that one is
    // built first. The plain pointer holds as long as chat_ is destroyed before unread_.
    o.onSeen = [u](std::int64_t at) { common::runDetached(u->markSeen(at), "seen"); };
    o.clock = &bench_.clock;
    chat_ = std::make_unique<sp::SupportChatNotifier>(std::move(o));
    images_ = std::make_unique<display::ImageCacheStore>(display::ImageCacheStore::Options{
        .directory = dir_.filePath("images"), .overrides = &*stack_.overrides, .clock = &bench_.clock,
        .timeout = std::chrono::hours(100)});
    bench_.chat = chat_.get();
    bench_.unread = unread_.get();
    bench_.images = images_.get();

    // This must be filled before the first page model is made, since the model connects to the
    // chat and the login state in its constructor.
    SupportPageEnvironment& env = supportPageEnvironment();
    env.chat = chat_.get();
    env.unread = unread_.get();
    env.attachments = attachments_;
    env.token = token;
    env.loginState = &bench_.login;
    env.overrides = &*stack_.overrides;
    env.clipboard = [this]() -> std::optional<QByteArray> {
      // Each read is counted, also one that finds no image, so a test can tell that the page
      // looked at the clipboard.
      ++bench_.clipboardCalls;
      if (!bench_.clipboardImage) return std::nullopt;
      return Png(32, 32);
    };
    env.opener = [this](const QUrl& url) {
      // Only the path is noted and success reported; no desktop program is started.
      bench_.openedFiles << url.toLocalFile();
      return true;
    };
    env.share = share_;
    env.images = images_.get();
    env.clock = &bench_.clock;
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("screens"), &screens_);
    engine->rootContext()->setContextProperty(QStringLiteral("bench"), &bench_);
  }
  // The environment is global and outlives Setup. Emptying it drops its shared services and its
  // pointers to notifiers that are destroyed with Setup.
  void cleanupTestCase() { supportPageEnvironment() = SupportPageEnvironment{}; }

 private:
  // The order of these members matters, as they are destroyed from the last to the first: the
  // image store, chat and unread notifiers go before the bench whose clock they use, then the
  // servers, then the folder holding their files.
  QTemporaryDir dir_;
  testing::FakePanelStack stack_;
  Bench bench_;
  std::shared_ptr<sp::TicketService> tickets_;
  std::shared_ptr<sp::TicketAttachmentService> attachments_;
  std::unique_ptr<sp::SupportUnreadNotifier> unread_;
  std::unique_ptr<sp::SupportChatNotifier> chat_;
  std::unique_ptr<display::ImageCacheStore> images_;
  std::shared_ptr<RecordingShare> share_ = std::make_shared<RecordingShare>();
  qmltesting::Screens screens_;
};

}  // namespace zup::supportpages::quicktest

QUICK_TEST_MAIN_WITH_SETUP(zup_support_quick, zup::supportpages::quicktest::Setup)

#include "support_quick_main.moc"
