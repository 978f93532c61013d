/*
 * Sends one file by HTTP PUT with libcurl on a detached worker thread, while the caller waits in a
 * coroutine. putFile checks the address, enters the transfer's flags in a process-wide registry
 * and starts the worker, which runs Perform and posts progress and the outcome back to a receiver
 * object on the calling thread. Nothing interrupts the worker from outside: the stall timer and
 * the two quit functions set flags, and libcurl's progress callback polls them. The registry's
 * lock orders those posts against the end of the process, so a worker must post and leave the
 * running set under one hold of it.
 */
#include "client/pannel/support/upload_put.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QObject>
#include <QUrl>

#include "client/common/async.h"

namespace zup::pannel::support {
namespace upload_put_detail {

// Flags shared by one transfer's worker and the calling thread. Only "stop" ends the transfer; the
// other two tell Perform why, so they are set before it, or the worker could stop without seeing
// the cause.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<bool> stalled{false};
  std::atomic<bool> quitting{false};
};

// The running transfers, so that the end of the process stops and waits for them. A worker
// posts to the user-interface thread only under the lock and only while the process goes on.
struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  std::set<std::shared_ptr<Shared>> running;
  // The receivers whose outcome has not been taken in yet (touched on the user-interface
  // thread only).
  std::set<QObject*> waiting;
  // Set once by stopAllUploads and not reset: from then on putFile refuses and workers post
  // nothing.
  bool ending = false;

  static Registry& instance() {
    // Allocated and not deleted, so detached workers can still lock the mutex while static objects
    // are being destroyed. The quit signal is connected only if the application object exists at
    // the first call.
    static Registry* r = [] {
      auto* made = new Registry();
      // At quit the waiting uploads end with an error while their callers still exist; the
      // post routine only stops what may still run after that.
      if (auto* app = QCoreApplication::instance()) QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { endAllUploads(); });
      qAddPostRoutine([] { stopAllUploads(); });
      return made;
    }();
    return *r;
  }
};

struct ReadState {
  std::FILE* file = nullptr;
  // Starts at the declared length, not the file's size, so bytes appended to the file later are
  // not sent.
  std::int64_t remaining = 0;
  bool shrank = false;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* s = static_cast<ReadState*>(user);
  if (s->remaining <= 0) return 0;
  size_t want = size * count;
  // The last read is cut to what is left: with 10000 bytes remaining and room for 65536, 10000 are
  // asked for, and the next call returns 0, which ends the body.
  if (static_cast<std::int64_t>(want) > s->remaining) want = static_cast<size_t>(s->remaining);
  size_t got = std::fread(buffer, 1, want, s->file);
  if (got == 0) {
    // The file ended before the declared length: never send fewer bytes than announced.
    s->shrank = true;
    return CURL_READFUNC_ABORT;
  }
  s->remaining -= static_cast<std::int64_t>(got);
  return got;
}

// Reporting the full size as consumed keeps libcurl from failing with a write error; without a
// callback it would print the response body to standard output.
size_t DropBody(char*, size_t size, size_t count, void*) { return size * count; }

struct Outcome {
  bool ok = false;
  std::string error;
  bool stalled = false;
};

struct Progress {
  std::shared_ptr<Shared> shared;
  QObject* receiver;
  std::function<void(std::int64_t, std::int64_t)> report;  // runs on the receiver's thread
  // Starts at -1 so that the first callback, at 0 bytes, already counts as a change and is
  // reported.
  curl_off_t last = -1;
};

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* p = static_cast<Progress*>(user);
  // A non-zero result makes libcurl abort. It also calls this function while no bytes move, which
  // is how a stalled transfer notices the flag.
  if (p->shared->stop.load()) return 1;
  // Only a changed byte count is posted. The stall timer is re-armed by these posts, so repeated
  // calls with the same count must not look like progress.
  if (ulnow != p->last) {
    p->last = ulnow;
    Registry& r = Registry::instance();
    std::lock_guard lock(r.mutex);
    if (!r.ending) {
      auto report = p->report;
      std::int64_t sent = ulnow;
      std::int64_t total = ultotal;
      QMetaObject::invokeMethod(p->receiver, [report, sent, total] { report(sent, total); }, Qt::QueuedConnection);
    }
  }
  return 0;
}

