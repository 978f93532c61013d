/*
 * Turns the chat notifier's state into what the support page shows, and the page's actions into
 * calls on the notifier. A state change passes through onState(), which updates the timeline,
 * drafts and newest key before it signals. Login and application state decide when the chat opens,
 * pauses or resumes. Attachments take their own path: the URL cache supplies an access URL, the
 * image store or the downloader fetches the bytes, and the outcome lands in the timeline's state
 * for that attachment. Long work runs detached and holds a copy of alive_, which it tests after
 * waiting because the page may be gone.
 */
#include "client/pages/support/support_chat_model.h"

#include <variant>

#include <QFileInfo>
#include <QGuiApplication>

#include "client/common/detached.h"
#include "client/l10n/l10n.h"
#include "client/pages/account/share_sheet.h"
#include "client/pages/support/support_view_texts.h"
#include "client/pannel/panel_errors.h"
#include "client/state/global_state.h"
#include "client/widgets/display/image_cache.h"

namespace zup::supportpages {

namespace sp = pannel::support;

namespace {

// Without a size the picture's body is capped at the attachments' own limit.
constexpr std::int64_t kUnknownImageCap = 50LL << 20;

QString text(const char* key) { return l10n::textOfKey(QString::fromLatin1(key)); }

// The arguments are taken by value because the coroutine's frame must own them across its waits. A
// missing token, a signed-out user and a missing service all end in the same SupportStateError,
// which reaches whoever awaits the URL.
QCoro::Task<std::string> fetchAccessUrl(sp::SupportToken token, std::shared_ptr<sp::TicketAttachmentService> service,
                                        std::int64_t id) {
  // Not a conditional expression around co_await: GCC 12 frees its temporary twice.
  std::optional<std::string> t;
  if (token) t = co_await token();
  if (!t || !service) throw sp::SupportStateError("Not logged in");
  co_return co_await service->accessUrl(*t, id);
}

}  // namespace

// The key is built from the id alone, so attachment 42 is "ticket-att-42" whichever access URL it
// was fetched with, and a picture already stored is found again without asking for a URL.
QString imageCacheKey(std::int64_t attachmentId) { return QStringLiteral("ticket-att-") + QString::number(attachmentId); }

// Walks the timeline from its end to the last sent or pending message, passing over other kinds of
// items. The prefixes keep server ids and local ids apart: message 12 gives "m-12", a pending one
// with local id "12" gives "p-12". Without either the key is empty.
QString newestKey(const sp::SupportChatState& state) {
  const std::vector<sp::TimelineItem> items = state.timeline();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (const auto* m = std::get_if<sp::MessageItem>(&*it)) return QStringLiteral("m-") + QString::number(m->message->id);
    if (const auto* p = std::get_if<sp::PendingItem>(&*it)) {
      return QStringLiteral("p-") + QString::fromStdString(p->pending->localId);
    }
  }
  return {};
}

SupportChatModel::SupportChatModel(QObject* parent)
    : QObject(parent),
      env_(supportPageEnvironment()),
      timeline_(std::make_unique<SupportTimelineModel>(env_.clock)),
      drafts_(std::make_unique<SupportDraftModel>()) {
  // The cache's loader captures copies of the token source and the service instead of the model,
  // so a URL request still under way doesn't depend on the model's lifetime.
  urls_ = std::make_unique<sp::SupportAccessUrlCache>(
      [token = env_.token, service = env_.attachments](std::int64_t id) { return fetchAccessUrl(token, service, id); },
      env_.clock);
  // Taken before the login signal is connected, because onLogin() compares with it to tell a fresh
  // sign-in from a repeated one.
  signedIn_ = signedIn();
  if (env_.chat != nullptr) {
    connect(env_.chat, &sp::SupportChatNotifier::stateChanged, this, &SupportChatModel::onState);
  }
  if (env_.loginState != nullptr) {
    connect(env_.loginState, &state::LoginState::loggedInChanged, this, &SupportChatModel::onLogin);
  }
  if (qGuiApp != nullptr) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &SupportChatModel::onApplication);
  }
  // The notifier may already hold a conversation, and it won't signal for that; this first call
  // fills the models from it.
  onState();
}

SupportChatModel::~SupportChatModel() {
  *alive_ = false;
  close();
}

// Without a notifier this refers to the model's own empty state, so callers can read it without a
// null check.
const sp::SupportChatState& SupportChatModel::state() const {
  return env_.chat != nullptr ? env_.chat->state() : empty_;
}

bool SupportChatModel::signedIn() const { return env_.loginState != nullptr && env_.loginState->loggedIn(); }

