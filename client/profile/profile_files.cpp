/*
 * Carries out the profile operations as coroutines over ProfileServices. update() reads the
 * headers first and then hands the body to saveFile(), which validates it, gets the path from
 * getFile() and writes on a worker thread. A bad header or a refusal therefore ends the run before
 * the disk is touched. Profiles and the services pointer are taken by value so that they live
 * across suspensions; a clock passed in must outlive the operation.
 */
#include "client/profile/profile_files.h"

#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include <exception>
#include <filesystem>

#include "client/common/utils.h"
#include "client/storage/atomic_file.h"

namespace zup::profile {

namespace {

// std::tolower is undefined for negative values, hence the cast to unsigned char.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The single value of a header, compared without regard to case.
std::optional<std::string> SingleHeader(const FileResponse& response, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [k, v] : response.headers) {
    // Only the received name is lowered, so callers must pass `name` in lower case.
    if (Lower(k) != name) continue;
    // A repeat raises even when both values are equal or empty.
    if (out) throw DuplicateHeaderError("More than one value for header " + std::string(name));
    out = v;
  }
  return out;
}

common::Clock& ClockOr(common::Clock* clock) { return clock != nullptr ? *clock : common::processClock(); }

}  // namespace

QCoro::Task<models::Profile> update(models::Profile profile, ProfileServicesPtr services, common::Clock* clock) {
  FileResponse response = co_await services->getFileResponseForUrl(profile.url().text());
  std::optional<std::string> disposition = SingleHeader(response, "content-disposition");
  std::optional<std::string> userinfo = SingleHeader(response, "subscription-userinfo");
  std::optional<std::string> label = profile.label();
  // The label falls back from the profile's own to the file name in the header and then to the id.
  // An empty label counts as set.
  if (!label) label = common::utils().getFileNameForDisposition(disposition);
  if (!label) label = profile.id();
  models::SubscriptionInfo info = models::formHString(userinfo);
  models::Profile next = profile.copyWith({.label = label, .subscriptionInfo = info});
  std::string body = response.body.value_or("");
  co_return co_await saveFile(std::move(next), std::move(body), services, clock);
}

QCoro::Task<models::Profile> saveFile(models::Profile profile, std::string bytes, ProfileServicesPtr services,
                                      common::Clock* clock) {
  std::string refusal = co_await services->validateConfigFormBytes(bytes);
  if (!refusal.empty()) throw ProfileRejected(refusal);
  // Asked for only after acceptance, because getFile() creates a missing file and a refused
  // profile would otherwise leave an empty one.
  std::string path = co_await getFile(profile, services);
  auto write = [path, bytes = std::move(bytes)]() -> std::exception_ptr {
    try {
      storage::writeFileAtomically(path, bytes);
      return nullptr;
    } catch (...) {
      // The exception travels back as a value, so the rethrow below keeps its original type;
      // QtConcurrent would wrap a foreign exception in its own.
      return std::current_exception();
    }
  };
  QFuture<std::exception_ptr> job = QtConcurrent::run(write);
  std::exception_ptr failure = co_await job;
  if (failure) std::rethrow_exception(failure);
  co_return profile.copyWith({.lastUpdateDate = ClockOr(clock).now()});
}

QCoro::Task<bool> check(models::Profile profile, ProfileServicesPtr services) {
  std::string path = co_await services->getProfilePath(profile.id());
  std::error_code ec;
  // With the error code overload, a failed lookup counts as absent instead of throwing.
  co_return std::filesystem::exists(path, ec);
}

QCoro::Task<void> checkAndUpdate(models::Profile profile, ProfileServicesPtr services, common::Clock* clock) {
  bool present = co_await check(profile, services);
  if (!present && !profile.url().empty()) co_await update(std::move(profile), services, clock);
}

QCoro::Task<std::string> getFile(models::Profile profile, ProfileServicesPtr services) {
  std::string path = co_await services->getProfilePath(profile.id());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) storage::writeFileAtomically(path, "");
  co_return path;
}

}  // namespace zup::profile
