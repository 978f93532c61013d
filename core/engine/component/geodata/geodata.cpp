/*
 * Fetches and checks the geo data files and turns rule texts into cached matchers. An Init call
 * ensures that its file exists and has passed a check, downloading a replacement when it has not.
 * The matcher loaders look in an index by exact text first, then go through single-flight groups
 * that read the file with the configured loader. Settings, loader registry, check results and
 * caches are process-wide. A download runs on the engine loop while its caller blocks, so an Init
 * call that needs one has to run on another thread.
 */
#include "core/engine/component/geodata/geodata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/engine/common/singleflight/singleflight.h"
#include "core/engine/component/geodata/memconservative/memconservative.h"
#include "core/engine/component/geodata/standard/standard.h"
#include "core/engine/component/http/http.h"
#include "core/engine/component/mmdb/mmdb.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"

namespace engine::component::geodata {
namespace {

using router::DomainMatcherPtr;
using router::IPMatcherPtr;
using DomainList = std::shared_ptr<const std::vector<router::Domain>>;

// mu guards all the fields; the accessors below go through Read and Write, which lock for one
// field at a time.
struct Settings {
  std::mutex mu;
  bool geodata_mode = false;
  std::string loader = "memconservative";
  std::string site_matcher = "succinct";
  std::string geoip_url, geosite_url, mmdb_url, asn_url;
};
// Allocated once and never freed, so threads still running at process exit do not meet a destroyed
// object. V, Reg and C follow the same pattern.
Settings& S() {
  static auto* s = new Settings();
  return *s;
}
template <class T>
T Read(T Settings::*field) {
  // The field is returned as a copy made under the lock, so the caller keeps no reference into the
  // shared struct.
  std::lock_guard l(S().mu);
  return S().*field;
}
template <class T>
void Write(T Settings::*field, T v) {
  std::lock_guard l(S().mu);
  S().*field = std::move(v);
}

// Set at the start of the matching Init call, so they record that the data was asked for, even
// when the file then cannot be obtained.
std::atomic<bool> geoip_enable{false}, geosite_enable{false}, asn_enable{false};

// Remembers which files have passed their check. Each Init call holds its mutex to the end,
// download included, so a second caller waits and then finds the file in place. The two GeoIP
// formats share one number: after a change of mode it no longer fits, and the file of the new mode
// is checked.
struct Verified {
  std::mutex site_mu, ip_mu, asn_mu;
  bool site = false;
  bool asn = false;
  int ip = 0;  // 1: the GeoIP list file, 2: the MaxMind country database
};
Verified& V() {
  static auto* v = new Verified();
  return *v;
}

struct Registry {
  std::mutex mu;
  std::map<std::string, LoaderCreator, std::less<>> m;
};
Registry& Reg() {
  // The language runs this initializer once even when several threads arrive first together, so
  // the built-in loaders are entered without taking mu.
  static auto* r = [] {
    auto* r = new Registry();
    r->m["standard"] = standard::New;
    r->m["memconservative"] = memconservative::newMemConservativeLoader;
    return r;
  }();
  return *r;
}

// Matchers by the exact text a rule gave, so a rule's lookup on every match is one hash
// and a shared lock; emptied with the caches.
template <class P>
class TextIndex {
 public:
  // Null means that the text is not indexed, so a null matcher is indistinguishable from a miss.
  P Find(std::string_view text) const {
    std::shared_lock l(mu_);
    auto it = m_.find(text);
    return it == m_.end() ? nullptr : it->second;
  }
  // Read before building: a matcher built from before a clear is not entered after it.
  uint64_t Generation() const {
    std::shared_lock l(mu_);
    return gen_;
  }
  void Put(std::string_view text, P p, uint64_t gen) {
    std::unique_lock l(mu_);
    // emplace keeps an entry that is already there: when two threads build the same text, the
    // first to arrive stays. A matcher begun at generation 4 is dropped if a clear has since moved
    // gen_ to 5.
    if (gen == gen_) m_.emplace(std::string(text), std::move(p));
  }
  void Clear() {
    std::unique_lock l(mu_);
    m_.clear();
    gen_++;
  }

