/*
 * Keeps small pieces of engine state in an LMDB file, with one named database per entry of
 * kBuckets. Writes end up in Impl::Batch, where one of the calling threads commits the queued work
 * of all of them; reads open a read-only transaction of their own and copy what they need before
 * it ends. The awaitable methods that write hand the blocking part to RunBlocking. If the file
 * cannot be opened, the object still exists with a null env, and its reads and writes do nothing.
 * Stored downloads' tags and interface data are MessagePack records, the other values plain bytes.
 */
#include "core/engine/component/profile/cachefile/cachefile.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/engine/component/profile/profile.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/log/log.h"

namespace engine::component::profile::cachefile {
namespace {

using json = nlohmann::ordered_json;

// A position here is also the index into Impl::dbi, and the text is the database's name on disk,
// so a renamed entry starts empty and leaves its old data behind.
constexpr const char* kBuckets[] = {"selected", "fakeip", "fakeip6", "etag", "subscriptioninfo", "storage"};
constexpr auto kLockWait = std::chrono::seconds(1);

Error LmdbError(int rc) { return NewError(mdb_strerror(rc)); }

// Borrows the bytes without copying, so the source must outlive the LMDB call. The const_cast is
// only there because MDB_val has a non-const pointer.
MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
MDB_val Val(std::span<const uint8_t> s) { return MDB_val{s.size(), const_cast<uint8_t*>(s.data())}; }
// For a value LMDB returned, this points into the memory map. It holds only until the transaction
// ends or, in a write transaction, until the next change, so copy it if it is needed longer.
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

std::vector<uint8_t> ToBytes(const json::binary_t& b) { return {b.begin(), b.end()}; }

}  // namespace

// ---- records ----

std::vector<uint8_t> EncodeTimestamp(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  // Division rounds toward zero, but the format wants nanoseconds from 0 to 999999999. Half a
  // second before the epoch starts as sec 0, nsec -500000000 and becomes sec -1, nsec 500000000.
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  }
  std::vector<uint8_t> out;
  auto put = [&](uint64_t v, int bytes) {
    // The highest byte goes first, as MessagePack requires.
    for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Seconds that fit 34 bits share one 64-bit word with the nanoseconds, which need at most 30
  // bits.
  if (sec >= 0 && (sec >> 34) == 0) {
    uint64_t v = (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec);
    // The upper half is zero only with no nanoseconds and seconds below 2^32. So 1700000000 s
    // takes 4 bytes, and the same second plus 1 ns sets bit 34 and takes 8.
    if ((v & 0xffffffff00000000ULL) == 0) {
      put(v, 4);
    } else {
      put(v, 8);
    }
  } else {
    // A 64-bit nanosecond count reaches only about 9.2 billion seconds, well under 2^34, so it is
    // times before 1970 that come here. The cast keeps the negative seconds in two's complement,
    // and the decoder casts them back.
    put(static_cast<uint64_t>(nsec), 4);
    put(static_cast<uint64_t>(sec), 8);
  }
  return out;
}

Result<SystemTime> DecodeTimestamp(std::span<const uint8_t> b) {
  auto get = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | b[at + i];
    return v;
  };
  int64_t sec = 0, nsec = 0;
  // The length alone tells which of the three forms was written.
  switch (b.size()) {
    case 4:
      sec = static_cast<int64_t>(get(0, 4));
      break;
    case 8: {
      uint64_t v = get(0, 8);
      nsec = static_cast<int64_t>(v >> 34);
      sec = static_cast<int64_t>(v & ((1ULL << 34) - 1));
      break;
    }
    case 12:
      nsec = static_cast<int64_t>(get(0, 4));
      sec = static_cast<int64_t>(get(4, 8));
      break;
    default:
      return Errorf("msgpack: invalid timestamp length %d", static_cast<int>(b.size()));
  }
  // The 30 bits of the short form can hold up to 1073741823, so a damaged record may carry more
  // than a full second here.
  if (nsec >= 1000000000) return NewError("msgpack: invalid timestamp nanoseconds");
  // Outside what a nanosecond clock can hold.
  if (sec > 9223372035LL || sec < -9223372035LL) return NewError("msgpack: timestamp out of range");
  // The largest accepted value, 9223372035 s plus 999999999 ns, is still below the int64 limit of
  // 9223372036854775807, so the sum cannot overflow.
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(sec * 1000000000 + nsec)));
}

