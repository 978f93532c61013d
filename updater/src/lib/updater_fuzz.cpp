// What an update package brings: its install.json (and the JSON reader under it), and the
// ZIP archive extracted into staging. Extraction writes into a file system in memory that
// fails the run when a path leaves the staging folder and caps what an entry may write.
// The first byte picks.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "updater/src/lib/extract.h"
#include "updater/src/lib/json.h"
#include "updater/src/lib/manifest.h"

namespace fs = std::filesystem;
using namespace zup::updater;

namespace {

const fs::path kStaging = "/staging";
constexpr size_t kMaxWritten = 64 << 20;

// Works on the text of the path: "/staging/../x" normalises to "/x", whose relative form starts
// with ".." and is refused. A path without a root has no relative form and is refused too.
bool Inside(const fs::path& p) {
  auto rel = p.lexically_normal().lexically_relative(kStaging);
  return p == kStaging || (!rel.empty() && *rel.begin() != "..");
}

// Aborts instead of returning an error, so that the fuzzer records the input as a crash.
void Check(const fs::path& p) {
  if (!Inside(p)) {
    std::fprintf(stderr, "extraction wrote outside staging: %s\n", p.c_str());
    std::abort();
  }
}

// Keeps files and folders in two maps. Operations that would change something pass their paths
// through Check; Rename and CopyFile do no more than that, and List is always empty.
class MemFs final : public FileSystem {
 public:
  std::map<fs::path, std::string> files;
  std::map<fs::path, bool> dirs;
  // Total over all entries of one run; removing a file does not lower it.
  size_t written = 0;

  class Out final : public OutFile {
   public:
    // Refers to a string inside the `files` map. Adding other entries leaves the reference valid,
    // but erasing this one ends it, so an Out must not be used after that.
    Out(MemFs& fs, std::string& s) : fs_(fs), s_(s) {}
    engine::Result<void> Write(std::string_view data) override {
      fs_.written += data.size();
      if (fs_.written > kMaxWritten) {
        std::fprintf(stderr, "extraction wrote more than %zu bytes\n", kMaxWritten);
        std::abort();
      }
      // Stores at most 4096 bytes a file while `written` counts the full size: with 4000 bytes
      // held, a write of 500 adds 96. Memory stays small and the cap still sees the true output.
      s_.append(data.substr(0, std::min<size_t>(data.size(), 4096 - std::min<size_t>(4096, s_.size()))));
      return {};
    }
    engine::Result<void> Sync() override { return {}; }

   private:
    MemFs& fs_;
    std::string& s_;
  };

  FileType Type(const fs::path& p) override {
    if (dirs.contains(p)) return FileType::kDirectory;
    if (files.contains(p)) return FileType::kFile;
    return FileType::kNone;
  }
  engine::Result<void> CreateDirectories(const fs::path& p) override {
    Check(p);
    if (files.contains(p)) return engine::NewError("mkdir: file exists");
    dirs[p] = true;
    return {};
  }
  engine::Result<void> RemoveAll(const fs::path& p) override {
    Check(p);
    dirs.erase(p);
    return {};
  }
  engine::Result<void> RemoveFile(const fs::path& p) override {
    Check(p);
    files.erase(p);
    return {};
  }
  engine::Result<void> Rename(const fs::path& from, const fs::path& to) override {
    Check(from);
    Check(to);
    return {};
  }
  engine::Result<std::vector<std::string>> List(const fs::path&) override { return std::vector<std::string>{}; }
  engine::Result<void> CopyFile(const fs::path& from, const fs::path& to) override {
    Check(from);
    Check(to);
    return {};
  }
  engine::Result<std::string> ReadFile(const fs::path& p) override {
    auto it = files.find(p);
    if (it == files.end()) return engine::NewError("no such file");
    return it->second;
  }
  engine::Result<std::unique_ptr<OutFile>> Create(const fs::path& p, bool) override {
    Check(p);
    if (dirs.contains(p)) return engine::NewError("is a directory");
    std::unique_ptr<OutFile> out = std::make_unique<Out>(*this, files[p]);
    return out;
  }
  engine::Result<std::unique_ptr<OutFile>> OpenAppend(const fs::path& p) override { return Create(p, false); }
};

void Extract(std::span<const uint8_t> zip) {
  // Package takes a file descriptor, so the input goes into an anonymous memory file. A failed or
  // short write ends the run quietly, as it says nothing about extraction.
  int fd = memfd_create("package", 0);
  if (fd < 0) return;
  if (!zip.empty() && ::write(fd, zip.data(), zip.size()) != static_cast<ssize_t>(zip.size())) {
    ::close(fd);
    return;
  }
  Package package(fd);
  MemFs mem;
  (void)extract_package(mem, package, kStaging);
}

}  // namespace

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  // An empty input has no byte to choose the target.
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (data[0] % 3) {
    case 0:
      (void)ParseInstallManifest(text);
      break;
    case 1:
      // After a parse error with a message, a position in the middle of the text is computed as
      // well: 7 bytes of text ask for offset 3.
      if (auto v = ParseJson(text); !v && !v.error().Message().empty()) (void)JsonPosition(text, text.size() / 2);
      break;
    case 2:
      Extract(in);
      break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