// Runs on the worker thread and blocks until the transfer ends. Failures come back as text in the
// outcome, since an exception leaving a detached thread would end the process.
Outcome Perform(const PutRequest& request, Progress* progress) {
  Outcome out;
  std::FILE* file = std::fopen(request.path.c_str(), "rb");
  if (file == nullptr) {
    out.error = "The file can no longer be read";
    return out;
  }
  ReadState body{file, request.length, false};
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    std::fclose(file);
    out.error = "The upload could not be started";
    return out;
  }
  // Plain http is let through on the scheme alone; that the host is loopback was settled by
  // refuseUploadUrl in putFile, which must therefore run first.
  const bool loopbackHttp = QUrl(QString::fromStdString(request.url)).scheme() == "http";
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("content-type: " + request.mimeType).c_str());
  headers = curl_slist_append(headers, ("content-length: " + std::to_string(request.length)).c_str());
  // A header name with nothing after the colon tells libcurl to leave out the header it would add
  // itself.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Transfer-Encoding:");
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_blob roots{const_cast<char*>(request.caPem.data()), request.caPem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, loopbackHttp ? "http" : "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect is not followed, so a 302 arrives as the final status and fails the 200..299 check
  // below.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.length));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DropBody);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, progress);
  // Keeps libcurl from using signals for time-outs, which is required when transfers run on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  // Only the overrides' roots: no system bundle, no folder of roots.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
  // An empty proxy also keeps the environment's proxy variables out.
  curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.c_str());
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The header list, error buffer and read state are used by the handle, so they have to outlive
  // the transfer; the list is freed only after the handle.
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  std::fclose(file);
  // The flags are tested before libcurl's code because a requested stop and a shortened file both
  // show there merely as an abort by a callback.
  if (progress->shared->quitting.load()) {
    out.error = "The client is ending";
  } else if (progress->shared->stalled.load()) {
    out.stalled = true;
    out.error = "The upload stalled";
  } else if (body.shrank) {
    out.error = "The file changed while it was sent";
  } else if (code != CURLE_OK) {
    out.error = std::string("The upload failed: ") + (errorText[0] != 0 ? errorText : curl_easy_strerror(code));
  } else if (status < 200 || status > 299) {
    out.error = "The upload was refused with HTTP status " + std::to_string(status);
  } else {
    out.ok = true;
  }
  return out;
}

bool IsLoopback(const QString& host) {
  if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

}  // namespace upload_put_detail

std::string refuseUploadUrl(const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid() || u.host().isEmpty()) return "The upload address is not a web address";
  if (!u.userInfo().isEmpty()) return "The upload address carries user information";
  if (u.scheme() == "https") return {};
  if (u.scheme() == "http" && upload_put_detail::IsLoopback(u.host())) return {};
  return "The upload address must be https";
}