namespace {

// The subtype is written as the MessagePack extension type; the byte 0xff is -1, the type reserved
// for timestamps.
json TimeValue(SystemTime t) { return json::binary(EncodeTimestamp(t), 0xff); }

// A map read by key; unknown keys are skipped, missing ones keep the zero value.
Result<json> DecodeMap(std::span<const uint8_t> b) {
  // The two flags reject bytes left over after the value and turn a parse error into a discarded
  // value instead of an exception.
  json j = json::from_msgpack(b.begin(), b.end(), true, false);
  if (j.is_discarded()) return NewError("msgpack: invalid record");
  if (!j.is_object()) return Errorf("msgpack: record is %s, not a map", std::string(j.type_name()));
  return j;
}

Result<SystemTime> TimeOf(const json& v) {
  // The extension type -1, read back as its unsigned byte.
  if (!v.is_binary() || !v.get_binary().has_subtype() || (v.get_binary().subtype() & 0xff) != 0xff) {
    return NewError("msgpack: Time is not a timestamp");
  }
  return DecodeTimestamp(v.get_binary());
}

}  // namespace

std::vector<uint8_t> EncodeEtagWithHash(const EtagWithHash& e) {
  // The ordered json type writes the fields in the order they are added here. The decoder goes by
  // key and does not depend on it.
  json j = json::object();
  j["Hash"] = json::binary(std::vector<uint8_t>(e.Hash.md5.begin(), e.Hash.md5.end()));
  j["ETag"] = e.ETag;
  j["Time"] = TimeValue(e.Time);
  return json::to_msgpack(j);
}

Result<EtagWithHash> DecodeEtagWithHash(std::span<const uint8_t> b) {
  auto j = DecodeMap(b);
  if (!j) return j.error();
  EtagWithHash e;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.key() == "Hash") {
      // The copy below takes as many bytes as the record holds, so the length has to be checked
      // before it.
      if (!it->is_binary() || it->get_binary().size() != 16) return NewError("msgpack: Hash is not 16 bytes");
      std::copy(it->get_binary().begin(), it->get_binary().end(), e.Hash.md5.begin());
    } else if (it.key() == "ETag") {
      if (!it->is_string()) return NewError("msgpack: ETag is not a string");
      e.ETag = it->get<std::string>();
    } else if (it.key() == "Time") {
      auto t = TimeOf(*it);
      if (!t) return t.error();
      e.Time = *t;
    }
  }
  return e;
}

std::vector<uint8_t> EncodeStorageData(const StorageData& s) {
  json j = json::object();
  j["Data"] = json::binary(s.Data);
  j["Time"] = TimeValue(s.Time);
  return json::to_msgpack(j);
}

Result<StorageData> DecodeStorageData(std::span<const uint8_t> b) {
  auto j = DecodeMap(b);
  if (!j) return j.error();
  StorageData s;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.key() == "Data") {
      // A null is accepted and leaves Data empty; any other type that is not binary makes the
      // whole record invalid.
      if (it->is_binary()) {
        s.Data = ToBytes(it->get_binary());
      } else if (!it->is_null()) {
        return NewError("msgpack: Data is not bytes");
      }
    } else if (it.key() == "Time") {
      auto t = TimeOf(*it);
      if (!t) return t.error();
      s.Time = *t;
    }
  }
  return s;
}

// ---- the database ----

using TxnFn = std::function<Result<void>(MDB_txn*)>;

// The open database together with its queue of writers. A null env means there is no database, and
// dbi is filled once in OpenOnce and only read afterwards.
struct CacheFile::Impl {
  std::string path;
  MDB_env* env = nullptr;
  int lock_fd = -1;
  MDB_dbi dbi[std::size(kBuckets)] = {};

  // Writers that arrive while a transaction is being written wait and are then written
  // together in the next one, each in a nested transaction of its own.
  struct Pending {
    TxnFn fn;
    Result<void> result;
    bool done = false;
  };
  std::mutex batch_mu;
  std::condition_variable batch_cv;
  std::vector<Pending*> queue;
  bool writing = false;

  ~Impl() { CloseDB(); }

  // The environment is closed before the descriptor that carries the file lock, so another process
  // cannot get the lock while this one still has the database open. The exchanges make a repeated
  // call harmless, as when the destructor follows Close or a failed open.
  void CloseDB() {
    if (env) mdb_env_close(std::exchange(env, nullptr));
    if (lock_fd >= 0) close(std::exchange(lock_fd, -1));
  }

