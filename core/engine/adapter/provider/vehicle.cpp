#include "core/engine/adapter/provider/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/constant/path/path.h"

namespace engine::adapter::provider {
namespace {

std::atomic<bool> g_etag{false};

Error Sys(std::string_view op, const std::string& path) {
  return SysError(Sprintf("%s %s", op, path), std::error_code(errno, std::generic_category()));
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out(url);
  size_t scheme = out.find("://");
  size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  size_t cut = out.find_first_of("?#", host);
  if (cut != std::string::npos) out.resize(cut);
  size_t path = out.find('/', host);
  size_t at = out.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at != std::string::npos && at >= host) out.erase(host, at + 1 - host);
  return out;
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t mark = text.find("://", pos);
    if (mark == std::string_view::npos) break;
    size_t start = mark;
    while (start > pos && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                           text[start - 1] == '-' || text[start - 1] == '.')) {
      start--;
    }
    size_t end = text.find_first_of(" \t\r\n\"'<>`", mark);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(pos, start - pos));
    out += RedactURL(text.substr(start, end - start));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

Result<std::string> SafeProviderPath(std::string_view path) {
  auto& home = constant::Path();
  std::string resolved = home.Resolve(path);
  if (!home.IsSafePath(resolved)) return home.ErrNotSafePath(resolved);
  return resolved;
}

Error RedactedError(const Error& err) {
  std::string text = RedactURLs(err.Message());
  if (text == err.Message()) return err;
  return NewError(std::move(text), err.Kind());
}

void SetETag(bool on) { g_etag.store(on); }
bool ETag() { return g_etag.load(); }

Result<void> SafeWrite(const std::string& path, std::string_view content) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return SysError(Sprintf("mkdir %s", dir.string()), ec);
      chmod(dir.c_str(), 0755);
    }
  }
  // Written beside the file and renamed over it, so a reader (or a crash) never sees half a
  // file; owner-only, since subscription content carries credentials.
  const std::string tmp = path + ".tmp";
  // Made afresh and never through a link: a link planted at the name would otherwise
  // have the content written wherever it leads.
  (void)unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Sys("open", tmp);
  fchmod(fd, 0600);  // a ".tmp" left behind by an older run keeps its own mode otherwise
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Sys("write", tmp);
      close(fd);
      unlink(tmp.c_str());
      return e;
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    Error e = Sys("close", tmp);
    unlink(tmp.c_str());
    return e;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Sys("rename", path);
    unlink(tmp.c_str());
    return e;
  }
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Sys("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Sys("read", path);
      close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::optional<SystemTime> ModTime(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(since));
}

awaitable<Result<VehicleRead>> FileVehicle::Read(Context, HashType) {
  std::string path = path_;
  auto read = [path] { return ReadWholeFile(path); };
  auto got = co_await RunBlocking(read);
  if (!got) co_return got.error();
  VehicleRead out;
  out.hash = common::utils::MakeHash(*got);
  out.content = std::move(*got);
  co_return out;
}

awaitable<Result<VehicleRead>> HTTPVehicle::Read(Context parent, HashType old_hash) {
  namespace http = component::http;
  namespace cachefile = component::profile::cachefile;
  auto [ctx, cancel] = WithTimeout(parent, timeout_);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } guard{cancel};

  http::Header header = header_;
  bool conditional = false;
  const bool etag = ETag();
  cachefile::CacheFilePtr cache;
  if (etag) cache = co_await cachefile::CacheAsync();
  if (etag && old_hash.IsValid() && cache) {
    cachefile::EtagWithHash record = cache->GetETagWithHash(url_);
    if (record.Hash == old_hash && !record.ETag.empty()) {
      header["If-None-Match"] = {record.ETag};
      conditional = true;
    }
  }

  std::vector<http::Option> options{http::WithSpecialProxy(proxy_)};
  auto got = co_await http::HttpRequest(ctx, url_, "GET", std::move(header), nullptr, std::move(options));
  if (!got) co_return RedactedError(got.error());
  http::ResponsePtr resp = *got;
  struct CloseBody {
    std::shared_ptr<http::Body> b;
    ~CloseBody() {
      if (b) (void)b->Close();
    }
  } body_guard{resp->Body};
  if (inRead_) inRead_(*resp);

  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) {
    std::string content;
    if (resp->Body) {
      std::vector<uint8_t> buf(32768);
      for (;;) {
        auto n = co_await resp->Body->Read(std::span(buf.data(), buf.size()));
        if (!n) {
          if (Is(n.error(), ErrEOF)) break;
          co_return RedactedError(n.error());
        }
        content.append(reinterpret_cast<const char*>(buf.data()), *n);
        // A body cut at the limit would be parsed and stored as if whole, replacing good
        // content with a broken part: the fetch fails and the old content stays.
        if (content.size() > static_cast<size_t>(sizeLimit_)) {
          co_return Errorf("size limit %d exceeded", sizeLimit_);
        }
      }
    }
    VehicleRead out;
    out.hash = common::utils::MakeHash(content);
    if (etag && cache) {
      // Named first: a temporary inside the co_await expression would be destroyed twice.
      cachefile::EtagWithHash record{out.hash, resp->HeaderValue("ETag"), std::chrono::system_clock::now()};
      std::string url = url_;
      co_await cache->SetETagWithHash(std::move(url), std::move(record));
    }
    out.content = std::move(content);
    co_return out;
  }
  if (resp->StatusCode == 304 && conditional) {
    VehicleRead out;
    out.hash = old_hash;
    co_return out;
  }
  co_return NewError(resp->Status);
}

std::shared_ptr<FileVehicle> NewFileVehicle(std::string path) { return std::make_shared<FileVehicle>(std::move(path)); }

std::shared_ptr<HTTPVehicle> NewHTTPVehicle(std::string url, std::string path, std::string proxy,
                                            component::http::Header header, Duration timeout, int64_t size_limit) {
  return std::make_shared<HTTPVehicle>(std::move(url), std::move(path), std::move(proxy), std::move(header), timeout,
                                       size_limit);
}

}  // namespace engine::adapter::provider
