#pragma once
// The file-system operations the updater performs on the installation and updates folders.
// Everything that changes the installation goes through this layer, so tests can make any
// single step fail, or end the process in the middle of a replace.
// Errors carry the system's error text alone ("permission denied"); callers add the step.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace zup::updater {

enum class FileType : uint8_t { kNone, kFile, kDirectory, kOther };

// A file open for writing.
class OutFile {
 public:
  virtual ~OutFile() = default;
  virtual engine::Result<void> Write(std::string_view data) = 0;
  // Pushes what was written to the disk.
  virtual engine::Result<void> Sync() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The type of the entry itself; a symbolic link is kOther, whatever it points to.
  virtual FileType Type(const std::filesystem::path& p) = 0;
  virtual engine::Result<void> CreateDirectories(const std::filesystem::path& p) = 0;
  // Removes a folder with everything in it (a missing folder is no error).
  virtual engine::Result<void> RemoveAll(const std::filesystem::path& p) = 0;
  virtual engine::Result<void> RemoveFile(const std::filesystem::path& p) = 0;
  virtual engine::Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // The names in a folder, sorted; entries that cannot be read are left out.
  virtual engine::Result<std::vector<std::string>> List(const std::filesystem::path& dir) = 0;
  // Copies content and permissions, replacing a file at `to`.
  virtual engine::Result<void> CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual engine::Result<std::string> ReadFile(const std::filesystem::path& p) = 0;
  // Creates or truncates `p`; `executable` makes it runnable where the system has such a mode.
  virtual engine::Result<std::unique_ptr<OutFile>> Create(const std::filesystem::path& p, bool executable = false) = 0;
  virtual engine::Result<std::unique_ptr<OutFile>> OpenAppend(const std::filesystem::path& p) = 0;
};

// Writes `data` into `p`, created or replaced.
engine::Result<void> WriteWholeFile(FileSystem& fs, const std::filesystem::path& p, std::string_view data);
// Writes `data` beside `p` with ".tmp" appended, flushes it and moves it over `p`, so a
// reader sees the old file or the new one, never a part.
engine::Result<void> ReplaceFileAtomically(FileSystem& fs, const std::filesystem::path& p, std::string_view data);

std::unique_ptr<FileSystem> NewLinuxFileSystem();

}  // namespace zup::updater