 private:
  // The transparent hash, together with equal_to<>, lets Find search by string_view without
  // building a std::string for each lookup.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  mutable std::shared_mutex mu_;
  uint64_t gen_ = 0;
  std::unordered_map<std::string, P, Hash, std::equal_to<>> m_;
};

// domain_lists holds whole lists by name, so "cn" and "cn@ads" can share one read of the file.
// site_matchers holds what was built from a list and its attributes, without negation, and the
// text indexes hold the final matcher.
struct Caches {
  common::singleflight::Group<DomainList> domain_lists{true};
  common::singleflight::Group<DomainMatcherPtr> site_matchers{true};
  common::singleflight::Group<IPMatcherPtr> ip_matchers{true};
  TextIndex<DomainMatcherPtr> site_texts;
  TextIndex<IPMatcherPtr> ip_texts;
};
Caches& C() {
  static auto* c = new Caches();
  return *c;
}

// Folds ASCII letters alone; the bytes of UTF-8 sequences pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return out;
}
// A text of blanks alone gives an empty string. The casts to unsigned char are needed because
// std::isspace is undefined for negative values.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// True only when the file does not exist. Other stat failures, such as a denied directory, count
// as present, so they do not start a download.
bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<void> Remove(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return SysError("remove " + path, std::error_code(errno, std::generic_category()));
  return Ok();
}

// Runs on the engine loop and hands its result to the waiting thread. The arguments are taken by
// value because the waiter may give up and return while the coroutine is still running.
awaitable<void> RunDownload(std::string url, std::shared_ptr<std::promise<Result<Download>>> p,
                            std::shared_ptr<std::atomic<bool>> started) {
  // Set before the first await, so the waiter can tell a slow download from a loop that is not
  // running.
  started->store(true);
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(90));
  auto r = co_await DownloadBytes(ctx, std::move(url));
  cancel();
  p->set_value(std::move(r));
}

}  // namespace

void SetGeodataMode(bool on) { Write(&Settings::geodata_mode, on); }
bool GeodataMode() { return Read(&Settings::geodata_mode); }
// The short form "memc" is stored under its full name. Other names are stored unchecked; an
// unknown one fails later in GetGeoDataLoader.
void SetLoader(std::string name) { Write(&Settings::loader, name == "memc" ? std::string("memconservative") : std::move(name)); }
std::string LoaderName() { return Read(&Settings::loader); }
void SetSiteMatcher(std::string name) {
  // "hybrid" counts as "mph", and a name that is neither selects "succinct", so the setting has
  // just two possible values.
  Write(&Settings::site_matcher, std::string(name == "mph" || name == "hybrid" ? "mph" : "succinct"));
}
std::string SiteMatcher() { return Read(&Settings::site_matcher); }
void SetGeoIpUrl(std::string url) { Write(&Settings::geoip_url, std::move(url)); }
std::string GeoIpUrl() { return Read(&Settings::geoip_url); }
void SetGeoSiteUrl(std::string url) { Write(&Settings::geosite_url, std::move(url)); }
std::string GeoSiteUrl() { return Read(&Settings::geosite_url); }
void SetMmdbUrl(std::string url) { Write(&Settings::mmdb_url, std::move(url)); }
std::string MmdbUrl() { return Read(&Settings::mmdb_url); }
void SetASNUrl(std::string url) { Write(&Settings::asn_url, std::move(url)); }
std::string ASNUrl() { return Read(&Settings::asn_url); }

bool GeoIpEnable() { return geoip_enable.load(); }
bool GeoSiteEnable() { return geosite_enable.load(); }
bool ASNEnable() { return asn_enable.load(); }

// Registering a name again replaces its creator, the built-in ones included.
void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator) {
  std::lock_guard l(Reg().mu);
  Reg().m[std::move(name)] = std::move(creator);
}

Result<std::vector<router::Domain>> Loader::LoadGeoSite(std::string_view list) {
  constant::Path().GeoSite();
  return LoadSiteByPath(constant::Path().GeoSiteName(), list);
}

Result<std::vector<router::CIDR>> Loader::LoadGeoIP(std::string_view country) {
  constant::Path().GeoIP();
  return LoadIPByPath(constant::Path().GeoIPName(), country);
}