QString SupportChatModel::header() const {
  // Signed out, the page shows no status, even if the notifier still holds a conversation.
  if (!signedIn()) return QStringLiteral("none");
  switch (state().header()) {
    case sp::SupportHeaderStatus::none: return QStringLiteral("none");
    case sp::SupportHeaderStatus::ended: return QStringLiteral("ended");
    case sp::SupportHeaderStatus::waiting: return QStringLiteral("waiting");
    case sp::SupportHeaderStatus::replied: return QStringLiteral("replied");
  }
  return QStringLiteral("none");
}

bool SupportChatModel::canEnd() const {
  const sp::TicketPtr latest = state().latest();
  return signedIn() && latest != nullptr && latest->isOpen();
}

void SupportChatModel::onState() {
  const sp::SupportChatState& s = state();
  // The signal comes last: whatever the page reads in response already matches the new state.
  timeline_->update(s);
  drafts_->update(s.draftAttachments);
  newestKey_ = supportpages::newestKey(s);
  emit stateChanged();
}

void SupportChatModel::start() {
  if (env_.chat == nullptr) return;
  // The labels are set before the chat opens, and also when signed out, since a later sign-in
  // opens the chat through onLogin() without passing here.
  env_.chat->setSubjectLabels(
      {text("supportSubjectImage").toStdString(), text("supportSubjectVideo").toStdString(), text("supportSubjectFile").toStdString()});
  if (signedIn()) open();
}

void SupportChatModel::open() {
  if (env_.chat == nullptr) return;
  // Only the first call since the last sign-out signals the change, but each call asks the
  // notifier to open.
  if (!opened_) {
    opened_ = true;
    emit openedChanged();
  }
  common::runDetached(env_.chat->open(), "support chat open");
}

void SupportChatModel::pause() {
  if (env_.chat != nullptr) env_.chat->pause();
}

void SupportChatModel::close() {
  pause();
  if (urls_) urls_->clear();
}

void SupportChatModel::onLogin(bool loggedIn) {
  const bool was = signedIn_;
  signedIn_ = loggedIn;
  emit signedInChanged();
  emit stateChanged();
  // Only the step from signed out to signed in opens the chat; a repeated "logged in" just
  // signals. On sign-out opened_ is lowered, so returning to the foreground doesn't resume the
  // chat and the next sign-in announces the opening again.
  if (loggedIn && !was) {
    emit signedInNow();
    open();
  } else if (!loggedIn) {
    if (opened_) {
      opened_ = false;
      emit openedChanged();
    }
    pause();
  }
}

void SupportChatModel::onApplication(Qt::ApplicationState s) {
  if (s == Qt::ApplicationActive) {
    if (opened_ && env_.chat != nullptr) env_.chat->resume();
  } else if (s == Qt::ApplicationHidden || s == Qt::ApplicationSuspended) {
    // The inactive state is deliberately left out of both branches: a window that merely lost
    // focus keeps its chat running.
    pause();
  }
}

void SupportChatModel::loadOlder() {
  const sp::SupportChatState& s = state();
  // The page may call this repeatedly while scrolling; a request already running or an exhausted
  // history makes the call do nothing.
  if (env_.chat == nullptr || !s.hasMoreHistory || s.loadingHistory) return;
  common::runDetached(env_.chat->loadOlder(), "support history");
}

bool SupportChatModel::send(const QString& message) {
  if (env_.chat == nullptr) return false;
  // Blank text is refused only when no draft is attached: "  " alone returns false, "  " with a
  // picture is sent. True means the message was handed over, not that it arrived, and the text
  // goes out untrimmed.
  if (message.trimmed().isEmpty() && state().draftAttachments.empty()) return false;
  common::runDetached(env_.chat->send(message.toStdString()), "support send");
  return true;
}

QString SupportChatModel::addFiles(const std::vector<sp::PickedFile>& files) {
  if (env_.chat == nullptr) return {};
  bool tooMany = false;
  bool tooLarge = false;
  for (const sp::PickedFile& f : files) {
    const std::optional<sp::AttachmentRejection> r = env_.chat->addDraftAttachment(f);
    if (r == sp::AttachmentRejection::tooMany) {
      // Once the limit is reached the remaining files aren't tried, while a file that is too large
      // is skipped and the next one is tried. Files accepted before stay. With both refusals in
      // one batch only the "too many" text is shown.
      tooMany = true;
      break;
    }
    if (r == sp::AttachmentRejection::tooLarge) tooLarge = true;
  }
  const QString message = tooMany ? text("supportAttachTooMany") : tooLarge ? text("supportAttachTooLarge") : QString();
  if (!message.isEmpty()) emit snack(message);
  return message;
}