  MDB_dbi Bucket(std::string_view name) const {
    for (size_t i = 0; i < std::size(kBuckets); i++) {
      if (name == kBuckets[i]) return dbi[i];
    }
    return 0;
  }

  // Runs each queued write in a child transaction of one parent, so a write that fails is undone
  // alone and its neighbours still go through. It is called without batch_mu, and the writing flag
  // keeps it to one thread at a time.
  void CommitAll(std::vector<Pending*>& work) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env, nullptr, 0, &txn);
    if (rc != 0) {
      for (auto* p : work) p->result = LmdbError(rc);
      return;
    }
    for (auto* p : work) {
      MDB_txn* child = nullptr;
      rc = mdb_txn_begin(env, txn, 0, &child);
      if (rc != 0) {
        p->result = LmdbError(rc);
        continue;
      }
      p->result = p->fn(child);
      if (p->result) {
        rc = mdb_txn_commit(child);
        if (rc != 0) p->result = LmdbError(rc);
      } else {
        mdb_txn_abort(child);
      }
    }
    // Committing a child only merges it into the parent, and nothing reaches the file before this
    // call. If it fails, the writes that had succeeded so far take its error, while those that had
    // already failed keep their own.
    rc = mdb_txn_commit(txn);
    if (rc != 0) {
      for (auto* p : work) {
        if (p->result) p->result = LmdbError(rc);
      }
    }
  }

  // Blocks until fn has run and its transaction has ended, then returns that write's result. The
  // first caller to find no writer takes the whole queue, its own entry included. If B and C
  // arrive while A commits, both wait, and whichever wakes first commits both. The queue points at
  // p on this stack, so the function must not return before done is set.
  Result<void> Batch(TxnFn fn) {
    Pending p{std::move(fn), {}, false};
    std::unique_lock l(batch_mu);
    queue.push_back(&p);
    while (!p.done) {
      if (writing) {
        batch_cv.wait(l);
        continue;
      }
      writing = true;
      std::vector<Pending*> work;
      work.swap(queue);
      // The lock is dropped for the commit so that new writers can queue up for the next round.
      l.unlock();
      CommitAll(work);
      l.lock();
      writing = false;
      for (auto* w : work) w->done = true;
      batch_cv.notify_all();
    }
    return p.result;
  }

  // A write whose failure is logged and swallowed.
  void Write(TxnFn fn) {
    if (!env) return;
    auto r = Batch(std::move(fn));
    if (!r) log::Warnln("[CacheFile] write cache to %s failed: %s", path, r.error());
  }

  // Runs f on a snapshot of the last commit. If no transaction can be started f is not called, so
  // a caller's result must begin as "nothing found". Aborting is the normal end of a read-only
  // transaction.
  template <class F>
  void Read(F f) const {
    if (!env) return;
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return;
    f(txn);
    mdb_txn_abort(txn);
  }

  // The value under key, copied out of the read transaction; none when absent.
  std::optional<std::string> Get(std::string_view bucket, std::string_view key, Error* err = nullptr) const {
    // An absent key, a closed database and a transaction that could not start all give none. Only
    // a failing mdb_get fills err.
    std::optional<std::string> out;
    Read([&](MDB_txn* txn) {
      MDB_val k = Val(key), v;
      int rc = mdb_get(txn, Bucket(bucket), &k, &v);
      if (rc == 0) {
        out.emplace(View(v));
      } else if (rc != MDB_NOTFOUND && err) {
        *err = LmdbError(rc);
      }
    });
    return out;
  }

  void Put(std::string_view bucket, std::string key, std::string value) {
    // The closure may run on another caller's thread inside Batch, and it owns its key and value.
    // An existing value is overwritten; an empty or overlong key makes LMDB return an error, which
    // Write logs.
    Write([this, b = Bucket(bucket), key = std::move(key), value = std::move(value)](MDB_txn* txn) -> Result<void> {
      MDB_val k = Val(key), v = Val(value);
      int rc = mdb_put(txn, b, &k, &v, 0);
      if (rc != 0) return LmdbError(rc);
      return Ok();
    });
  }
};