Result<LoaderPtr> GetGeoDataLoader(std::string_view name) {
  LoaderCreator make;
  {
    std::lock_guard l(Reg().mu);
    auto it = Reg().m.find(name);
    if (it == Reg().m.end()) return Errorf("unable to locate GeoData loader %s", name);
    // Copied so that the creator runs after the lock is released; it could otherwise deadlock by
    // registering a loader itself.
    make = it->second;
  }
  return std::make_shared<Loader>(make());
}

// ---- Files -------------------------------------------------------------------------------

awaitable<Result<Download>> DownloadBytes(Context ctx, std::string url, size_t limit) {
  // Arguments named first: GCC 12 may destroy temporaries of a co_await call twice.
  std::string method = "GET";
  http::Header header;
  std::shared_ptr<http::Reader> no_body;
  std::vector<http::Option> options;
  auto resp = co_await http::HttpRequest(ctx, std::move(url), method, header, no_body, options);
  if (!resp) co_return resp.error();
  Download d;
  // The status is passed on without being judged, so a 404 with a body is a success here and
  // callers must look at it.
  d.status = (*resp)->StatusCode;
  d.status_text = (*resp)->Status;
  auto body = (*resp)->Body;
  // A response without a body is returned with its status and empty content.
  if (!body) co_return d;
  std::vector<uint8_t> buf(65536);
  Error err;
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) {
      // The end of the stream is the normal way out and leaves err empty; other read errors
      // discard what was received.
      if (n.error().Kind() != ErrorKind::kEOF && !Is(n.error(), ErrEOF)) err = n.error();
      break;
    }
    // Tested before appending, so the body never grows past the limit. With a limit of 100000 and
    // 65536 bytes held, 34464 more are accepted and 34465 are refused.
    if (d.body.size() + *n > limit) {
      err = Errorf("response body is larger than %d bytes", limit);
      break;
    }
    d.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)body->Close();
  if (err) co_return err;
  co_return d;
}

// Writes the data beside the target and renames it into place, so the target keeps its old content
// until the new file is complete and checked. The failure paths after the open remove the
// temporary file. The check is given the temporary path, not the final one.
Result<void> ReplaceFile(const std::string& path, std::string_view data, unsigned mode, const FileCheck& check) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return SysError("open " + tmp, std::error_code(errno, std::generic_category()));
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered, so done advances by what was accepted; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is built before close and remove, as either may overwrite errno.
      auto e = SysError("write " + tmp, std::error_code(errno, std::generic_category()));
      ::close(fd);
      std::remove(tmp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A rejected file must not reach the rename, which would replace a usable one.
  if (check) {
    if (auto r = check(tmp); !r) {
      std::remove(tmp.c_str());
      return r.error();
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = SysError("rename " + tmp, std::error_code(errno, std::generic_category()));
    std::remove(tmp.c_str());
    return e;
  }
  return Ok();
}

Result<void> downloadToPath(const std::string& url, const std::string& path, const FileCheck& check) {
  // The download runs on the loop; this thread waits for it, so it must not be the loop.
  if (OnLoop()) return NewError("geo download must not run on the engine loop");
  // Shared with the coroutine because this function can return on a timeout while the download
  // goes on and later sets the promise.
  auto p = std::make_shared<std::promise<Result<Download>>>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto fut = p->get_future();
  Post([url, p, started] { Spawn(RunDownload(url, p, started)); });
  // Without a thread running the loop the download would never start.
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready && !started->load()) {
    return NewError("the engine loop is not running");
  }
  // The first wait fails only when nothing has started after 5 seconds, so a slow download gets
  // here. Its own limit of 90 seconds is shorter than this wait, so normally its error is reported
  // and not this general one.
  if (fut.wait_for(std::chrono::seconds(95)) != std::future_status::ready) return NewError("download timed out");
  auto d = fut.get();
  if (!d) return d.error();
  if (d->status != 200) return Errorf("bad response status: %s", d->status_text);
  // Only a 200 response gets this far, so an error page is never written over the data file.
  return ReplaceFile(path, d->body, 0644, check);
}

Result<void> CheckMMDB(const std::string& path) {
  auto r = mmdb::Reader::Open(path);
  if (!r) return r.error();
  return Ok();
}

// Reads the list "cn" straight from the given path with the standard loader, whatever loader is
// configured. It has to avoid the matcher caches because it judges a temporary file that is not
// yet in use.
Result<void> CheckGeoIPList(const std::string& path) {
  auto r = standard::New()->LoadIPByPath(path, "cn");
  if (!r) return r.error();
  return Ok();
}

