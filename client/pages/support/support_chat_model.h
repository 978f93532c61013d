// The chat page's view model: it opens, pauses and resumes the process's chat notifier,
// publishes the chat state to the page (header, menu, offline strip, timeline and drafts
// models) and runs the page's operations: sending, adding picked, dropped and pasted files
// with their one rejection message, retrying and discarding pending messages, ending the
// conversation, and the attachment views' image loading, downloads, Open, Save and Share.
// Every asynchronous step checks that the page still exists before it touches anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractItemModel>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include "client/pages/support/support_draft_model.h"
#include "client/pages/support/support_page_env.h"
#include "client/pages/support/support_timeline_model.h"

namespace zup::supportpages {

// The keyed image cache's name of an attachment's picture.
QString imageCacheKey(std::int64_t attachmentId);

// The timeline's newest delivered or pending entry as "m-<id>" or "p-<local id>"; empty
// for none. Labels and dividers are passed over.
QString newestKey(const pannel::support::SupportChatState& state);

class SupportChatModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY signedInChanged)
  // "none", "waiting", "replied" or "ended".
  Q_PROPERTY(QString header READ header NOTIFY stateChanged)
  // The newest ticket exists and is open.
  Q_PROPERTY(bool canEnd READ canEnd NOTIFY stateChanged)
  Q_PROPERTY(bool offline READ offline NOTIFY stateChanged)
  Q_PROPERTY(bool initialLoading READ initialLoading NOTIFY stateChanged)
  Q_PROPERTY(bool loadingHistory READ loadingHistory NOTIFY stateChanged)
  Q_PROPERTY(bool hasMoreHistory READ hasMoreHistory NOTIFY stateChanged)
  Q_PROPERTY(bool timelineEmpty READ timelineEmpty NOTIFY stateChanged)
  Q_PROPERTY(bool hasDrafts READ hasDrafts NOTIFY stateChanged)
  Q_PROPERTY(QString newestKey READ newestKey NOTIFY stateChanged)
  Q_PROPERTY(bool opened READ opened NOTIFY openedChanged)
  Q_PROPERTY(QAbstractItemModel* timeline READ timeline CONSTANT)
  Q_PROPERTY(QAbstractItemModel* drafts READ drafts CONSTANT)

 public:
  explicit SupportChatModel(QObject* parent = nullptr);
  ~SupportChatModel() override;

  bool signedIn() const;
  QString header() const;
  bool canEnd() const;
  bool offline() const { return state().offline; }
  bool initialLoading() const { return state().initialLoading; }
  bool loadingHistory() const { return state().loadingHistory; }
  bool hasMoreHistory() const { return state().hasMoreHistory; }
  bool timelineEmpty() const { return timeline_->rowCount() == (state().loadingHistory ? 1 : 0); }
  bool hasDrafts() const { return !state().draftAttachments.empty(); }
  QString newestKey() const { return newestKey_; }
  bool opened() const { return opened_; }
  QAbstractItemModel* timeline() { return timeline_.get(); }
  QAbstractItemModel* drafts() { return drafts_.get(); }
  SupportTimelineModel* timelineModel() { return timeline_.get(); }

  // After the first frame: the subject labels in the current language, then the chat opened
  // when signed in.
  Q_INVOKABLE void start();
  // The page goes: the notifier paused, the access addresses forgotten.
  Q_INVOKABLE void close();
  // Asks for older history unless none is left or a request runs.
  Q_INVOKABLE void loadOlder();
  // False when there is nothing to send (blank text, no drafts).
  Q_INVOKABLE bool send(const QString& text);
  Q_INVOKABLE void addPaths(const QStringList& paths);
  Q_INVOKABLE void addUrls(const QList<QUrl>& urls);
  // The dropped items' regular files as drafts; the count of files handed on.
  Q_INVOKABLE int drop(const QList<QUrl>& urls);
  // A PNG on the clipboard as a draft; false when it holds none.
  Q_INVOKABLE bool pasteImage();
  Q_INVOKABLE void retry(const QString& localId);
  Q_INVOKABLE void discard(const QString& localId);
  Q_INVOKABLE void removeDraft(const QString& id);
  Q_INVOKABLE void retryDraft(const QString& id);
  Q_INVOKABLE void endSession();
  // The view state of an attachment; an image's loading starts on first use.
  Q_INVOKABLE QObject* attachment(qint64 id, bool image, qint64 fileSize);
  Q_INVOKABLE void openFile(qint64 id);
  // Downloads, then asks the page for the target (saveRequested).
  Q_INVOKABLE void saveFile(qint64 id);
  Q_INVOKABLE void saveCopy(const QString& file, const QString& name, const QUrl& target);
  Q_INVOKABLE void share(const QString& file);

  // The files as drafts in order: stops at the first tooMany; one rejection text, or empty.
  QString addFiles(const std::vector<pannel::support::PickedFile>& files);

 signals:
  void signedInChanged();
  // Signed in after being signed out (the page closes its sign-in form).
  void signedInNow();
  void stateChanged();
  void openedChanged();
  void snack(const QString& text);
  void saveRequested(const QString& file, const QString& name);

 private:
  const pannel::support::SupportChatState& state() const;
  void open();
  void pause();
  void onState();
  void onLogin(bool loggedIn);
  void onApplication(Qt::ApplicationState state);
  QCoro::Task<void> loadImage(std::int64_t id, std::int64_t fileSize);
  // The local file, or none after a failure (reported).
  QCoro::Task<std::optional<std::string>> download(std::int64_t id);
  QCoro::Task<void> openAfterDownload(std::int64_t id);
  QCoro::Task<void> saveAfterDownload(std::int64_t id);
  QCoro::Task<void> runEnd();
  QCoro::Task<void> runSave(std::string file, std::string name, std::string target);
  void failed();

  SupportPageEnvironment& env_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<pannel::support::SupportAccessUrlCache> urls_;
  std::unique_ptr<SupportTimelineModel> timeline_;
  std::unique_ptr<SupportDraftModel> drafts_;
  pannel::support::SupportChatState empty_;
  QString newestKey_;
  bool opened_ = false;
  bool signedIn_ = false;
};

}  // namespace zup::supportpages
