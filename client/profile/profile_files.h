// The profile operations: download a subscription (`update`), save a profile file once the
// core has accepted it (`saveFile`), the existence check (`check`, `checkAndUpdate`) and
// the file accessor (`getFile`). Files are <home>/profiles/<id>.yaml and are replaced whole
// (through a temporary file beside them), so a failed write keeps the previous content.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/models/profile.h"

namespace zup::profile {

// A downloaded response: the body (none for a response without one) and the headers as
// received, a name possibly repeated.
struct FileResponse {
  std::optional<std::string> body{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

// What the operations need from the rest of the client: the download through the HTTP
// client overrides, the validation by the core and the home-directory layout.
class ProfileServices {
 public:
  virtual ~ProfileServices() = default;
  // A GET of the URL with the client's user agent and no time limit of its own; raises
  // when there is no connection or the status is outside 200..299.
  virtual QCoro::Task<FileResponse> getFileResponseForUrl(std::string url) = 0;
  // The core's answer on the bytes: empty when it accepts them, else its error text.
  virtual QCoro::Task<std::string> validateConfigFormBytes(std::string bytes) = 0;
  // <home>/profiles/<id>.yaml
  virtual QCoro::Task<std::string> getProfilePath(std::string id) = 0;
};

using ProfileServicesPtr = std::shared_ptr<ProfileServices>;

// The core refused the configuration; what() is the core's error text as it is.
class ProfileRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A response header that arrived more than once.
class DuplicateHeaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Downloads, validates and saves; completes with the profile carrying the new label,
// subscription information and save time. Any failure leaves the file untouched.
QCoro::Task<models::Profile> update(models::Profile profile, ProfileServicesPtr services,
                                    common::Clock* clock = nullptr);

// Has the core validate the bytes, then writes them as the profile file in a background
// worker; completes with the profile stamped with the current local time.
QCoro::Task<models::Profile> saveFile(models::Profile profile, std::string bytes, ProfileServicesPtr services,
                                      common::Clock* clock = nullptr);

// Whether the profile file exists.
QCoro::Task<bool> check(models::Profile profile, ProfileServicesPtr services);

// Runs `update` when the file is missing and the URL is not empty; the updated record is
// not kept (the caller only needs the file).
QCoro::Task<void> checkAndUpdate(models::Profile profile, ProfileServicesPtr services,
                                 common::Clock* clock = nullptr);

// The profile file's path, created empty (with missing folders) when absent.
QCoro::Task<std::string> getFile(models::Profile profile, ProfileServicesPtr services);

}  // namespace zup::profile
