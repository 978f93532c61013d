/*
 * Fetches one entry of a geo list file by its code and keeps the decoded record in memory.
 * LoadSiteByPath and LoadIPByPath go through LoadOne, which asks the cache, then has Decode run
 * emitBytes over a Scanner, and decodes the one entry that comes back. When the scan fails on a
 * read or on the layout, LoadOne takes the bytes from the standard loader's ReadAsset, decodes
 * them all and searches the result. Each loader owns its two caches, and a failed lookup is not
 * stored, so the next call tries the file again.
 */
#include "core/engine/component/geodata/memconservative/memconservative.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/engine/component/geodata/standard/standard.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"

namespace engine::component::geodata::memconservative {

// LoadOne branches on these values with ==: errCodeNotFound ends the lookup, while the other four
// lead to the whole-file decode.
const Error errCodeNotFound = NewError("code not found");
const Error errFailedToReadBytes = NewError("failed to read bytes");
const Error errFailedToReadExpectedLenBytes = NewError("failed to read expected length of bytes");
const Error errInvalidGeodataFile = NewError("invalid geodata file");
const Error errInvalidGeodataVarintLength = NewError("invalid geodata varint length");

namespace {

using router::EqualFold;

// A read buffer over a file descriptor that can skip forward by seeking.
class Scanner {
 public:
  // For a pipe or other non-regular file size_ keeps UINT64_MAX, so the checks against Left() pass
  // and a short read reports the end instead.
  explicit Scanner(int fd) : fd_(fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }

  enum Got { kOk, kEOF, kShort, kError };

  Got ReadByte(uint8_t* b) {
    if (pos_ == len_ && !Fill()) return err_ ? kError : kEOF;
    *b = buf_[pos_++];
    consumed_++;
    return kOk;
  }
  // kEOF when nothing at all was left, kShort when the file ended part-way.
  Got ReadFull(uint8_t* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == len_ && !Fill()) return err_ ? kError : (got == 0 ? kEOF : kShort);
      size_t take = std::min(n - got, len_ - pos_);
      std::memcpy(dst + got, buf_ + pos_, take);
      pos_ += take;
      got += take;
      consumed_ += take;
    }
    return kOk;
  }
  bool Skip(uint64_t k) {
    size_t buffered = len_ - pos_;
    if (k <= buffered) {
      pos_ += k;
      consumed_ += k;
      return true;
    }
    // The descriptor already stands past the buffered bytes, so the seek covers just the rest:
    // with 100 bytes buffered and k = 250 it moves 150.
    uint64_t move = k - buffered;
    // off_t is signed; a larger value would turn negative and seek backwards.
    if (move > static_cast<uint64_t>(INT64_MAX)) return false;
    // Seeking past the end of a regular file succeeds; the next ReadByte then returns kEOF.
    if (lseek(fd_, static_cast<off_t>(move), SEEK_CUR) < 0) return false;
    pos_ = len_ = 0;
    consumed_ += k;
    return true;
  }
  // The bytes the file still holds (unbounded for a file of unknown size); lengths read from
  // the file are checked against it before anything is allocated for them.
  uint64_t Left() const {
    if (size_ == UINT64_MAX) return UINT64_MAX;
    // After a skip past the end consumed_ exceeds size_, and the plain subtraction would wrap to a
    // huge number.
    return size_ > consumed_ ? size_ - consumed_ : 0;
  }

