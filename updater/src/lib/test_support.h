#pragma once
// Fixtures for the updater's tests: temporary folders, real tools (zip, python3 zipfile,
// openssl, sha256sum, base64) to make and sign packages at test time, trees compared byte
// for byte, and fakes for the clock, the process table and faults of the file system.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "updater/src/lib/clock.h"
#include "updater/src/lib/fs.h"
#include "updater/src/lib/process.h"

namespace zup::updater::testing {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

std::string ShellQuote(const std::string& s);
// Runs a shell command; gives its exit status, and its standard output when asked.
int Shell(const std::string& command, std::string* out = nullptr);
std::string Python();

void WriteFile(const stdfs::path& p, std::string_view content, bool executable = false);
std::string ReadFile(const stdfs::path& p);

// Every entry below `root` with its kind, content and executable bit.
struct TreeEntry {
  char kind;  // 'f' file, 'd' folder, 'l' link
  std::string content;
  bool executable = false;
  bool operator==(const TreeEntry&) const = default;
};
using Tree = std::map<std::string, TreeEntry>;
Tree Snapshot(const stdfs::path& root);
std::string Describe(const Tree& t);

// Signing material. The build tree's key is the one the test build of the program trusts.
struct Key {
  stdfs::path pem;
  std::string public_b64;
};
Key BuildTreeKey();
Key NewKey(const stdfs::path& dir, const std::string& name);
stdfs::path UpdaterBinDir();

struct Signed {
  std::string sha256;     // as sha256sum prints it
  std::string signature;  // Base64 of the Ed25519 signature over the 32 digest bytes
};
Signed Sign(const stdfs::path& package, const Key& key);

// A ZIP of everything in `src` made by zip(1); `method` "-0" stores, "" deflates, and
// `zip64` forces ZIP64 records.
void ZipTree(const stdfs::path& src, const stdfs::path& zip, const std::string& method = "", bool zip64 = false);

// A ZIP written by python3's zipfile with names exactly as given. In names, "\x01" becomes
// a NUL byte in the archive. `corrupt` names an entry whose stored data gets one bit flipped.
struct PyEntry {
  std::string name;
  std::string data;
  std::string method = "stored";  // "stored", "deflated" or "bzip2"
};
void PyZip(const stdfs::path& zip, const std::vector<PyEntry>& entries, const std::string& corrupt = "");

// A clock whose time moves only when the code sleeps; a hook may act at each sleep.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void Sleep(std::chrono::milliseconds d) override {
    now_ += d;
    slept_ += d;
    if (on_sleep) on_sleep(slept_);
  }
  int64_t UnixSeconds() override { return 1700000000; }
  std::chrono::milliseconds slept() const { return slept_; }
  std::function<void(std::chrono::milliseconds slept)> on_sleep;

 private:
  std::chrono::steady_clock::time_point now_{};
  std::chrono::milliseconds slept_{0};
};

// A process table with names that run, and a record of starts and kills. Starts either
// succeed with made-up ids or go to `real` when one is given.
class FakeProcesses final : public Processes {
 public:
  bool is_process_running(std::string_view image) override {
    checks.emplace_back(image);
    return running.contains(std::string(image));
  }
  void kill_pid(uint32_t pid) override {
    killed.push_back(pid);
    if (real) real->kill_pid(pid);
  }
  engine::Result<uint32_t> Start(const stdfs::path& program, const stdfs::path& workdir) override {
    started.push_back(program);
    workdirs.push_back(workdir);
    if (real) {
      auto pid = real->Start(program, workdir);
      if (pid) pids.push_back(*pid);
      return pid;
    }
    pids.push_back(4242);
    return uint32_t{4242};
  }
  // Waits for every process that was really started to end.
  void ReapStarted();

  std::set<std::string> running;
  std::vector<std::string> checks;
  std::vector<stdfs::path> started;
  std::vector<stdfs::path> workdirs;
  std::vector<uint32_t> pids;
  std::vector<uint32_t> killed;
  Processes* real = nullptr;
};

// The Linux file system with a hook before each operation: a hook that gives an error makes
// the operation fail with it, and one that ends the process simulates a kill at that point.
class FaultFs final : public FileSystem {
 public:
  enum class Op : uint8_t { kType, kMkdir, kRemoveAll, kRemoveFile, kRename, kList, kCopy, kRead, kCreate, kAppend };
  FaultFs();
  std::function<engine::Error(Op op, const stdfs::path& a, const stdfs::path& b)> hook;

  FileType Type(const stdfs::path& p) override;
  engine::Result<void> CreateDirectories(const stdfs::path& p) override;
  engine::Result<void> RemoveAll(const stdfs::path& p) override;
  engine::Result<void> RemoveFile(const stdfs::path& p) override;
  engine::Result<void> Rename(const stdfs::path& from, const stdfs::path& to) override;
  engine::Result<std::vector<std::string>> List(const stdfs::path& dir) override;
  engine::Result<void> CopyFile(const stdfs::path& from, const stdfs::path& to) override;
  engine::Result<std::string> ReadFile(const stdfs::path& p) override;
  engine::Result<std::unique_ptr<OutFile>> Create(const stdfs::path& p, bool executable) override;
  engine::Result<std::unique_ptr<OutFile>> OpenAppend(const stdfs::path& p) override;

 private:
  engine::Error Check(Op op, const stdfs::path& a, const stdfs::path& b = {});
  std::unique_ptr<FileSystem> real_;
};

}  // namespace zup::updater::testing
