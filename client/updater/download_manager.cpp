/*
 * Fetches release packages into one folder and resumes and checks them. fetchPackage joins a
 * running fetch or starts doFetch, which wraps fetchSteps and turns an escaped exception into a
 * failed state. fetchSteps drives the rest: it reuses a ready file or fills the part file, then
 * verifies and renames it, reporting each change to the listeners and to the state file. The
 * cancel flag, last state, listeners and running future are shared without a lock, so calls and
 * callbacks belong on one thread.
 */
#include "client/updater/download_manager.h"

#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <system_error>

#include <QDateTime>
#include <QFile>
#include <QStorageInfo>
#include <QUrl>

#include "client/common/detached.h"
#include "client/storage/atomic_file.h"
#include "updater/src/lib/signature.h"

#ifndef ZUP_CLIENT_RELEASE_PUBKEY
#define ZUP_CLIENT_RELEASE_PUBKEY ""
#endif

namespace zup::appupdate {

namespace stdfs = std::filesystem;

std::string builtInReleaseKey() { return ZUP_CLIENT_RELEASE_PUBKEY; }

std::string fileNameFor(std::int64_t build, const std::string& url) {
  const QUrl parsed(QString::fromStdString(url));
  std::string segment;
  if (parsed.isValid()) {
    // The path leaves out the query and is decoded before it is split: for build 120,
    // "/a/My%20App.zip" gives "My App.zip" and in the end "120-My_App.zip". The loop below works
    // on UTF-8 bytes, so a two-byte letter becomes two underscores.
    const QString path = parsed.path(QUrl::FullyDecoded);
    const qsizetype slash = path.lastIndexOf('/');
    segment = (slash < 0 ? path : path.mid(slash + 1)).toStdString();
  }
  std::string safe;
  for (char c : segment) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    safe += keep ? c : '_';
  }
  if (safe.empty()) safe = "package";
  return std::to_string(build) + "-" + safe;
}

