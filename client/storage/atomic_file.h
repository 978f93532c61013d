// Every file the client writes goes through here: the bytes are written to "<name>.tmp"
// beside the file, flushed to disk, and the temporary file is renamed over the old one,
// so a crash or a full disk leaves either the old content or the new, never a mix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zup::storage {

struct AtomicWriteOptions {
  // Mode of a newly written file; the client's files hold tokens and proxy credentials.
  unsigned mode = 0600;
  // Runs after the temporary file is complete and before the rename (tests stop here to
  // stand for a crash).
  std::function<void()> beforeRename;
};

// Writes the file as above and creates missing parent folders. Writers of the same path
// in this process take turns. Raises std::system_error naming the step and the path; the
// temporary file is removed on failure.
void writeFileAtomically(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options = {});

// The whole content of the file; raises std::system_error when it cannot be read.
std::string readWholeFile(const std::string& path);

}  // namespace zup::storage
