/*
 * Decides from the raw output of tasklist whether an image is listed. TasklistListsImage first
 * decodes the bytes, so odd output cannot stop the search, then compares the first field of each
 * line through EqualsIgnoringAsciiCase.
 */
#include "updater/src/lib/process.h"

#include <string>

#include "updater/src/lib/json.h"

namespace zup::updater {

std::string DecodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // Length 0 marks a byte that cannot start a sequence: a stray continuation byte, C0, C1, or F5
    // and above.
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len > 0 && i + len <= bytes.size() && IsValidUtf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the lead byte and the continuation bytes that belong to the broken sequence.
    i++;
    // At most len - 1 continuation bytes are skipped, so E5 AE at the end of the text gives one
    // replacement character, not two.
    while (len > 1 && i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) {
      i++;
      len--;
    }
  }
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; bytes of other letters must match exactly, whatever the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool TasklistListsImage(std::string_view output, std::string_view image_name) {
  // The views below point into this string, so it must outlive the loop.
  std::string text = DecodeUtf8Lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The npos case needs its own branch: npos + 1 wraps to 0 and would scan the same last line
    // forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view field = line.substr(0, line.find(','));
    while (field.starts_with('"')) field.remove_prefix(1);
    while (field.ends_with('"')) field.remove_suffix(1);
    if (EqualsIgnoringAsciiCase(field, image_name)) return true;
  }
  return false;
}

}  // namespace zup::updater
