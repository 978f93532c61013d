#pragma once
// Watches files for changes (written, replaced, removed) and calls back on its own thread.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::component::ca {

class FileWatcher {
 public:
  static Result<std::unique_ptr<FileWatcher>> Start(std::vector<std::string> files, std::function<void()> on_change);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

 private:
  struct Shared;
  FileWatcher() = default;
  static void Run(std::shared_ptr<Shared> s);
  // Shared with the thread, which may outlive us when the last holder drops us from inside
  // the callback.
  std::shared_ptr<Shared> s_;
  std::thread thread_;
};

}  // namespace engine::component::ca
