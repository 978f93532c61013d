#pragma once
// The two content sources of providers: a local file and an HTTP URL (with an optional
// conditional request on the entity tag of the last download), and the routine that stores
// fetched content on disk.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/engine/adapter/provider/provider.h"
#include "core/engine/component/http/http.h"

namespace engine::adapter::provider {

// Creates the folder chain (0755) when the folder does not exist, then writes the content to
// "<path>.tmp" (0600) and renames it over the file.
Result<void> SafeWrite(const std::string& path, std::string_view content);

// The process-wide ETag switch (the setting "etag-support"); off until set.
void SetETag(bool on);
bool ETag();

class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  awaitable<Result<VehicleRead>> Read(Context ctx, HashType old_hash) override;
  provider::VehicleType Type() const override { return VehicleType::File; }
  std::string Url() const override { return path_; }
  Result<void> Write(std::string_view content) override { return SafeWrite(path_, content); }

 private:
  std::string path_;
};

// The most a provider download may bring when its entry sets no larger "size-limit" (absent
// or 0): the ceiling of the geo databases' download. A larger explicit setting holds.
inline constexpr int64_t kDefaultSizeLimit = int64_t(128) << 20;

class HTTPVehicle final : public Vehicle {
 public:
  using InRead = std::function<void(const component::http::Response&)>;
  HTTPVehicle(std::string url, std::string path, std::string proxy, component::http::Header header, Duration timeout,
              int64_t size_limit)
      : url_(std::move(url)),
        path_(std::move(path)),
        proxy_(std::move(proxy)),
        header_(std::move(header)),
        timeout_(timeout),
        sizeLimit_(size_limit > 0 ? size_limit : kDefaultSizeLimit) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  awaitable<Result<VehicleRead>> Read(Context ctx, HashType old_hash) override;
  provider::VehicleType Type() const override { return VehicleType::HTTP; }
  std::string Url() const override { return url_; }
  Result<void> Write(std::string_view content) override { return SafeWrite(path_, content); }
  // Set before the vehicle is first used; called with every response before its status is
  // looked at.
  void SetInRead(InRead f) { inRead_ = std::move(f); }

 private:
  std::string url_;
  std::string path_;
  std::string proxy_;
  component::http::Header header_;
  Duration timeout_;
  int64_t sizeLimit_;
  InRead inRead_;
};

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path);
std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            component::http::Header header, Duration timeout, int64_t size_limit);

// A URL without user information, query and fragment: the parts subscription tokens hide in.
std::string RedactURL(std::string_view url);
// The text with every URL in it redacted so.
std::string RedactURLs(std::string_view text);
// The error with its text redacted (its kind kept; the unredacted chain is dropped, so no
// cause prints the token either).
Error RedactedError(const Error& err);

// A provider's configured path resolved against the home directory; the not-safe-path error
// when it leaves the home directory and the safe paths.
Result<std::string> SafeProviderPath(std::string_view path);

// The whole file.
Result<std::string> ReadWholeFile(const std::string& path);

// The modification time of a file, or none when it cannot be read.
std::optional<SystemTime> ModTime(const std::string& path);

}  // namespace engine::adapter::provider
