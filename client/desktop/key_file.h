// The key-file text format shared by desktop entries, mimeapps.list and kioslaverc: groups
// of "key=value" lines. An edit changes only the lines it names; comments, blank lines,
// other groups and keys it does not touch are written back as they were read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zup::desktop {

class KeyFile {
 public:
  static KeyFile parse(std::string_view text);
  std::string text() const;

  bool hasGroup(std::string_view group) const;
  // The raw value (string escapes not undone), the first entry when a key repeats.
  std::optional<std::string> value(std::string_view group, std::string_view key) const;
  // Replaces the key's entries with one, appended to its group (made at the end when missing).
  void set(std::string_view group, std::string_view key, std::string_view value);
  void remove(std::string_view group, std::string_view key);
  // Every key of the group with its raw value, in file order.
  std::vector<std::pair<std::string, std::string>> entries(std::string_view group) const;

 private:
  struct Line {
    std::string group;  // the group the line belongs to ("" before the first header)
    std::string key;    // empty for headers, comments and blank lines
    std::string value;
    std::string raw;    // the text of a line that is not an entry
    bool header = false;
  };
  std::vector<Line> lines_;
};

// The string escapes of the format: "\s", "\n", "\t", "\r" and "\\".
std::string escapeKeyFileString(std::string_view text);
std::string unescapeKeyFileString(std::string_view text);

}  // namespace zup::desktop
