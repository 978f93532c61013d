#include "core/engine/adapter/provider/vehicle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/engine/component/profile/cachefile/cachefile.h"

namespace engine::adapter::provider {
namespace {

std::atomic<bool> g_etag{false};

Error Sys(std::string_view op, const std::string& path) {
  return SysError(Sprintf("%s %s", op, path), std::error_code(errno, std::generic_category()));
}

}  // namespace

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
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Sys("open", path);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Sys("write", path);
      close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return Sys("close", path);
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
  if (!got) co_return got.error();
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
        size_t want = buf.size();
        if (sizeLimit_ > 0) {
          auto left = static_cast<size_t>(sizeLimit_) - content.size();
          if (left == 0) break;  // the rest of a longer body is cut off
          want = std::min(want, left);
        }
        auto n = co_await resp->Body->Read(std::span(buf.data(), want));
        if (!n) {
          if (Is(n.error(), ErrEOF)) break;
          co_return n.error();
        }
        content.append(reinterpret_cast<const char*>(buf.data()), *n);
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
