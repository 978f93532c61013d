#pragma once
// The rule bundle: a 7z archive (BundleMRS.7z in the home directory, name in any letter case)
// from which rule providers take their first content when their own file is missing or bad.

#include <memory>
#include <string>

#include "core/engine/adapter/provider/fetcher.h"

struct archive;

namespace engine::rules::bundle {

// One open archive member; the archive stays open until Close.
class file final : public adapter::provider::BundleMember {
 public:
  file(::archive* a, std::string name, int64_t size, SystemTime mtime)
      : closer(a), name_(std::move(name)), size_(size), mtime_(mtime) {}
  ~file() override;
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  // The rest of the member.
  Result<std::string> ReadAll() override;
  Result<SystemTime> ModTime() override { return mtime_; }
  int64_t Size() const { return size_; }
  // Closes the member and then the archive; both errors joined when both fail.
  Result<void> Close() override;

 private:
  ::archive* closer;
  std::string name_;
  int64_t size_;
  SystemTime mtime_;
  bool closed_ = false;
};

// Opens the archive at the home directory's bundle path and the member by its slash-separated
// path inside it (compared exactly).
Result<std::unique_ptr<file>> Open(const std::string& path_in_bundle);
// Opens the archive at the given path instead.
Result<std::unique_ptr<file>> OpenAt(const std::string& archive_path, const std::string& path_in_bundle);

// A source that opens the member anew on every call; none for the empty path.
adapter::provider::BundleFile MakeBundleFile(const std::string& path_in_bundle);

}  // namespace engine::rules::bundle