// The counterpart for the site list, also run on the temporary file before the rename.
Result<void> CheckGeoSiteList(const std::string& path) {
  auto r = standard::New()->LoadSiteByPath(path, "cn");
  if (!r) return r.error();
  return Ok();
}

// ---- Init --------------------------------------------------------------------------------

Result<void> InitGeoSite() {
  geosite_enable = true;
  // Held during the download as well, so concurrent calls do not fetch the same file twice.
  std::lock_guard l(V().site_mu);
  std::string path = constant::Path().GeoSite();
  if (Missing(path)) {
    log::Infoln("Can't find GeoSite.dat, start download");
    if (auto r = downloadToPath(GeoSiteUrl(), path, CheckGeoSiteList); !r) {
      return Errorf("can't download GeoSite.dat: %s", r.error().Message());
    }
    log::Infoln("Download GeoSite.dat finish");
    // An earlier check says nothing about the new file, so Verify has to run again below.
    V().site = false;
  }
  if (!V().site) {
    if (auto r = Verify(constant::Path().GeoSiteName()); !r) {
      log::Warnln("GeoSite.dat invalid, remove and download: %s", r.error().Message());
      // The bad file goes first. If the download then fails, the next call finds the file missing
      // and begins with a download.
      if (auto rm = Remove(path); !rm) return Errorf("can't remove invalid GeoSite.dat: %s", rm.error().Message());
      if (auto d = downloadToPath(GeoSiteUrl(), path, CheckGeoSiteList); !d) {
        return Errorf("can't download GeoSite.dat: %s", d.error().Message());
      }
      // Drops what was loaded from the removed file, so later rules read the new one.
      ClearGeoSiteCache();
    }
    // After a replacement Verify is not repeated: CheckGeoSiteList has already accepted the file
    // before it was renamed into place.
    V().site = true;
  }
  return Ok();
}