namespace {

// The function-local static is built on first use, so the order of static initialisation does not
// matter. Returning a reference lets setProcessDownloader replace the value in place.
std::function<QCoro::Task<DownloadOutcome>(DownloadRequest)>& processDownloader() {
  static DownloadFunction download;
  return download;
}

std::map<std::string, std::shared_ptr<DownloadManager>>& managerInstances() {
  static std::map<std::string, std::shared_ptr<DownloadManager>> instances;
  return instances;
}

// A missing file or a failed removal is ignored, so callers may use this without checking first.
void removeQuietly(const std::string& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
}

bool existsFile(const std::string& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

std::optional<Json> readJsonObject(const std::string& path) {
  try {
    Json j = Json::parse(storage::readWholeFile(path));
    if (j.is_object()) return j;
  } catch (...) {
  }
  return std::nullopt;
}

// Capitals are refused because writeRadu stores the digest in lower case.
bool isLowerHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Needs 64 lower-case hex digits and checks nothing itself; verifyFile passes the output of
// sha256Stream. For example "a7" gives 10 << 4 | 7, which is 167.
std::array<std::uint8_t, 32> hexToBytes(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

// The self parameter keeps the manager alive in the coroutine frame until the fetch ends.
QCoro::Task<void> runManagerFetch([[maybe_unused]] std::shared_ptr<DownloadManager> self, QCoro::Task<UpdateFlowState> fetch,
                                  common::Completer<UpdateFlowState> done, std::function<void()> finish) {
  UpdateFlowState final = co_await std::move(fetch);
  // The manager is cleared before the waiters resume, so a caller that continues from complete
  // sees isFetching as false and can start a new fetch instead of joining the finished one.
  finish();
  done.complete(std::move(final));
}

}  // namespace

void DownloadManager::setProcessDownloader(DownloadFunction download) { processDownloader() = std::move(download); }

std::shared_ptr<DownloadManager> DownloadManager::forDir(const std::string& folder) {
  auto& instances = managerInstances();
  // Folders are compared as plain text, so "/a" and "/a/" would get two managers working on the
  // same files. Callers need one spelling per folder.
  auto it = instances.find(folder);
  if (it != instances.end()) return it->second;
  DownloadManagerOptions options;
  options.folder = folder;
  // The downloader is looked up at each attempt, so a manager made before start-up set it works.
  options.download = [](DownloadRequest request) { return processDownloader()(std::move(request)); };
  auto manager = std::make_shared<DownloadManager>(std::move(options));
  instances.emplace(folder, manager);
  return manager;
}

DownloadManager::DownloadManager(DownloadManagerOptions options) : options_(std::move(options)) {
  if (!options_.freeDiskSpace) {
    options_.freeDiskSpace = [](const std::string& folder) -> std::optional<std::int64_t> {
      QStorageInfo info(QString::fromStdString(folder));
      // No value means unknown, and fetchSteps then skips its space check instead of failing.
      if (!info.isValid() || !info.isReady()) return std::nullopt;
      return info.bytesAvailable();
    };
  }
}

std::string DownloadManager::partPath(const AppUpdateInfo& r) const {
  // The part, its identity file and the ready file all begin with the build and a dash, which
  // cleanupStale relies on to tell builds apart.
  return options_.folder + "/download/" + fileNameFor(r.build, r.package.url) + ".part";
}
std::string DownloadManager::identityPath(const AppUpdateInfo& r) const { return partPath(r) + ".radu"; }
std::string DownloadManager::readyPath(const AppUpdateInfo& r) const {
  return options_.folder + "/ready/" + fileNameFor(r.build, r.package.url);
}
std::string DownloadManager::statePath() const { return options_.folder + "/state.json"; }

QCoro::Task<UpdateFlowState> DownloadManager::fetchPackage(StateListener onState, AppUpdateInfo release) {
  auto self = shared_from_this();
  // Registered before the check below, so a joining caller also hears the later states. Its own
  // release is not looked at: it gets the result of the fetch already running.
  listeners_.push_back(onState);
  if (inFlight_) {
    if (onState) onState(last_);
    // Copied, because the end of the fetch resets inFlight_ while this caller is still waiting.
    common::Future<UpdateFlowState> running = *inFlight_;
    UpdateFlowState joined = co_await running;
    co_return joined;
  }
  // Only a new fetch clears the flag, so a cancel made while nothing runs has no effect on the
  // next fetch.
  cancelled_ = false;
  last_ = UpdateFlowState::idle();
  common::Completer<UpdateFlowState> done;
  common::Future<UpdateFlowState> mine = done.future();
  // Set before the work starts, because a QCoro task runs at once up to its first suspension. A
  // listener called in that stretch can then join, and a fetch that ends without suspending still
  // leaves inFlight_ cleared.
  inFlight_ = mine;
  std::weak_ptr<DownloadManager> weak = self;
  auto finish = [weak] {
    if (auto s = weak.lock()) {
      s->inFlight_.reset();
      s->listeners_.clear();
    }
  };
  runManagerFetch(self, doFetch(std::move(release)), done, finish);
  UpdateFlowState final = co_await mine;
  co_return final;
}

bool DownloadManager::cancel() {
  // Only raises a flag. The fetch notices it between URLs, between hash chunks, after the transfer
  // and through the request's isCancelled callback.
  cancelled_ = true;
  return true;
}

void DownloadManager::emitState(const UpdateFlowState& state) {
  // Stored first, so a listener that asks for lastState sees the state it is being told about.
  last_ = state;
  // A listener may call fetchPackage, which appends to listeners_; looping over a copy keeps the
  // iteration valid.
  const auto listeners = listeners_;
  for (const auto& listener : listeners) {
    if (listener) listener(state);
  }
}

void DownloadManager::cleanupStale(std::int64_t build) {
  const std::string keep = std::to_string(build) + "-";
  try {
    for (const char* sub : {"download", "ready"}) {
      const stdfs::path dir = stdfs::path(options_.folder) / sub;
      if (!stdfs::is_directory(dir)) continue;
      for (const auto& entry : stdfs::directory_iterator(dir)) {
        if (entry.is_directory()) continue;
        // The dash in the prefix keeps builds apart: "12-" does not match "120-app.zip". Searching
        // only at position 0 makes this a starts-with test.
        if (entry.path().filename().string().rfind(keep, 0) != 0) stdfs::remove(entry.path());
      }
    }
  } catch (...) {
  }
}

UpdateFlowState DownloadManager::fail(const AppUpdateInfo& release, UpdateFailReason reason,
                                      std::optional<std::string> detail, bool keepPart) {
  // The part is kept after network, disk and cancel failures so that the next fetch can resume it,
  // and dropped when its content failed verification or the error was unexpected.
  if (!keepPart) {
    removeQuietly(partPath(release));
    removeQuietly(identityPath(release));
  }
  UpdateFlowState state = UpdateFlowState::failed(reason);
  emitState(state);
  // A cancel is recorded as "IDLE" on disk, although listeners and callers receive a failed state
  // with the cancelled reason. The detail text goes only into the state file.
  writeState(reason == UpdateFailReason::cancelled ? "IDLE" : "FAILED", release, std::nullopt,
             detail ? *detail : std::string(reasonName(reason)));
  return state;
}

// Gives the number of bytes that can be kept, or 0 for a fresh start. With a package size of 1000,
// a part of 400 gives 400, one of 1000 counts as complete, and one of 1001 is deleted and gives 0.
// A size of 0 sets no upper limit.
std::int64_t DownloadManager::resumableOffset(const AppUpdateInfo& release) {
  try {
    const std::string part = partPath(release);
    const std::string radu = identityPath(release);
    if (!existsFile(part)) return 0;
    auto m = readJsonObject(radu);
    // Each key's presence and type is tested before its value is read, so a damaged identity file
    // simply counts as a mismatch. Bytes of another build or digest must not be continued, so both
    // files go.
    const bool same = m && m->contains("schema") && (*m)["schema"].is_number_integer() && (*m)["schema"] == 1 &&
                      m->contains("build") && (*m)["build"].is_number_integer() &&
                      (*m)["build"].get<std::int64_t>() == release.build && m->contains("sha256") &&
                      (*m)["sha256"].is_string() && isLowerHexDigest((*m)["sha256"].get<std::string>()) &&
                      (*m)["sha256"].get<std::string>() == lowerAscii(release.package.sha256);
    if (!same) {
      removeQuietly(part);
      removeQuietly(radu);
      return 0;
    }
    const auto length = static_cast<std::int64_t>(stdfs::file_size(part));
    if (length < 1) return 0;
    if (release.package.size > 0 && length > release.package.size) {
      removeQuietly(part);
      removeQuietly(radu);
      return 0;
    }
    return length;
  } catch (...) {
    return 0;
  }
}

std::optional<std::string> readRaduEtag(const std::string& identityPath) {
  auto m = readJsonObject(identityPath);
  if (!m || !m->contains("etag") || !(*m)["etag"].is_string()) return std::nullopt;
  std::string tag = (*m)["etag"].get<std::string>();
  if (tag.empty()) return std::nullopt;
  return tag;
}

// Replaces the whole file, so calling it without a tag also forgets an earlier one. Write errors
// are swallowed and the download goes on.
void DownloadManager::writeRadu(const AppUpdateInfo& release, const std::optional<std::string>& etag) {
  Json j = Json::object();
  j["schema"] = 1;
  j["build"] = release.build;
  j["sha256"] = lowerAscii(release.package.sha256);
  if (etag) j["etag"] = *etag;
  try {
    storage::writeFileAtomically(identityPath(release), j.dump());
  } catch (...) {
  }
}

void DownloadManager::writeState(const std::string& state, const AppUpdateInfo& release,
                                 const std::optional<std::string>& packagePath,
                                 const std::optional<std::string>& reason) {
  Json j = Json::object();
  j["schema"] = 1;
  j["release_id"] = release.releaseId;
  j["to_build"] = release.build;
  j["state"] = state;
  // Absent values leave their key out instead of writing null.
  if (packagePath) j["package_path"] = *packagePath;
  if (reason) j["reason"] = *reason;
  common::Clock& clock = options_.clock != nullptr ? *options_.clock : common::processClock();
  // UTC with milliseconds, so a clock value of 1500 ms ends in "00:00:01.500Z".
  j["updated_at"] = QDateTime::fromMSecsSinceEpoch(clock.now().millisecondsSinceEpoch(), Qt::UTC)
                        .toString(Qt::ISODateWithMs)
                        .toStdString();
  try {
    storage::writeFileAtomically(statePath(), j.dump());
  } catch (...) {
  }
}

// Returns the digest as lower-case hex, or no value when cancelled; read errors are thrown.
// verifyFile needs the three outcomes kept apart.
QCoro::Task<std::optional<std::string>> DownloadManager::sha256Stream(std::string path) {
  auto self = shared_from_this();
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) throw LocalIoException(file.errorString().toStdString());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw LocalIoException("sha256 unavailable");
  QByteArray chunk(1 << 20, Qt::Uninitialized);
  for (int round = 0;; ++round) {
    if (cancelled_) co_return std::nullopt;
    const qint64 n = file.read(chunk.data(), chunk.size());
    if (n < 0) throw LocalIoException(file.errorString().toStdString());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), chunk.constData(), static_cast<size_t>(n));
    // Hands control back after every fourth chunk of up to 1 MiB, so the event loop can run and a
    // cancel can arrive. With full reads, a 10 MiB file pauses twice, after rounds 3 and 7.
    if (round % 4 == 3) co_await common::nextTurn();
  }
  if (cancelled_) co_return std::nullopt;
  std::array<unsigned char, 32> digest{};
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  co_return hex;
}

