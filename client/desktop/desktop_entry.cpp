/*
 * Makes the client the handler of its URL schemes and a program started at login, both by writing
 * small key files. A command line passes two layers: quoteExecArgument quotes it, execValue adds
 * the key-file escapes, and splitExecValue undoes them in reverse order, so isEnable can compare
 * the stored path with its own. registerSchemes reads its files first and rewrites one when the
 * text differs, while updateStatus compares the meaning of the entry instead. Paths hang off the
 * folders in XdgDirs, which callers pass in.
 */
#include "client/desktop/desktop_entry.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "client/common/common_print.h"
#include "client/desktop/key_file.h"
#include "client/storage/atomic_file.h"

namespace zup::desktop {

namespace {

std::string readIfPresent(const std::string& path) {
  // An error while checking counts as a missing file, and a missing file reads the same as an
  // empty one.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  return storage::readWholeFile(path);
}

void writeIfChanged(const std::string& path, const std::string& text, unsigned mode) {
  if (readIfPresent(path) == text) return;
  storage::writeFileAtomically(path, text, storage::AtomicWriteOptions{.mode = mode, .beforeRename = {}});
}

}  // namespace

XdgDirs XdgDirs::fromEnvironment() {
  auto dir = [](const char* variable, const char* fallback) {
    const char* set = std::getenv(variable);
    // A relative or empty value is ignored: with HOME=/home/a, XDG_DATA_HOME=data still gives
    // /home/a/.local/share.
    if (set != nullptr && set[0] == '/') return std::string(set);
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + fallback;
  };
  return {.dataHome = dir("XDG_DATA_HOME", "/.local/share"), .configHome = dir("XDG_CONFIG_HOME", "/.config")};
}

std::string quoteExecArgument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // The percent sign is doubled, not backslashed: /a/$x% becomes "/a/\$x%%".
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string execValue(std::string_view program, const std::vector<std::string>& fieldCodes) {
  std::string line = quoteExecArgument(program);
  // Field codes stay outside the quotes; run through quoteExecArgument, %u would become %%u and
  // reach the program as literal text.
  for (const std::string& code : fieldCodes) line += " " + code;
  return escapeKeyFileString(line);
}

std::optional<std::vector<std::string>> splitExecValue(std::string_view value) {
  const std::string line = unescapeKeyFileString(value);
  std::vector<std::string> args;
  std::string current;
  // Tells an empty quoted argument from no argument: "" adds an empty string, while a run of
  // blanks adds nothing.
  bool inArgument = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (inArgument) args.push_back(std::move(current));
      current.clear();
      inArgument = false;
      continue;
    }
    inArgument = true;
    if (c == '"') {
      // The loop stops on the closing quote and the outer loop steps past it, so text that follows
      // directly joins the same argument: "a"b gives ab.
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        const char q = line[i];
        if (q == '"') break;
        if (q == '\\') {
          if (i + 1 >= line.size()) return std::nullopt;
          const char next = line[++i];
          if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
          current += next;
        } else if (q == '%' && i + 1 < line.size() && line[i + 1] == '%') {
          current += '%';
          ++i;
        } else {
          current += q;
        }
      }
    } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
      current += '%';
      ++i;
    } else {
      current += c;
    }
  }
  if (inArgument) args.push_back(std::move(current));
  return args;
}

void registerSchemes(const XdgDirs& dirs, const std::string& executable) {
  std::string mimeTypes;
  for (std::string_view scheme : kSchemes) mimeTypes += "x-scheme-handler/" + std::string(scheme) + ";";
  KeyFile entry;
  entry.set(kDesktopEntryGroup, "Type", "Application");
  entry.set(kDesktopEntryGroup, "Name", "Zup");
  entry.set(kDesktopEntryGroup, "Exec", execValue(executable, {"%u"}));
  entry.set(kDesktopEntryGroup, "Terminal", "false");
  entry.set(kDesktopEntryGroup, "NoDisplay", "true");
  entry.set(kDesktopEntryGroup, "MimeType", mimeTypes);
  const std::string applications = dirs.dataHome + "/applications/";
  // The entry is written first, so if that throws, mimeapps.list is not made to name an entry that
  // does not exist.
  writeIfChanged(applications + std::string(kSchemeEntryName), entry.text(), 0644);

  const std::string listPath = dirs.configHome + "/mimeapps.list";
  KeyFile list = KeyFile::parse(readIfPresent(listPath));
  for (std::string_view scheme : kSchemes) {
    list.set("Default Applications", "x-scheme-handler/" + std::string(scheme), kSchemeEntryName);
  }
  writeIfChanged(listPath, list.text(), 0644);
}

AutoLaunch::AutoLaunch(XdgDirs dirs, std::string executable) : dirs_(std::move(dirs)), executable_(std::move(executable)) {}

std::string AutoLaunch::entryPath() const { return dirs_.configHome + "/autostart/" + std::string(kAutostartEntryName); }

bool AutoLaunch::isEnable() const {
  std::string text;
  try {
    text = readIfPresent(entryPath());
  } catch (const std::system_error&) {
    return false;
  }
  if (text.empty()) return false;
  const KeyFile entry = KeyFile::parse(text);
  const auto exec = entry.value(kDesktopEntryGroup, "Exec");
  if (!exec) return false;
  const auto args = splitExecValue(*exec);
  if (!args || args->empty() || args->front() != executable_) return false;
  // An absent key equals neither text, so an entry without these two switches counts as on.
  if (entry.value(kDesktopEntryGroup, "Hidden") == "true") return false;
  if (entry.value(kDesktopEntryGroup, "X-GNOME-Autostart-enabled") == "false") return false;
  return true;
}

bool AutoLaunch::enable() {
  KeyFile entry;
  entry.set(kDesktopEntryGroup, "Type", "Application");
  entry.set(kDesktopEntryGroup, "Name", "Zup");
  entry.set(kDesktopEntryGroup, "Exec", execValue(executable_));
  entry.set(kDesktopEntryGroup, "Terminal", "false");
  entry.set(kDesktopEntryGroup, "X-GNOME-Autostart-enabled", "true");
  storage::writeFileAtomically(entryPath(), entry.text(), storage::AtomicWriteOptions{.mode = 0644, .beforeRename = {}});
  return true;
}

bool AutoLaunch::disable() {
  std::error_code ec;
  std::filesystem::remove(entryPath(), ec);
  return true;
}

void AutoLaunch::updateStatus(bool wanted) {
  // An entry that is switched off already counts as disabled, so asking for false leaves its file
  // in place.
  if (isEnable() == wanted) return;
  try {
    wanted ? enable() : disable();
  } catch (const std::exception& e) {
    common::commonPrint().log(std::string("auto launch update failed: ") + e.what(), enums::LogLevel::warning);
  }
}

}  // namespace zup::desktop