QCoro::Task<void> putFile(PutRequest request, std::function<void(std::int64_t, std::int64_t)> progress) {
  using namespace upload_put_detail;
  if (std::string refused = refuseUploadUrl(request.url); !refused.empty()) throw SupportUploadError(refused);
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Registry& registry = Registry::instance();
  auto shared = std::make_shared<Shared>();
  {
    // The check and the insertion share one lock, so stopAllUploads either finds this transfer in
    // the set or makes it refuse to start.
    std::lock_guard lock(registry.mutex);
    if (registry.ending) throw SupportUploadError("The client is ending");
    registry.running.insert(shared);
  }

  common::Clock& clock = request.clock != nullptr ? *request.clock : common::processClock();
  const common::Milliseconds stall = request.stall;
  // State of the waiting call, owned by the coroutine. Callbacks hold it weakly and lock it on the
  // calling thread only, so a late one finds nothing and the worker cannot destroy it.
  struct Local {
    common::Completer<bool> done;
    Outcome outcome;
    std::unique_ptr<common::Timer> stallTimer;
    std::function<void(std::int64_t, std::int64_t)> progress;
  };
  auto local = std::make_shared<Local>();
  local->progress = std::move(progress);
  auto arm = std::make_shared<std::function<void()>>();
  std::weak_ptr<Local> weakLocal = local;
  *arm = [weakLocal, shared, &clock, stall] {
    auto l = weakLocal.lock();
    if (!l) return;
    // Replaces the running timer with a full interval. With the default 30000 ms, a transfer whose
    // byte count stands still for 30 seconds is stopped, including the wait for the response after
    // the last byte.
    l->stallTimer = clock.startTimer(stall, [shared] {
      shared->stalled = true;
      shared->stop = true;
    });
  };
  (*arm)();
  // Lives on this thread until the worker's last post has run.
  auto* receiver = new QObject();
  registry.waiting.insert(receiver);
  auto progressState = std::make_shared<Progress>();
  progressState->shared = shared;
  progressState->receiver = receiver;
  progressState->report = [weakLocal, arm](std::int64_t sent, std::int64_t total) {
    auto l = weakLocal.lock();
    // Progress that arrives after completion must not arm the timer again.
    if (!l || l->done.isCompleted()) return;
    (*arm)();
    if (l->progress) l->progress(sent, total);
  };

  // The worker holds nothing of this thread's objects but the receiver, which it only posts to.
  std::thread worker([request, shared, progressState, weakLocal, receiver] {
    Outcome outcome = Perform(request, progressState.get());
    Registry& r = Registry::instance();
    // Erasing the entry and posting the outcome happen under one lock, so whoever sees the running
    // set empty knows that the outcomes are already queued.
    std::lock_guard lock(r.mutex);
    r.running.erase(shared);
    if (!r.ending) {
      QMetaObject::invokeMethod(receiver, [weakLocal, outcome, receiver] {
        Registry::instance().waiting.erase(receiver);
        receiver->deleteLater();
        // The strong reference keeps the state alive while complete() may resume the coroutine and
        // let it finish; the outcome is stored first because the resumed code reads it.
        auto l = weakLocal.lock();
        if (!l) return;
        l->stallTimer.reset();
        l->outcome = outcome;
        l->done.complete(true);
      }, Qt::QueuedConnection);
    }
    r.idle.notify_all();
  });
  worker.detach();

  co_await local->done.future();
  if (!local->outcome.ok) throw SupportUploadError(local->outcome.error, local->outcome.stalled);
}

// A transfer leaves this count when its outcome is posted, which can be before the waiting caller
// resumes.
int runningUploads() {
  auto& r = upload_put_detail::Registry::instance();
  std::lock_guard lock(r.mutex);
  return static_cast<int>(r.running.size());
}

void endAllUploads() {
  auto& r = upload_put_detail::Registry::instance();
  {
    std::unique_lock lock(r.mutex);
    if (r.ending) return;
    for (const auto& s : r.running) {
      s->quitting = true;
      s->stop = true;
    }
    // The wait releases the mutex, which workers need to report progress and to leave the set.
    // "ending" stays false here so that they still post their outcomes.
    r.idle.wait(lock, [&] { return r.running.empty(); });
  }
  // Every worker has posted its outcome by now: deliver them here, so each waiting upload
  // resumes now (the receivers go with the application's deferred deletions).
  const std::set<QObject*> waiting = r.waiting;
  // Runs on a copy and without the lock: each delivered outcome erases its receiver from the set,
  // and resumed callers may start or count uploads, which locks the mutex again.
  for (QObject* receiver : waiting) QCoreApplication::sendPostedEvents(receiver, QEvent::MetaCall);
}

void stopAllUploads() {
  auto& r = upload_put_detail::Registry::instance();
  std::unique_lock lock(r.mutex);
  // Set before the wait, so workers finishing from now on only leave the set and do not post to
  // receivers whose event loop is gone.
  r.ending = true;
  for (const auto& s : r.running) s->stop = true;
  r.idle.wait(lock, [&] { return r.running.empty(); });
}

}  // namespace zup::pannel::support
