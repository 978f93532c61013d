// Downloaded archives: the first byte picks the reader (0: the dashboard archive, ZIP or
// tar.gz by its magic bytes, 1: the self-update's ZIP package, 2: its gzip package, 3: an
// entry name against a destination). Whatever the archive holds, nothing is written outside
// the folder it is unpacked into, and no link is made.

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>

#include "core/engine/hub/route/updaters.h"

namespace ui_archive_fuzz {

namespace fs = std::filesystem;

// Every path under the scratch folder is a plain folder or file.
void CheckTree(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = fs::symlink_status(it->path(), ec);
    if (fs::is_symlink(st)) __builtin_trap();
  }
}

int FuzzArchive(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace route = engine::hub::route;
  char tmpl[] = "/tmp/ui-archive-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) return 0;
  const fs::path scratch = tmpl;
  const fs::path dest = scratch / "dest";
  fs::create_directories(dest);
  switch (data[0] % 4) {
    case 0:
      (void)route::extract(body, dest.string());
      break;
    case 1:
    case 2: {
      int fd = ::memfd_create("package", 0);
      if (fd < 0) break;
      if (::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size())) {
        if (data[0] % 4 == 1) {
          (void)route::zipFileUnpack(fd, dest.string(), 0644);
        } else {
          (void)route::gzFileUnpack(fd, "p.gz", dest.string(), 0644);
        }
      }
      ::close(fd);
      break;
    }
    default: {
      std::string target = (dest / std::string(body)).lexically_normal().string();
      if (route::inDest(target, dest.string()) && target.rfind(dest.string(), 0) != 0) __builtin_trap();
      break;
    }
  }
  CheckTree(scratch);
  // Nothing may appear beside the destination.
  for (const auto& e : fs::directory_iterator(scratch)) {
    if (e.path() != dest) __builtin_trap();
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}

}  // namespace ui_archive_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return ui_archive_fuzz::FuzzArchive(data, size); }