 private:
  bool Fill() {
    for (;;) {
      ssize_t n = read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err_ = true;
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  uint8_t buf_[16384];
  size_t pos_ = 0, len_ = 0;
  uint64_t size_ = UINT64_MAX, consumed_ = 0;
  bool err_ = false;
};

Error ReadErr(Scanner::Got g, bool inside_value) {
  if (g == Scanner::kEOF) return inside_value ? errFailedToReadExpectedLenBytes : errCodeNotFound;
  if (g == Scanner::kShort) return errFailedToReadExpectedLenBytes;
  return errFailedToReadBytes;
}

// The varint bytes (up to the first byte below 0x80) and their value.
Result<uint64_t> ReadVarint(Scanner& s, std::string* raw) {
  for (;;) {
    uint8_t b;
    auto g = s.ReadByte(&b);
    if (g != Scanner::kOk) return ReadErr(g, false);
    raw->push_back(static_cast<char>(b));
    // A 64-bit value takes at most ten bytes of seven bits, so an eleventh byte is refused before
    // it can be shifted.
    if (raw->size() > 10) return errInvalidGeodataVarintLength;
    if (b < 0x80) break;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < raw->size(); i++) {
    uint64_t part = static_cast<uint8_t>((*raw)[i]) & 0x7f;
    // Nine bytes carry 63 bits, which leaves the tenth room for a single bit.
    if (i == 9 && part > 1) return errInvalidGeodataVarintLength;
    v |= part << (7 * i);
  }
  return v;
}

// Walks the list entry by entry and returns the first one whose code matches, byte for byte as
// stored but without the list's own tag and length. An entry is expected to begin with its code
// field; K below is what follows that field. With L = 20 and code "cn", C = 2 and n = 1, so K = 20
// - 2 - 1 - 1 = 16.
Result<std::string> emitBytes(Scanner& s, std::string_view code) {
  for (;;) {
    uint8_t b;
    auto g = s.ReadByte(&b);
    if (g != Scanner::kOk) return ReadErr(g, false);
    if (b != 0x0A) return errInvalidGeodataFile;
    std::string raw;
    auto entry_len = ReadVarint(s, &raw);
    if (!entry_len) return entry_len.error();
    g = s.ReadByte(&b);
    if (g != Scanner::kOk) return ReadErr(g, false);
    if (b != 0x0A) return errInvalidGeodataFile;
    std::string code_raw;
    auto code_len = ReadVarint(s, &code_raw);
    if (!code_len) return code_len.error();
    const uint64_t L = *entry_len, C = *code_len, n = code_raw.size();
    // The entry must hold its own code field; anything else is a damaged file.
    if (C > L || L - C < n + 1) return errInvalidGeodataFile;
    if (C > s.Left()) return errFailedToReadExpectedLenBytes;  // as the short read would end
    std::string entry_code(C, '\0');
    g = s.ReadFull(reinterpret_cast<uint8_t*>(entry_code.data()), C);
    if (g != Scanner::kOk && C > 0) return ReadErr(g, g == Scanner::kShort);
    const uint64_t K = L - C - n - 1;
    if (EqualFold(entry_code, code)) {
      if (K > s.Left()) return errFailedToReadExpectedLenBytes;
      std::string out;
      out.reserve(L);
      out.push_back(0x0A);
      // The length bytes are copied as read, not encoded anew, so a varint longer than needed
      // still adds up to L.
      out += code_raw;
      out += entry_code;
      out.resize(L);
      g = s.ReadFull(reinterpret_cast<uint8_t*>(out.data()) + (L - K), K);
      if (g != Scanner::kOk && K > 0) return g == Scanner::kError ? errFailedToReadBytes : errFailedToReadExpectedLenBytes;
      return out;
    }
    if (!s.Skip(K)) return errFailedToReadBytes;
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return s;
}

bool IsScanLayoutError(const Error& e) {
  return e == errFailedToReadBytes || e == errFailedToReadExpectedLenBytes || e == errInvalidGeodataFile ||
         e == errInvalidGeodataVarintLength;
}

// Both list kinds share the walk; Rec is GeoSite or GeoIP.
template <class Rec, class List, class DecodeOne, class DecodeAll, class Pick>
Result<Rec> LoadOne(Cache<Rec>& cache, std::atomic<int>& opens, std::string_view filename, std::string_view code,
                    const char* kind, const char* not_found_fmt, DecodeOne decode_one, DecodeAll decode_all,
                    Pick pick) {
  std::string path = constant::Path().Resolve(filename);
  // "cn" and "CN" give one key, matching the case-blind comparison in the scan.
  std::string key = Lower(path + ":" + std::string(code));
  if (auto hit = cache.Get(key)) return std::move(*hit);
  auto wrap = [&](const Error& e) {
    return Errorf("failed to decode geodata file: %s, base error: %s", filename, e.Message());
  };
  opens++;
  auto raw = Decode(path, code);
  if (raw) {
    auto rec = decode_one(router::Bytes(*raw));
    if (!rec) return wrap(rec.error());
    // The cache gets a copy, because the record itself is moved out to the caller.
    cache.Set(key, *rec);
    return std::move(*rec);
  }
  if (raw.error() == errCodeNotFound) return wrap(Errorf(not_found_fmt, code, " not found in ", filename));
  // An error outside the scan's own set, such as a file that cannot be opened, is returned without
  // trying the fallback.
  if (!IsScanLayoutError(raw.error())) return wrap(raw.error());
  log::Warnln("failed to decode %s file: %s%s", kind, filename, ", fallback to the original ReadFile method");
  auto data = standard::ReadAsset(path);
  if (!data) return wrap(data.error());
  Result<List> all = decode_all(router::Bytes(*data));
  // The decoded records hold their own copies of the text, so the file's bytes can be freed before
  // the search.
  data = std::string();
  if (!all) return wrap(all.error());
  for (auto& e : all->entry) {
    if (EqualFold(e.country_code, code)) {
      Rec r = std::move(e);
      cache.Set(key, r);
      return pick(std::move(r));
    }
  }
  return wrap(Errorf(not_found_fmt, code, " not found in ", filename));
}

}  // namespace

Result<std::string> Decode(const std::string& path, std::string_view code) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Errorf("failed to open file: %s, base error: %s", path,
                  SysError("open " + path, std::error_code(errno, std::generic_category())).Message());
  }
  // The Scanner carries its 16 KiB buffer inside, so it is put on the heap rather than the stack.
  auto s = std::make_unique<Scanner>(fd);
  auto r = emitBytes(*s, code);
  close(fd);
  return r;
}

