/*
 * Cuts a range text into items and reads each item as two 64-bit bounds, which the templates in
 * the header then narrow to their type and put in order. The items are views into the caller's
 * text, so that text must outlive them.
 */
#include "core/engine/common/utils/ranges.h"

#include "core/engine/common/utils/strings.h"

namespace engine::common::utils {

const Error ErrIntRanges = NewError("intRanges error");

namespace internal {
namespace {

constexpr size_t kMaxRanges = 28;

// A text made up only of these characters gives an empty view, which ParseUnsigned then refuses.
std::string_view TrimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

bool ParseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because v * 10 + d fits in 64 bits exactly when v is at most
    // (UINT64_MAX - d) / 10.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

std::vector<std::string_view> SplitAny(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return parts;
}

}  // namespace

Result<std::vector<std::string_view>> SplitRangeItems(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text == "*") return std::vector<std::string_view>{};
  // "," and "/" both separate items.
  std::vector<std::string_view> items;
  size_t start = 0;
  // Going one step past the end lets the same branch push the last item, so "80/" gives "80" and
  // "".
  for (size_t i = 0; i <= text.size(); i++) {
    if (i == text.size() || text[i] == ',' || text[i] == '/') {
      items.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Empty items count too: 28 numbers with a trailing separator make 29 items and fail.
  if (items.size() > kMaxRanges) {
    return Errorf("%w, too many ranges to use, maximum support 28 ranges", ErrIntRanges);
  }
  return items;
}

Result<std::pair<uint64_t, uint64_t>> ParseRangeItem(std::string_view item) {
  item = TrimSpace(item);
  if (item.empty()) return std::pair<uint64_t, uint64_t>{0, 0};
  // "-5" splits into "" and "5", and the empty first part fails to parse, so negative numbers are
  // refused.
  auto parts = SplitAny(item, '-');
  auto invalid = [&] { return Errorf("invalid range: %s", item); };
  if (parts.size() > 2) return invalid();
  uint64_t a = 0, b = 0;
  if (!ParseUnsigned(TrimChars(parts[0], "[ ]"), a)) return invalid();
  if (parts.size() == 1) return std::pair{a, a};
  if (!ParseUnsigned(TrimChars(parts[1], "[ ]"), b)) return invalid();
  return std::pair{a, b};
}

}  // namespace internal
}  // namespace engine::common::utils