namespace {

// Only these codes say that the content is unusable and let Open delete the file. A lock timeout
// leaves the code at 0, so a database in use by another process is not removed.
bool InvalidFile(int rc) { return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED; }

// One attempt: the exclusive lock (waiting up to 1 s), then the environment and its buckets.
// Fills rc with the LMDB code when the environment failed to open.
Error OpenOnce(CacheFile::Impl& db, int* mdb_rc) {
  *mdb_rc = 0;
  // Creates an empty file if there is none, which LMDB then sets up as a new database. O_CLOEXEC
  // matters for the lock: a child process that inherited the descriptor would keep it held.
  int fd = open(db.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open " + db.path, std::error_code(errno, std::generic_category()));
  // The file holds subscription information: the user's only, also when an older one exists.
  fchmod(fd, 0600);
  auto deadline = SteadyClock::now() + kLockWait;
  // flock has no timeout of its own, so the lock is polled every 20 ms until the deadline.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Error e = SysError("flock " + db.path, std::error_code(errno, std::generic_category()));
      close(fd);
      return e;
    }
    if (SteadyClock::now() >= deadline) {
      close(fd);
      return NewError("timeout", ErrorKind::kTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // on the blocking pool only
  }
  // From here db owns the descriptor, and failures go through CloseDB instead of a direct close.
  db.lock_fd = fd;
  int rc = mdb_env_create(&db.env);
  if (rc == 0) rc = mdb_env_set_maxdbs(db.env, std::size(kBuckets) + 2);
  // One GiB is the most the database can grow to; writes beyond it fail with a map-full error.
  if (rc == 0) rc = mdb_env_set_mapsize(db.env, size_t(1) << 30);
  // MDB_NOSUBDIR makes path the data file itself. MDB_NOTLS ties a reader slot to its transaction
  // instead of its thread. Do not add MDB_WRITEMAP: LMDB does not allow nested transactions with
  // it, and CommitAll relies on them.
  if (rc == 0) rc = mdb_env_open(db.env, db.path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc == 0) {
    // Every bucket exists from the start, so readers never open handles concurrently.
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(db.env, nullptr, 0, &txn);
    for (size_t i = 0; rc == 0 && i < std::size(kBuckets); i++) rc = mdb_dbi_open(txn, kBuckets[i], MDB_CREATE, &db.dbi[i]);
    if (rc == 0) {
      // A commit frees the transaction even when it fails, so the abort belongs only to the branch
      // where no commit was tried.
      rc = mdb_txn_commit(txn);
    } else if (txn) {
      mdb_txn_abort(txn);
    }
  }
  if (rc != 0) {
    *mdb_rc = rc;
    db.CloseDB();
    return LmdbError(rc);
  }
  return {};
}

}  // namespace

CacheFile::CacheFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CacheFile::~CacheFile() = default;

CacheFilePtr CacheFile::Open(std::string path) {
  auto db = std::make_unique<Impl>();
  db->path = std::move(path);
  int rc = 0;
  Error err = OpenOnce(*db, &rc);
  if (err && InvalidFile(rc)) {
    if (unlink(db->path.c_str()) != 0) {
      log::Warnln("[CacheFile] remove invalid cache file error: %s",
                  SysError("remove " + db->path, std::error_code(errno, std::generic_category())));
    } else {
      // LMDB keeps its reader table beside the data file under this name, and it belongs to the
      // database just removed.
      unlink((db->path + "-lock").c_str());
      log::Infoln("[CacheFile] remove invalid cache file and create new one");
      // There is just one retry; if it fails too, its error is logged below and the cache stays
      // without a database.
      err = OpenOnce(*db, &rc);
    }
  }
  if (err) log::Warnln("[CacheFile] can't open cache file: %s", err);
  return std::make_shared<CacheFile>(std::move(db));
}

bool CacheFile::IsOpen() const { return impl_->env != nullptr; }
const std::string& CacheFile::Path() const { return impl_->path; }

Result<void> CacheFile::Close() {
  // After the transaction being written; the engine itself never closes the cache.
  std::unique_lock l(impl_->batch_mu);
  impl_->batch_cv.wait(l, [&] { return !impl_->writing; });
  impl_->CloseDB();
  return Ok();
}

void CacheFile::SetSelectedBlocking(const std::string& group, const std::string& selected) {
  if (!StoreSelected.load() || !IsOpen()) return;
  impl_->Put("selected", group, selected);
}

// The closure borrows the parameters, which live in the coroutine frame until the co_await is
// over, and self keeps the cache alive for the pool thread. The other awaitable setters of this
// class follow the same pattern.
awaitable<void> CacheFile::SetSelected(std::string group, std::string selected) {
  if (!StoreSelected.load() || !IsOpen()) co_return;
  // A named callable: GCC 12 destroys a temporary one in a co_await twice.
  auto blocking = [self = shared_from_this(), &group, &selected] { self->SetSelectedBlocking(group, selected); };
  co_await RunBlocking(std::move(blocking));
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() const {
  if (!StoreSelected.load() || !IsOpen()) return std::nullopt;
  std::map<std::string, std::string> out;
  impl_->Read([&](MDB_txn* txn) {
    MDB_cursor* c = nullptr;
    if (mdb_cursor_open(txn, impl_->Bucket("selected"), &c) != 0) return;
    MDB_val k, v;
    // Any error ends the loop just as the end of the bucket does, and the entries read so far are
    // returned.
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      out.emplace(View(k), View(v));
    }
    mdb_cursor_close(c);
  });
  return out;
}

awaitable<void> CacheFile::SetETagWithHash(std::string url, EtagWithHash etag) {
  if (!IsOpen()) co_return;
  auto enc = EncodeEtagWithHash(etag);
  // A named callable: GCC 12 destroys a temporary one in a co_await twice.
  auto blocking = [self = shared_from_this(), &url, &enc] {
    self->impl_->Put("etag", url, std::string(enc.begin(), enc.end()));
  };
  co_await RunBlocking(std::move(blocking));
}

// A missing, unreadable or undecodable record gives an empty value, so callers cannot tell these
// cases apart.
EtagWithHash CacheFile::GetETagWithHash(std::string_view url) const {
  auto v = impl_->Get("etag", url);
  if (!v) return {};
  auto e = DecodeEtagWithHash(std::span(reinterpret_cast<const uint8_t*>(v->data()), v->size()));
  return e ? *e : EtagWithHash{};
}

awaitable<void> CacheFile::SetSubscriptionInfo(std::string name, std::string info) {
  if (!IsOpen()) co_return;
  // A named callable: GCC 12 destroys a temporary one in a co_await twice.
  auto blocking = [self = shared_from_this(), &name, &info] { self->impl_->Put("subscriptioninfo", name, info); };
  co_await RunBlocking(std::move(blocking));
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) const {
  return impl_->Get("subscriptioninfo", name).value_or("");
}

awaitable<std::optional<std::vector<uint8_t>>> CacheFile::GetStorage(std::string key) {
  if (!IsOpen()) co_return std::nullopt;
  Error err;
  auto v = impl_->Get("storage", key, &err);
  // A failed read leaves the record in place; only one that was read but does not decode is
  // deleted below.
  if (err) {
    log::Warnln("[CacheFile] read cache for key %s failed: %s", key, err);
    co_return std::nullopt;
  }
  if (!v) co_return std::nullopt;
  auto d = DecodeStorageData(std::span(reinterpret_cast<const uint8_t*>(v->data()), v->size()));
  if (!d) {
    log::Warnln("[CacheFile] read cache for key %s failed: %s", key, d.error());
    co_await DeleteStorage(key);
    co_return std::nullopt;
  }
  co_return std::move(d->Data);
}

void CacheFile::SetStorageBlocking(const std::string& key, const std::vector<uint8_t>& data) {
  if (!IsOpen()) return;
  if (key.size() > kStorageMaxKeyBytes) {
    log::Warnln("[CacheFile] skip storage for key %s: key exceeds %d bytes", key, kStorageMaxKeyBytes);
    return;
  }
  // A payload above the limit could not fit even after evicting every other entry, so it is
  // refused before anything is touched.
  if (data.size() > kStorageMaxBytes) {
    log::Warnln("[CacheFile] skip storage for key %s: payload exceeds %d bytes", key, kStorageMaxBytes);
    return;
  }
  auto record = EncodeStorageData({data, std::chrono::system_clock::now()});
  MDB_dbi b = impl_->Bucket("storage");
  // Scan, evictions and the new entry share one transaction, so an error at any step also brings
  // back the evicted entries. Capturing by reference works because Write returns only after the
  // closure has run.
  impl_->Write([&](MDB_txn* txn) -> Result<void> {
    struct Entry {
      std::string key;
      SystemTime time;
      size_t len;
    };
    std::vector<Entry> others;
    std::vector<std::string> corrupt;
    size_t total = 0, count = 0;
    MDB_cursor* c = nullptr;
    int rc = mdb_cursor_open(txn, b, &c);
    if (rc != 0) return LmdbError(rc);
    MDB_val k, v;
    // Every store decodes the whole bucket, since sizes and times are kept only inside the
    // records.
    for (rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      std::string ek(View(k));
      auto d = DecodeStorageData(std::span(static_cast<const uint8_t*>(v.mv_data), v.mv_size));
      if (!d) {
        log::Warnln("[CacheFile] drop corrupted storage entry %s: %s", ek, d.error());
        // Collected now and deleted after the cursor is closed, so the walk is not disturbed by
        // its own deletions.
        corrupt.push_back(std::move(ek));
        continue;
      }
      // The put below replaces this entry, so its old size must not count against the limits.
      if (ek == key) continue;
      total += d->Data.size();
      count++;
      others.push_back({std::move(ek), d->Time, d->Data.size()});
    }
    mdb_cursor_close(c);
    if (rc != MDB_NOTFOUND) return LmdbError(rc);
    for (const auto& ck : corrupt) {
      MDB_val dk = Val(ck);
      rc = mdb_del(txn, b, &dk, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) return LmdbError(rc);
    }
    // Oldest first, with the key deciding between equal times so that the order is fixed.
    std::sort(others.begin(), others.end(), [](const Entry& x, const Entry& y) {
      if (x.time != y.time) return x.time < y.time;
      return x.key < y.key;
    });
    // Evicts only until the new entry fits. With 1000000 bytes stored and 100000 arriving, the sum
    // exceeds 1048576; dropping an oldest entry of 60000 leaves 1040000 and the loop stops. The
    // count uses >= because the new entry adds one: 16384 others must shrink to 16383.
    for (size_t i = 0; i < others.size() && (data.size() + total > kStorageMaxBytes || count >= kStorageMaxEntries);
         i++) {
      MDB_val dk = Val(others[i].key);
      rc = mdb_del(txn, b, &dk, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) return LmdbError(rc);
      log::Infoln("[CacheFile] evict storage entry %s to make room for %s", others[i].key, key);
      total -= others[i].len;
      count--;
    }
    MDB_val nk = Val(key), nv = Val(std::span<const uint8_t>(record));
    rc = mdb_put(txn, b, &nk, &nv, 0);
    if (rc != 0) return LmdbError(rc);
    return Ok();
  });
}

awaitable<void> CacheFile::SetStorage(std::string key, std::vector<uint8_t> data) {
  if (!IsOpen()) co_return;
  // A named callable: GCC 12 destroys a temporary one in a co_await twice.
  auto blocking = [self = shared_from_this(), &key, &data] { self->SetStorageBlocking(key, data); };
  co_await RunBlocking(std::move(blocking));
}

void CacheFile::DeleteStorageBlocking(const std::string& key) {
  if (!IsOpen()) return;
  auto r = impl_->Batch([b = impl_->Bucket("storage"), &key](MDB_txn* txn) -> Result<void> {
    MDB_val k = Val(key);
    int rc = mdb_del(txn, b, &k, nullptr);
    // Deleting a key that is not there counts as success.
    if (rc != 0 && rc != MDB_NOTFOUND) return LmdbError(rc);
    return Ok();
  });
  if (!r) log::Warnln("[CacheFile] delete cache from %s failed: %s", impl_->path, r.error());
}

awaitable<void> CacheFile::DeleteStorage(std::string key) {
  if (!IsOpen()) co_return;
  // A named callable: GCC 12 destroys a temporary one in a co_await twice.
  auto blocking = [self = shared_from_this(), &key] { self->DeleteStorageBlocking(key); };
  co_await RunBlocking(std::move(blocking));
}

FakeIpStore CacheFile::FakeIpStore4() { return FakeIpStore(shared_from_this(), "fakeip"); }
FakeIpStore CacheFile::FakeIpStore6() { return FakeIpStore(shared_from_this(), "fakeip6"); }

// ---- fake IPs ----

namespace {
std::string IPKey(const IP& ip) {
  auto b = ip.Bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
}  // namespace

std::optional<IP> FakeIpStore::GetByHost(std::string_view host) const {
  auto v = cache_->impl().Get(bucket_, host);
  // Only 4 or 16 bytes can be an address; a value of any other length is treated as absent.
  if (!v || (v->size() != 4 && v->size() != 16)) return std::nullopt;
  return IP::FromBytes(std::span(reinterpret_cast<const uint8_t*>(v->data()), v->size()));
}

// Stores the host-to-address direction only; PutByIP writes the reverse. The closure holds this
// rather than a shared pointer, so the store object must outlive the awaited write.
awaitable<void> FakeIpStore::PutByHost(std::string host, IP ip) {
  if (!cache_->IsOpen()) co_return;
  // A named callable: GCC 12 destroys a temporary one in a co_await twice.
  auto blocking = [this, &host, &ip] { cache_->impl().Put(bucket_, host, IPKey(ip)); };
  co_await RunBlocking(std::move(blocking));
}

std::optional<std::string> FakeIpStore::GetByIP(IP ip) const { return cache_->impl().Get(bucket_, IPKey(ip)); }

awaitable<void> FakeIpStore::PutByIP(IP ip, std::string host) {
  if (!cache_->IsOpen()) co_return;
  // A named callable: GCC 12 destroys a temporary one in a co_await twice.
  auto blocking = [this, &host, &ip] { cache_->impl().Put(bucket_, IPKey(ip), host); };
  co_await RunBlocking(std::move(blocking));
}

awaitable<void> FakeIpStore::DelByIP(IP ip) {
  if (!cache_->IsOpen()) co_return;
  // A named callable: GCC 12 destroys a temporary one in a co_await twice.
  auto blocking = [this, &ip] {
    auto& db = cache_->impl();
    db.Write([b = db.Bucket(bucket_), key = IPKey(ip)](MDB_txn* txn) -> Result<void> {
      MDB_val k = Val(key), v;
      std::string host;
      // The host is copied because v points into the map and the delete that follows may change
      // that page. Without a mapping host stays empty and only the address key is deleted.
      if (mdb_get(txn, b, &k, &v) == 0) host = View(v);
      int rc = mdb_del(txn, b, &k, nullptr);
      if (!host.empty()) {
        MDB_val hk = Val(host);
        rc = mdb_del(txn, b, &hk, nullptr);
      }
      if (rc != 0 && rc != MDB_NOTFOUND) return LmdbError(rc);
      return Ok();
    });
  };
  co_await RunBlocking(std::move(blocking));
}

awaitable<Result<void>> FakeIpStore::FlushFakeIP() {
  // The write goes through Batch rather than Write so that its error reaches the caller instead of
  // just the log.
  if (!cache_->IsOpen()) co_return Ok();
  // A named callable: GCC 12 destroys a temporary one in a co_await twice.
  auto blocking = [this]() -> Result<void> {
    auto& db = cache_->impl();
    // Emptied rather than deleted: the bucket's handle stays valid for readers.
    return db.Batch([b = db.Bucket(bucket_)](MDB_txn* txn) -> Result<void> {
      int rc = mdb_drop(txn, b, 0);
      if (rc != 0) return LmdbError(rc);
      return Ok();
    });
  };
  co_return co_await RunBlocking(std::move(blocking));
}

// ---- the process-wide cache ----

namespace {
std::once_flag cache_once;
CacheFilePtr* cache_instance = nullptr;
// Set only after cache_instance is assigned, so a thread that reads true can use the pointer
// without going through call_once.
std::atomic<bool> cache_ready{false};
}  // namespace

// Callers that arrive during the first open wait for it. A failed open still yields an object, so
// it is not tried again and the process goes on without a database.
CacheFilePtr Cache() {
  std::call_once(cache_once, [] {
    std::string path = constant::filepath::SlashJoin({constant::Path().HomeDir(), "cache.db"});
    cache_instance = new CacheFilePtr(CacheFile::Open(std::move(path)));  // never closed by the engine
    cache_ready.store(true);
  });
  return *cache_instance;
}

awaitable<CacheFilePtr> CacheAsync() {
  // Once the cache is open this returns without a trip to the pool; before that, the open may wait
  // up to a second for the file lock.
  if (cache_ready.load()) co_return *cache_instance;
  // A named callable: GCC 12 destroys a temporary one in a co_await twice.
  auto blocking = [] { return Cache(); };
  co_return co_await RunBlocking(std::move(blocking));
}

}  // namespace engine::component::profile::cachefile