// The scan works on a descriptor and seeks in it, so byte input is refused without being looked
// at.
Result<std::vector<router::CIDR>> memConservativeLoader::LoadIPByBytes(std::span<const uint8_t>, std::string_view) {
  return NewError("memConservative do not support LoadIPByBytes");
}

Result<std::vector<router::Domain>> memConservativeLoader::LoadSiteByBytes(std::span<const uint8_t>, std::string_view) {
  return NewError("memConservative do not support LoadSiteByBytes");
}

Result<std::vector<router::CIDR>> memConservativeLoader::LoadIPByPath(std::string_view filename, std::string_view country) {
  auto r = LoadOne<router::GeoIP, router::GeoIPList>(
      geoipcache_, opens_, filename, country, "geoip", "country code %s%s%s", router::DecodeGeoIP,
      router::DecodeGeoIPList, [](router::GeoIP g) { return g; });
  if (!r) return r.error();
  return std::move(r->cidr);
}

Result<std::vector<router::Domain>> memConservativeLoader::LoadSiteByPath(std::string_view filename, std::string_view list) {
  auto r = LoadOne<router::GeoSite, router::GeoSiteList>(
      geositecache_, opens_, filename, list, "geosite", "list %s%s%s", router::DecodeGeoSite,
      router::DecodeGeoSiteList, [](router::GeoSite g) { return g; });
  if (!r) return r.error();
  return std::move(r->domain);
}

// The caches belong to the loader, so a new one starts with nothing stored and Opens() at 0.
LoaderImplementationPtr newMemConservativeLoader() { return std::make_unique<memConservativeLoader>(); }

}  // namespace engine::component::geodata::memconservative