void SupportChatModel::addPaths(const QStringList& paths) {
  std::vector<std::string> list;
  for (const QString& p : paths) list.push_back(p.toStdString());
  addFiles(sp::pickedFilesFromPaths(list));
}

void SupportChatModel::addUrls(const QList<QUrl>& urls) {
  QStringList paths;
  for (const QUrl& u : urls) {
    if (u.isLocalFile()) paths << u.toLocalFile();
  }
  addPaths(paths);
}

int SupportChatModel::drop(const QList<QUrl>& urls) {
  if (!signedIn()) return 0;
  const std::vector<sp::PickedFile> files = droppedFiles(urls);
  if (!files.empty()) addFiles(files);
  // Counts the files taken from the drop, including those addFiles() then refused, so a result
  // above 0 doesn't prove that a draft was added.
  return static_cast<int>(files.size());
}

bool SupportChatModel::pasteImage() {
  if (!signedIn()) return false;
  std::optional<sp::PickedFile> image = sp::readClipboardImage(env_.clipboard, env_.clock);
  if (!image) return false;
  addFiles({*image});
  // True says that the clipboard held an image; a refusal by addFiles() has already been shown as
  // a notice.
  return true;
}

void SupportChatModel::retry(const QString& localId) {
  if (env_.chat != nullptr) common::runDetached(env_.chat->retry(localId.toStdString()), "support retry");
}

void SupportChatModel::discard(const QString& localId) {
  if (env_.chat != nullptr) env_.chat->discard(localId.toStdString());
}

void SupportChatModel::removeDraft(const QString& id) {
  if (env_.chat != nullptr) env_.chat->removeDraftAttachment(id.toStdString());
}

void SupportChatModel::retryDraft(const QString& id) {
  if (env_.chat == nullptr) return;
  if (sp::PendingAttachmentPtr d = drafts_->find(id)) env_.chat->retryAttachment(d);
}

void SupportChatModel::endSession() { common::runDetached(runEnd(), "support end"); }

QCoro::Task<void> SupportChatModel::runEnd() {
  if (env_.chat == nullptr) co_return;
  // The failure is kept and dealt with after the handler, where one test covers both success and a
  // page closed meanwhile. In the latter case the error is dropped, as nobody is left to read the
  // notice.
  auto alive = alive_;
  std::exception_ptr failure;
  try {
    co_await env_.chat->endSession();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !*alive) co_return;
  emit snack(QString::fromStdString(pannel::errorToMessage(failure, text("supportOffline").toStdString())));
}

QObject* SupportChatModel::attachment(qint64 id, bool image, qint64 fileSize) {
  SupportAttachmentState* s = timeline_->attachmentState(id);
  if (image && !s->imageStarted()) {
    // Marked as started before the load is launched, so a further request for the same attachment
    // returns its state without starting a second load.
    s->startImage();
    common::runDetached(loadImage(id, fileSize), "support image");
  }
  return s;
}

QCoro::Task<void> SupportChatModel::loadImage(std::int64_t id, std::int64_t fileSize) {
  auto alive = alive_;
  display::ImageCacheStore& store = env_.images != nullptr ? *env_.images : display::ImageCacheStore::defaultInstance();
  const QString key = imageCacheKey(id);
  // A stored picture is shown without a URL or a download.
  if (auto file = store.getFileByKey(key)) {
    timeline_->attachmentState(id)->setImage(file->path);
    co_return;
  }
  std::optional<display::ImageCacheStore::File> file;
  try {
    const std::string url = co_await urls_->urlFor(id);
    if (!*alive) co_return;
    // The reported size is also the download's limit: 204800 allows 204,800 bytes, while 0 or a
    // negative value falls back to kUnknownImageCap.
    const auto cap = static_cast<std::size_t>(fileSize > 0 ? fileSize : kUnknownImageCap);
    file = co_await store.downloadFileAs(key, QString::fromStdString(url), cap);
  } catch (const std::exception&) {
    file.reset();
  }
  if (!*alive) co_return;
  // An empty path tells the attachment's state that the load ended without a picture; no notice is
  // shown for it.
  timeline_->attachmentState(id)->setImage(file ? file->path : QString());
}

void SupportChatModel::failed() { emit snack(text("supportDownloadFailed")); }