Result<void> InitGeoIP() {
  geoip_enable = true;
  std::lock_guard l(V().ip_mu);
  // The mode selects one of two files: the GeoIP list, or the MaxMind country database. Only the
  // selected one is looked for, downloaded and checked.
  if (GeodataMode()) {
    std::string path = constant::Path().GeoIP();
    if (Missing(path)) {
      log::Infoln("Can't find GeoIP.dat, start download");
      if (auto r = downloadToPath(GeoIpUrl(), path, CheckGeoIPList); !r) {
        return Errorf("can't download GeoIP.dat: %s", r.error().Message());
      }
      log::Infoln("Download GeoIP.dat finish");
      V().ip = 0;
    }
    // Also true for the value 2 left by the database mode, so switching to the list checks it.
    if (V().ip != 1) {
      if (auto r = Verify(constant::Path().GeoIPName()); !r) {
        log::Warnln("GeoIP.dat invalid, remove and download: %s", r.error().Message());
        if (auto rm = Remove(path); !rm) return Errorf("can't remove invalid GeoIP.dat: %s", rm.error().Message());
        if (auto d = downloadToPath(GeoIpUrl(), path, CheckGeoIPList); !d) {
          return Errorf("can't download GeoIP.dat: %s", d.error().Message());
        }
        // The matchers are built from this list, so those loaded before the replacement must not
        // be served.
        ClearGeoIPCache();
      }
      V().ip = 1;
    }
    return Ok();
  }
  std::string path = constant::Path().MMDB();
  if (Missing(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (auto r = downloadToPath(MmdbUrl(), path, CheckMMDB); !r) return Errorf("can't download MMDB: %s", r.error().Message());
    // The database was replaced on disk, so the reader has to be told; the reload after an invalid
    // file below serves the same purpose.
    mmdb::ReloadIP();
  }
  if (V().ip != 2) {
    if (!mmdb::Verify(path)) {
      log::Warnln("MMDB invalid, remove and download");
      if (auto rm = Remove(path); !rm) return Errorf("can't remove invalid MMDB: %s", rm.error().Message());
      if (auto d = downloadToPath(MmdbUrl(), path, CheckMMDB); !d) return Errorf("can't download MMDB: %s", d.error().Message());
      mmdb::ReloadIP();
    }
    V().ip = 2;
  }
  return Ok();
}

// Follows the steps of the country database with its own mutex and flag, so a long GeoIP download
// does not hold it up.
Result<void> InitASN() {
  asn_enable = true;
  std::lock_guard l(V().asn_mu);
  std::string path = constant::Path().ASN();
  if (Missing(path)) {
    log::Infoln("Can't find ASN.mmdb, start download");
    if (auto r = downloadToPath(ASNUrl(), path, CheckMMDB); !r) return Errorf("can't download ASN.mmdb: %s", r.error().Message());
    log::Infoln("Download ASN.mmdb finish");
    V().asn = false;
    mmdb::ReloadASN();
  }
  if (!V().asn) {
    if (!mmdb::Verify(path)) {
      log::Warnln("ASN invalid, remove and download");
      if (auto rm = Remove(path); !rm) return Errorf("can't remove invalid ASN: %s", rm.error().Message());
      if (auto d = downloadToPath(ASNUrl(), path, CheckMMDB); !d) return Errorf("can't download ASN: %s", d.error().Message());
      mmdb::ReloadASN();
    }
    V().asn = true;
  }
  return Ok();
}

// Checks a file by loading its "CN" matcher through the configured loader, which also leaves that
// matcher cached on success. The name must equal the current GeoSite or GeoIP file name. The
// MaxMind files are not handled here; the Init calls use mmdb::Verify for them.
Result<void> Verify(std::string_view name) {
  if (name == constant::Path().GeoSiteName()) {
    auto r = LoadGeoSiteMatcher("CN");
    if (!r) return r.error();
    return Ok();
  }
  if (name == constant::Path().GeoIPName()) {
    auto r = LoadGeoIPMatcher("CN");
    if (!r) return r.error();
    return Ok();
  }
  return NewError("not support name");
}

// ---- Matchers ----------------------------------------------------------------------------

bool BooleanMatcher::Match(const router::Domain& d) const {
  for (const auto& a : d.attribute) {
    // Having the key is enough; the attribute's value plays no part.
    if (router::EqualFold(a.key, key)) return true;
  }
  return false;
}

// All the attributes must be present, and an empty list accepts every domain.
bool AttributeList::Match(const router::Domain& d) const {
  for (const auto& m : matchers) {
    if (!m.Match(d)) return false;
  }
  return true;
}

// Joins the keys in the order given, so "ads" and "cn" become "ads,cn". The result is part of a
// cache key: the same attributes in another order make a separate entry.
std::string AttributeList::String() const {
  std::string out;
  for (size_t i = 0; i < matchers.size(); i++) {
    if (i) out += ",";
    out += matchers[i].key;
  }
  return out;
}

// Blank pieces are dropped, so a rule like "cn@ @Ads" keeps the single attribute "ads".
AttributeList parseAttrs(const std::vector<std::string>& attrs) {
  AttributeList l;
  for (const auto& a : attrs) {
    std::string t = Lower(Trim(a));
    if (!t.empty()) l.matchers.push_back({std::move(t)});
  }
  return l;
}

namespace {

const Error& ErrEmptyCode() {
  static const Error e = NewError("country code could not be empty");
  return e;
}

// Drops a leading "!" from the text; true when there was one.
bool TakeNegation(std::string_view& text) {
  if (text.empty() || text[0] != '!') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

// Accepts a list name with an optional leading "!" and attributes after "@". "!CN@Ads" is split
// into the negation, the list "cn" and the attribute "ads", and is built under the key "cn@ads".
// The negated matcher is then indexed under the original text.
Result<DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view full_text) {
  if (auto hit = C().site_texts.Find(full_text)) return hit;
  const uint64_t gen = C().site_texts.Generation();
  std::string_view text = full_text;
  if (text.empty()) return ErrEmptyCode();
  const bool negate = TakeNegation(text);
  // Tested again because a lone "!" leaves nothing behind.
  if (text.empty()) return ErrEmptyCode();
  const std::string lower = Lower(text);
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t at = lower.find('@', start);
    // The last piece runs to the end of the text. "cn@" therefore gives "cn" and an empty piece,
    // which parseAttrs drops, so it loads as plain "cn" with a warning.
    pieces.push_back(lower.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  const std::string list = Trim(pieces[0]);
  const AttributeList attrs = parseAttrs(std::vector<std::string>(pieces.begin() + 1, pieces.end()));
  // Catches texts such as "@ads" or a name of blanks, which pass the earlier tests.
  if (list.empty()) return Errorf("empty listname in rule: %s", lower);
  const std::string key = attrs.IsEmpty() ? list : list + "@" + attrs.String();

  // Runs under the flight for key and enters a second one for list, so rules that differ only in
  // attributes are built separately but share the loaded domains.
  auto build = [&]() -> Result<DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: %s", key);
    auto got = C().domain_lists.DoBlocking(list, [&]() -> Result<DomainList> {
      auto loader = GetGeoDataLoader(LoaderName());
      if (!loader) return loader.error();
      auto domains = (*loader)->LoadGeoSite(list);
      if (!domains) return domains.error();
      return std::make_shared<const std::vector<router::Domain>>(std::move(*domains));
    });
    if (got.Err) {
      // Forgetting a failed load lets a later call try the file again, for example after a
      // download.
      if (!got.Shared) C().domain_lists.Forget(list);
      return got.Err;
    }
    const std::vector<router::Domain>* use = got.Val.get();
    // Declared outside the branch because use points to it until the matcher is built. The domains
    // are copied, as the cached list is shared and must stay whole.
    std::vector<router::Domain> kept;
    if (!attrs.IsEmpty()) {
      for (const auto& d : *got.Val) {
        if (attrs.Match(d)) kept.push_back(d);
      }
      // An attribute that selects nothing is worth a warning but is not an error, and the matcher
      // is built from the empty set.
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: %s", lower);
      use = &kept;
    } else if (lower.find('@') != std::string::npos) {
      log::Warnln("empty attribute list: %s", lower);
    }
    // The setting is read at build time and is not part of the key, so a matcher already indexed
    // keeps its kind until the cache is cleared.
    if (SiteMatcher() == "mph") return router::NewMphMatcherGroup(*use);
    return router::NewSuccinctMatcherGroup(*use);
  };
  auto r = C().site_matchers.DoBlocking(key, build);
  if (r.Err) {
    if (!r.Shared) C().site_matchers.Forget(key);
    return r.Err;
  }
  // Negation wraps the cached matcher at the end, so "cn" and "!cn" share one build.
  DomainMatcherPtr out = negate ? router::NewNotDomainMatcherGroup(r.Val) : r.Val;
  C().site_texts.Put(full_text, out, gen);
  return out;
}

// Works like the site loader but without attributes or trimming: "!CN" asks for the code "cn" and
// negates the result. The un-negated matcher is shared by code, and the final one is indexed by
// the exact text.
Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view full_text) {
  if (auto hit = C().ip_texts.Find(full_text)) return hit;
  const uint64_t gen = C().ip_texts.Generation();
  std::string_view text = full_text;
  // A lone "!" is not refused here: it asks for the empty code.
  if (text.empty()) return ErrEmptyCode();
  const bool negate = TakeNegation(text);
  const std::string code = Lower(text);
  auto r = C().ip_matchers.DoBlocking(code, [&]() -> Result<IPMatcherPtr> {
    log::Infoln("Load GeoIP rule: %s", code);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return loader.error();
    auto cidrs = (*loader)->LoadGeoIP(code);
    if (!cidrs) return cidrs.error();
    return router::NewGeoIPMatcher(*cidrs);
  });
  if (r.Err) {
    // A result marked Shared skips both the forgetting and the warning, and just returns the
    // error.
    if (!r.Shared) {
      C().ip_matchers.Forget(code);
      log::Warnln("Load GeoIP rule: %s", code);
    }
    return r.Err;
  }
  IPMatcherPtr out = negate ? router::NewNotIpMatcherGroup(r.Val) : r.Val;
  C().ip_texts.Put(full_text, out, gen);
  return out;
}

// All three layers have to go, because one left behind would still serve domains from the old
// file.
void ClearGeoSiteCache() {
  C().site_texts.Clear();
  C().domain_lists.Reset();
  C().site_matchers.Reset();
}

// Two layers are enough here, since a GeoIP load does not keep its address list apart from the
// matcher.
void ClearGeoIPCache() {
  C().ip_texts.Clear();
  C().ip_matchers.Reset();
}

}  // namespace engine::component::geodata