QCoro::Task<std::optional<UpdateFailReason>> DownloadManager::verifyFile(std::string path, AppUpdateInfo release) {
  auto self = shared_from_this();
  std::optional<std::string> digest;
  try {
    digest = co_await sha256Stream(path);
  } catch (...) {
    // A file that cannot be read or hashed is reported under the same reason as a bad signature.
    co_return UpdateFailReason::signatureInvalid;
  }
  if (!digest) co_return UpdateFailReason::cancelled;
  if (*digest != lowerAscii(release.package.sha256)) co_return UpdateFailReason::hashMismatch;
  // The signature is checked over the 32 raw digest bytes, not the hex text, and only once the
  // digest has matched the release.
  auto checked = updater::verify_digest_signature(hexToBytes(*digest), release.package.signature, options_.releaseKey);
  if (!checked) co_return UpdateFailReason::signatureInvalid;
  co_return std::nullopt;
}

QCoro::Task<UpdateFlowState> DownloadManager::doFetch(AppUpdateInfo release) {
  auto self = shared_from_this();
  std::string unexpected;
  // Failures that fetchSteps foresees come back as ordinary states. This catches what escapes,
  // such as a filesystem error from creating the folders or from the rename.
  try {
    UpdateFlowState state = co_await fetchSteps(release);
    co_return state;
  } catch (const std::exception& e) {
    unexpected = e.what();
  } catch (...) {
    unexpected = "unknown error";
  }
  co_return fail(release, UpdateFailReason::unknown, unexpected, false);
}

