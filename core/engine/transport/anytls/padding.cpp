/*
 * Turns padding scheme text into the write sizes used for a session's early packets.
 * UpdatePaddingScheme parses new text into an immutable factory and stores it in the shared slot
 * only if parsing succeeded. Packet lines stay as text in the factory's map and are parsed again
 * on each draw, so a malformed entry is skipped then instead of rejecting the scheme.
 */
#include "core/engine/transport/anytls/padding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

namespace engine::transport::anytls {

namespace {

constexpr std::string_view kDefaultScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

// A decimal integer with an optional sign and nothing else around it.
bool ParseInt64(std::string_view s, int64_t* out) {
  // from_chars accepts a leading minus but no plus, so the plus is dropped first. The end-pointer
  // check below refuses trailing characters, such as the carriage return in "8\r".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Uniform in [0, n) for n > 0.
uint64_t RandomBelow(uint64_t n) {
  // The limit is a multiple of n, and draws at or above it are repeated; a plain remainder would
  // favour small values.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    if (r < limit) return r % n;
  }
}

}  // namespace

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    // Each entry adds at least "=", so out is empty only before the first one. Entries come out in
    // key order.
    if (!out.empty()) out.push_back('\n');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  if (text.empty()) return m;
  for (;;) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    // This must come before the removal below: npos + 1 wraps to 0, and the last line would be
    // parsed forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return m;
}

std::string Md5Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

std::shared_ptr<const PaddingFactory> PaddingFactory::New(std::string scheme) {
  auto m = StringMapFromBytes(scheme);
  if (m.empty()) return nullptr;
  auto it = m.find("stop");
  int64_t stop = 0;
  // A missing "stop" becomes an empty view, which ParseInt64 refuses.
  if (!ParseInt64(it == m.end() ? std::string_view() : std::string_view(it->second), &stop)) return nullptr;
  std::shared_ptr<PaddingFactory> f(new PaddingFactory());
  // The digest is taken before the text is moved away.
  f->md5_ = Md5Hex(scheme);
  f->raw_ = std::move(scheme);
  f->scheme_ = std::move(m);
  f->stop_ = uint32_t(uint64_t(stop));
  return f;
}

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t p) const {
  std::vector<int64_t> out;
  auto it = scheme_.find(std::to_string(p));
  if (it == scheme_.end()) return out;
  std::string_view list = it->second;
  for (;;) {
    const size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    const size_t dash = entry.find('-');
    // Exactly one dash is required, so "5" and "-5-10" are both skipped.
    if (dash != std::string_view::npos && entry.find('-', dash + 1) == std::string_view::npos) {
      int64_t lo = 0, hi = 0;
      if (ParseInt64(entry.substr(0, dash), &lo) && ParseInt64(entry.substr(dash + 1), &hi)) {
        if (lo > hi) std::swap(lo, hi);
        if (lo > 0) {
          // The upper bound is excluded: 100-400 gives 100 to 399. Equal bounds bypass
          // RandomBelow, which would otherwise divide by zero.
          int64_t size = lo == hi ? lo : lo + int64_t(RandomBelow(uint64_t(hi - lo)));
          out.push_back(std::min(size, kMaxDrawnSize));
        }
      }
    } else if (entry == "c") {
      out.push_back(kCheckMark);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view DefaultPaddingScheme() { return kDefaultScheme; }

bool UpdatePaddingScheme(std::string scheme, PaddingSlot& slot) {
  auto f = NewPaddingFactory(std::move(scheme));
  if (!f) return false;
  slot.Store(std::move(f));
  return true;
}

}  // namespace engine::transport::anytls
