/*
 * Builds two ways to write a whole file out of the FileSystem operations, passing a failed Create,
 * Write or Rename back to the caller.
 */
#include "updater/src/lib/fs.h"

namespace zup::updater {

engine::Result<void> WriteWholeFile(FileSystem& fs, const std::filesystem::path& p, std::string_view data) {
  auto f = fs.Create(p);
  if (!f) return f.error();
  return (*f)->Write(data);
}

engine::Result<void> ReplaceFileAtomically(FileSystem& fs, const std::filesystem::path& p, std::string_view data) {
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  auto f = fs.Create(tmp);
  if (!f) return f.error();
  if (auto w = (*f)->Write(data); !w) return w;
  (void)(*f)->Sync();
  // Closes the file before it is renamed.
  f->reset();
  return fs.Rename(tmp, p);
}

}  // namespace zup::updater
