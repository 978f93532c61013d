/*
 * Answers name lookups from a hosts file held in memory as a map from normalized name to address
 * texts. Each lookup takes the lock, lets RefreshLocked decide whether the table may still be
 * used, and then copies the entry out. A reread builds a new table beside the old one and swaps it
 * in at the end.
 */
#include "core/engine/component/resolver/hosts/hosts.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/engine/common/netip/netip.h"

namespace engine::component::resolver::hosts {
namespace {

constexpr auto kCacheMaxAge = std::chrono::seconds(5);
constexpr size_t kReadBuffer = 65536;

// Lower-cased, with a final dot when the name has an inner one.
std::string AbsoluteLower(std::string_view name) {
  std::string out(name);
  // The cast matters: tolower on a negative char is undefined.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Table keys and queries both pass through here, so "a.example" and "A.example." meet at
  // "a.example.", while "single" stays bare.
  if (out.find('.') != std::string::npos && out.back() != '.') out.push_back('.');
  return out;
}

void ParseLine(std::string_view line, std::map<std::string, std::vector<std::string>, std::less<>>& out) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> fields;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) i++;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  // An address with no name after it adds nothing.
  if (fields.size() < 2) return;
  auto ip = IP::Parse(fields[0]);
  if (!ip) return;
  // Stores the parsed form, so 2001:db8::0001 is kept as 2001:db8::1. A name on several lines
  // gathers its addresses in file order.
  std::string addr = ip->String();
  for (size_t f = 1; f < fields.size(); f++) out[AbsoluteLower(fields[f])].push_back(addr);
}

}  // namespace

File::File(std::string path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void File::SetPath(std::string path) {
  std::lock_guard lk(mu_);
  path_ = std::move(path);
}

// The caller must hold mu_. The cheapest check comes first: age, then time and size, then a full
// read.
void File::RefreshLocked() {
  SystemTime now = clock_();
  // An empty table is not accepted on age alone, so a file that was absent is looked for at each
  // lookup.
  if (now < expire_ && read_path_ == path_ && !names_.empty()) return;
  struct stat st {};
  bool have_stat = ::stat(path_.c_str(), &st) == 0;
  int64_t mtime = have_stat ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;
  int64_t size = have_stat ? int64_t(st.st_size) : 0;
  if (have_stat && read_path_ == path_ && mtime == mtime_ns_ && size == size_ && !read_path_.empty()) {
    expire_ = now + kCacheMaxAge;
    return;
  }
  // Filled apart from names_, so the early return below leaves the old table whole.
  std::map<std::string, std::vector<std::string>, std::less<>> names;
  FILE* f = std::fopen(path_.c_str(), "rb");
  if (!f) {
    // Other failures keep the last good table; the next lookup tries again.
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return;
  } else {
    std::vector<char> buf(kReadBuffer);
    size_t have = 0;
    for (;;) {
      size_t n = std::fread(buf.data() + have, 1, buf.size() - have, f);
      if (n == 0) {
        // Leftover bytes at the end are a last line without a line feed; after a read error they
        // could be a cut line and are dropped.
        if (have > 0 && !std::ferror(f)) ParseLine(std::string_view(buf.data(), have), names);
        break;
      }
      have += n;
      size_t start = 0;
      for (size_t i = 0; i < have; i++) {
        if (buf[i] != '\n') continue;
        ParseLine(std::string_view(buf.data() + start, i - start), names);
        start = i + 1;
      }
      // A line longer than the whole buffer ends the reading.
      if (start == 0 && have == buf.size()) break;
      // Moves the unfinished line to the front so the next read continues it; source and target
      // may overlap, hence memmove.
      std::memmove(buf.data(), buf.data() + start, have - start);
      have -= start;
    }
    std::fclose(f);
  }
  names_ = std::move(names);
  read_path_ = path_;
  expire_ = now + kCacheMaxAge;
  // This stamp was taken before the read, so a write that lands during the read can still show as
  // a change at the next check.
  mtime_ns_ = mtime;
  size_ = size;
}

std::vector<std::string> File::Lookup(std::string_view host) {
  std::lock_guard lk(mu_);
  RefreshLocked();
  if (names_.empty()) return {};
  auto it = names_.find(AbsoluteLower(host));
  if (it == names_.end()) return {};
  return it->second;
}

std::string DefaultPath() { return "/etc/hosts"; }

File& System() {
  // Never deleted, so lookups still work while other statics are being destroyed at exit.
  static File* f = new File(DefaultPath());
  return *f;
}

std::vector<std::string> LookupStaticHost(std::string_view host) { return System().Lookup(host); }

}  // namespace engine::component::resolver::hosts
