/*
 * Turns key-file text into a flat list of lines and back, and edits that list in place. Parsing
 * tags each line with the group it stands in, so lookups and edits are plain scans and list order
 * is file order. An empty key marks a line that is not an entry, and such a line is written from
 * its raw text, while an entry is rebuilt from its trimmed key and value. The escape functions
 * stand apart from the class: callers apply them to values themselves.
 */
#include "client/desktop/key_file.h"

namespace zup::desktop {

namespace {

// The carriage return is trimmed only at the end, which lets files with CRLF line ends parse.
std::string_view trimKeyFileBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

KeyFile KeyFile::parse(std::string_view text) {
  KeyFile file;
  std::string group;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The rest becomes empty after the last line, so a final newline adds no extra blank line:
    // "a=1\n" gives one line, as "a=1" does.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::string_view body = trimKeyFileBlanks(line);
    Line out;
    if (!body.empty() && body.front() == '[' && body.back() == ']') {
      // One character cannot be both brackets, so the body has at least two here and the
      // subtraction cannot wrap.
      group = std::string(body.substr(1, body.size() - 2));
      out.header = true;
      out.group = group;
      out.raw = std::string(line);
    } else if (const size_t eq = body.find('='); !body.empty() && body.front() != '#' && eq != std::string_view::npos &&
                                                  eq > 0) {
      // The split is at the first "=", so "Exec=app --x=1" gives the key "Exec" and the value "app
      // --x=1". A line that starts with "=" has no key and is kept as raw text.
      out.group = group;
      out.key = std::string(trimKeyFileBlanks(body.substr(0, eq)));
      out.value = std::string(trimKeyFileBlanks(body.substr(eq + 1)));
    } else {
      out.group = group;
      out.raw = std::string(line);
    }
    file.lines_.push_back(std::move(out));
  }
  return file;
}

std::string KeyFile::text() const {
  std::string out;
  for (const Line& l : lines_) {
    if (l.key.empty()) {
      out += l.raw;
    } else {
      out += l.key + "=" + l.value;
    }
    // Each line gets a newline, so text read without a final one gains it.
    out += '\n';
  }
  return out;
}

// Only a header line counts; entries before the first header do not make a group.
bool KeyFile::hasGroup(std::string_view group) const {
  for (const Line& l : lines_) {
    if (l.header && l.group == group) return true;
  }
  return false;
}

// A key with nothing after "=" gives an empty string, which callers can tell from the nullopt of a
// missing key.
std::optional<std::string> KeyFile::value(std::string_view group, std::string_view key) const {
  for (const Line& l : lines_) {
    if (!l.key.empty() && l.group == group && l.key == key) return l.value;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> KeyFile::entries(std::string_view group) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Line& l : lines_) {
    if (!l.key.empty() && l.group == group) out.emplace_back(l.key, l.value);
  }
  return out;
}

// Removes every repeat of the key but leaves the header, even when the group ends up with no
// entries.
void KeyFile::remove(std::string_view group, std::string_view key) {
  std::erase_if(lines_, [&](const Line& l) { return !l.key.empty() && l.group == group && l.key == key; });
}

void KeyFile::set(std::string_view group, std::string_view key, std::string_view value) {
  // An existing key keeps its place; repeats of it go.
  bool replaced = false;
  std::erase_if(lines_, [&](Line& l) {
    if (l.key.empty() || l.group != group || l.key != key) return false;
    if (replaced) return true;
    l.value = std::string(value);
    replaced = true;
    return false;
  });
  if (replaced) return;
  // After the group's last entry, so trailing blank lines and comments stay between groups.
  size_t at = lines_.size();
  bool found = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].group != group) continue;
    // A later header of the same name moves the place again, so the entry lands in the last such
    // section. For "[A]", "x=1", a blank line and "[B]", setting y in A moves the place to 1, then
    // 2, and y goes before the blank line.
    if (lines_[i].header) {
      found = true;
      at = i + 1;
    } else if (found && !lines_[i].key.empty()) {
      at = i + 1;
    }
  }
  if (!found) {
    // A new group is set off by one blank line, unless the list is empty or already ends in one.
    if (!lines_.empty() && !(lines_.back().key.empty() && lines_.back().raw.empty() && !lines_.back().header)) {
      Line blank;
      blank.group = lines_.back().group;
      lines_.push_back(std::move(blank));
    }
    Line header;
    header.group = std::string(group);
    header.raw = "[" + header.group + "]";
    header.header = true;
    lines_.push_back(std::move(header));
    at = lines_.size();
  }
  Line entry;
  entry.group = std::string(group);
  entry.key = std::string(key);
  entry.value = std::string(value);
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

std::string escapeKeyFileString(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  // A leading blank would be trimmed by readers.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// Each backslash consumes the character after it, so an escaped backslash followed by "n" gives a
// backslash and an "n", not a newline. A lone backslash at the end is kept.
std::string unescapeKeyFileString(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        // Not a string escape: kept for the next layer (the Exec quoting reads "\"" etc.).
        out += '\\';
        out += text[i];
    }
  }
  return out;
}

}  // namespace zup::desktop
