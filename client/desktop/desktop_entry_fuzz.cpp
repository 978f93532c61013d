// What the desktop layer reads from files and links it did not write: key files
// (mimeapps.list, autostart entries, kioslaverc), Exec values and deep links. The first byte
// picks the reader. Besides crashes, a key file that does not read back as it was written
// and an argument whose quoting does not round-trip are faults.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <QString>

#include "client/desktop/deep_links.h"
#include "client/desktop/desktop_entry.h"
#include "client/desktop/key_file.h"

namespace {

void FuzzKeyFile(std::string_view text) {
  using zup::desktop::KeyFile;
  KeyFile file = KeyFile::parse(text);
  const std::string once = file.text();
  if (KeyFile::parse(once).text() != once) std::abort();
  for (const auto& [key, value] : file.entries("Desktop Entry")) (void)file.value("Desktop Entry", key);
  file.set("Default Applications", "x-scheme-handler/zup", "zup.desktop");
  file.remove("Desktop Entry", "Exec");
  if (file.value("Default Applications", "x-scheme-handler/zup") != "zup.desktop") std::abort();
  const std::string edited = file.text();
  if (KeyFile::parse(edited).text() != edited) std::abort();
}

void FuzzExec(std::string_view text) {
  (void)zup::desktop::splitExecValue(text);
  // Whatever the program's path, its quoted form reads back as that one argument.
  const std::string program(text);
  const auto args = zup::desktop::splitExecValue(zup::desktop::execValue(program, {"%u"}));
  if (!args || args->size() != 2 || (*args)[0] != program || (*args)[1] != "%u") std::abort();
}

void FuzzLink(std::string_view text) {
  const QString link = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  (void)zup::desktop::linkForLog(link);
  if (auto url = zup::desktop::installConfigUrl(link)) (void)zup::desktop::isProfileUrl(*url);
}

void FuzzDesktopInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: FuzzKeyFile(rest); break;
    case 1: FuzzExec(rest); break;
    default: FuzzLink(rest); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzDesktopInput(data, size);
  return 0;
}