QCoro::Task<std::optional<std::string>> SupportChatModel::download(std::int64_t id) {
  auto alive = alive_;
  const sp::SupportAttachment* found = timeline_->findAttachment(id);
  if (found == nullptr) co_return std::nullopt;
  // Copied because the timeline may be rebuilt while the URL is awaited, which could leave the
  // found pointer dangling.
  const sp::SupportAttachment attachment = *found;
  SupportAttachmentState* s = timeline_->attachmentState(id);
  s->setDownloading(true);
  std::optional<std::string> file;
  try {
    const std::string url = co_await urls_->urlFor(id);
    if (!*alive) co_return std::nullopt;
    // The callback holds only a weak reference and touches `s` while the model lives. A total of 0
    // or less is skipped, which avoids dividing by an unknown size; 512 of 2048 bytes reports
    // 0.25.
    std::weak_ptr<bool> watch = alive;
    auto progress = [watch, s](std::int64_t received, std::int64_t total) {
      const auto a = watch.lock();
      if (a && *a && total > 0) s->setProgress(static_cast<double>(received) / static_cast<double>(total));
    };
    file = co_await sp::downloadSupportAttachment(attachment, url, progress,
                                                  sp::DownloadOptions{.overrides = env_.overrides, .clock = env_.clock});
  } catch (const std::exception&) {
    file.reset();
  }
  // With the model gone its attachment state is gone too, so the flag isn't lowered and no notice
  // is sent.
  if (!*alive) co_return file;
  s->setDownloading(false);
  if (!file) failed();
  co_return file;
}

void SupportChatModel::openFile(qint64 id) {
  // download() raises this flag before its first wait, so a second tap during the transfer is
  // ignored instead of fetching the file twice.
  if (timeline_->attachmentState(id)->downloading()) return;
  common::runDetached(openAfterDownload(id), "support open");
}

QCoro::Task<void> SupportChatModel::openAfterDownload(std::int64_t id) {
  auto alive = alive_;
  // download() has already shown a notice for a failed transfer, so an empty result ends quietly
  // here.
  const std::optional<std::string> file = co_await download(id);
  if (!file || !*alive) co_return;
  try {
    co_await sp::openSupportFile(*file, env_.opener);
  } catch (const sp::SupportOpenBlockedError&) {
    if (*alive) emit snack(text("supportOpenBlocked"));
  } catch (const std::exception&) {
    if (*alive) failed();
  }
}

void SupportChatModel::saveFile(qint64 id) {
  if (timeline_->attachmentState(id)->downloading()) return;
  common::runDetached(saveAfterDownload(id), "support save");
}

QCoro::Task<void> SupportChatModel::saveAfterDownload(std::int64_t id) {
  auto alive = alive_;
  const sp::SupportAttachment* found = timeline_->findAttachment(id);
  // The name is read before the wait, as the found pointer may not outlast it.
  const QString name = found != nullptr ? QString::fromStdString(found->originalName) : QString();
  const std::optional<std::string> file = co_await download(id);
  if (!file || !*alive) co_return;
  emit saveRequested(QString::fromStdString(*file), name);
}

void SupportChatModel::saveCopy(const QString& file, const QString& name, const QUrl& target) {
  // A target that isn't a local file, an empty URL included, ends the save without a notice.
  if (!target.isLocalFile()) return;
  common::runDetached(runSave(file.toStdString(), name.toStdString(), target.toLocalFile().toStdString()), "support save as");
}

QCoro::Task<void> SupportChatModel::runSave(std::string file, std::string name, std::string target) {
  auto alive = alive_;
  // The page's dialog has chosen already.
  sp::SaveDialog chosen = [target](std::string) -> QCoro::Task<std::optional<std::string>> {
    std::optional<std::string> out = target;
    co_return out;
  };
  try {
    co_await sp::saveSupportFileAs(file, name, chosen);
  } catch (const std::exception&) {
    if (*alive) failed();
  }
}

void SupportChatModel::share(const QString& file) {
  try {
    // Thrown so that a missing sheet ends in the same notice as a failed share.
    if (!env_.share) throw std::runtime_error("no share sheet");
    // Share is immediate on the desktop: the task completes before it returns.
    common::runDetached(
        [](std::string f, std::shared_ptr<accountpages::ShareSheet> sheet, std::shared_ptr<bool> alive,
           SupportChatModel* self) -> QCoro::Task<void> {
          try {
            co_await sp::shareSupportFile(f, *sheet);
          } catch (const std::exception&) {
            if (*alive) self->failed();
          }
        }(file.toStdString(), env_.share, alive_, this),
        "support share");
  } catch (const std::exception&) {
    failed();
  }
}

}  // namespace zup::supportpages