QCoro::Task<UpdateFlowState> DownloadManager::fetchSteps(AppUpdateInfo release) {
  auto self = shared_from_this();
  const std::string part = partPath(release);
  const std::string radu = identityPath(release);
  const std::string ready = readyPath(release);

  // Runs before the space check, so room freed from other builds already counts.
  cleanupStale(release.build);
  if (existsFile(ready)) {
    auto bad = co_await verifyFile(ready, release);
    if (!bad) {
      UpdateFlowState state = UpdateFlowState::ready(ready);
      emitState(state);
      writeState("READY", release, ready, std::nullopt);
      co_return state;
    }
    removeQuietly(ready);
  }
  stdfs::create_directories(stdfs::path(options_.folder) / "download");
  stdfs::create_directories(stdfs::path(options_.folder) / "ready");

  if (release.package.size > 0) {
    auto free = options_.freeDiskSpace(options_.folder);
    // Asks for twice the package size: 300 bytes need 600 free, and 599 fails. Bytes already in a
    // part file are not deducted.
    if (free && *free < 2 * release.package.size) {
      co_return fail(release, UpdateFailReason::diskFull, std::nullopt, true);
    }
  }
  // The package's own URL comes first and the mirrors follow in their given order. With no usable
  // URL and no complete part, the fetch ends as a network failure.
  std::vector<std::string> urls;
  if (!release.package.url.empty()) urls.push_back(release.package.url);
  for (const auto& m : release.package.mirrors) {
    if (!m.empty()) urls.push_back(m);
  }
  writeState("DOWNLOADING", release, std::nullopt, std::nullopt);

  // The second pass is reached only when resumed bytes failed verification in the first; a fresh
  // download that fails verification ends the fetch at once.
  for (int pass = 0; pass < 2; ++pass) {
    bool resumed = false;
    const std::int64_t offset = resumableOffset(release);
    const bool complete = release.package.size > 0 && offset == release.package.size;
    if (complete) {
      // A part that is already complete skips the network but counts as resumed, so if it proves
      // bad the second pass downloads it anew.
      resumed = offset > 0;
    } else {
      bool succeeded = false;
      std::string lastError;
      for (const std::string& url : urls) {
        if (cancelled_) break;
        // Read again for each URL, so bytes from a broken transfer carry over: if the first URL
        // stops at 400 of 1000, the next one continues from 400.
        std::int64_t from = resumableOffset(release);
        std::optional<std::string> etag = from > 0 ? readRaduEtag(radu) : std::nullopt;
        bool nextUrl = false;
        // The second attempt serves only a restart from zero after a range problem. Other errors
        // move on to the next URL or end the fetch.
        for (int attemptNo = 0; attemptNo < 2 && !succeeded && !nextUrl; ++attemptNo) {
          try {
            // A fresh start empties the part and writes its identity before any byte arrives, so
            // an interrupted download can be recognised and resumed later.
            if (from == 0) {
              QFile empty(QString::fromStdString(part));
              if (!empty.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                throw DownloadError("empty part file: " + empty.errorString().toStdString());
              }
              empty.close();
              writeRadu(release, std::nullopt);
            }
            QFile sink(QString::fromStdString(part));
            if (!sink.open(QIODevice::WriteOnly | QIODevice::Append)) {
              throw LocalIoException("open part file: " + sink.errorString().toStdString());
            }
            DownloadRequest request;
            request.url = url;
            request.sink = &sink;
            request.resumeFrom = from;
            request.expectedSize = release.package.size;
            request.ifRangeEtag = from > 0 ? etag : std::nullopt;
            std::weak_ptr<DownloadManager> weak = self;
            // Saves the tag as soon as the response supplies it, so a transfer that breaks off
            // later can still send it when resuming. A response without a tag leaves the identity
            // file alone.
            request.onResponseEtag = [weak, release](std::optional<std::string> tag) {
              if (auto s = weak.lock(); s && tag) s->writeRadu(release, tag);
            };
            request.onReceive = [weak](std::int64_t received, std::int64_t total) {
              if (auto s = weak.lock()) s->emitState(UpdateFlowState::downloading(received, total));
            };
            request.isCancelled = [weak] {
              auto s = weak.lock();
              // A manager that no longer exists counts as cancelled, which tells the downloader to
              // stop.
              return !s || s->cancelled_;
            };
            DownloadOutcome outcome = co_await options_.download(std::move(request));
            // Buffered bytes may fail only when written out, so this must succeed before the
            // download counts as complete.
            if (!sink.flush()) throw LocalIoException("flush part file: " + sink.errorString().toStdString());
            if (outcome.etag) writeRadu(release, outcome.etag);
            sink.close();
            // Closing returns nothing, so a failure shows only in the file's error state.
            if (sink.error() != QFileDevice::NoError) {
              throw LocalIoException("close part file: " + sink.errorString().toStdString());
            }
            // The downloader may return normally after a cancel, so the outcome is not yet a
            // success. Leaving here keeps the part for a later resume.
            if (cancelled_) {
              nextUrl = true;
              break;
            }
            succeeded = true;
            resumed = from > 0;
          } catch (const RangeIgnoredException&) {
            removeQuietly(part);
            from = 0;
            etag.reset();
          } catch (const RangeNotSatisfiableException&) {
            removeQuietly(part);
            from = 0;
            etag.reset();
          } catch (const LocalIoException& e) {
            // Another mirror would write to the same disk, so a local file error ends the whole
            // fetch.
            co_return fail(release, UpdateFailReason::diskFull, std::string(e.what()), true);
          } catch (const std::exception& e) {
            lastError = e.what();
            nextUrl = true;
          }
        }
        if (succeeded || cancelled_) break;
      }
      // Tested before the network failure, since a cancel also leaves succeeded false and would
      // otherwise be reported as a network error.
      if (cancelled_) co_return fail(release, UpdateFailReason::cancelled, std::nullopt, true);
      if (!succeeded) co_return fail(release, UpdateFailReason::network, lastError, true);
    }

    emitState(UpdateFlowState::verifying());
    writeState("VERIFYING", release, std::nullopt, std::nullopt);
    auto bad = co_await verifyFile(part, release);
    if (cancelled_) co_return fail(release, UpdateFailReason::cancelled, std::nullopt, true);
    if (bad) {
      // The fault may lie in the older bytes, so a resumed file gets one clean retry. With part
      // and identity gone, the next pass starts at offset 0.
      if (resumed && pass == 0) {
        removeQuietly(part);
        removeQuietly(radu);
        continue;
      }
      co_return fail(release, *bad, std::nullopt, false);
    }
    removeQuietly(ready);
    // The identity file goes only after the rename. If the process stops before it, the complete
    // part can still be matched and verified next time; if it stops after it, the ready file is
    // found and verified.
    stdfs::rename(part, ready);
    removeQuietly(radu);
    UpdateFlowState state = UpdateFlowState::ready(ready);
    emitState(state);
    writeState("READY", release, ready, std::nullopt);
    co_return state;
  }
  // The loop returns by its second pass, because the continue needs pass 0; this line gives the
  // coroutine a result on every path.
  co_return fail(release, UpdateFailReason::unknown, std::nullopt, false);
}

}  // namespace zup::appupdate
