/*
 * Runs the cache file against real files in a temporary directory and checks what it stores from
 * outside as well as through its own calls. Records are compared byte for byte, read by a Python
 * script, and damaged or dumped with the mdb command-line tools. Writes are coroutines, so each
 * test drives them through RunFor with a time limit, while many of the getters are plain calls.
 * Where a method returns nothing to judge by, such as on eviction or recovery, the evidence is the
 * log events the fixture collects. A test that lets an outside tool load or parse the file closes
 * the cache first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "core/engine/common/observable/observable.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/component/profile/profile.h"
#include "core/engine/log/log.h"
#include "tests/interop/dialer/peer.h"

namespace engine::component::profile::cachefile {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::string Shell(const std::string& cmd) { return zup::interop::dialer::CommandOutput(cmd); }

// Gives each test its own directory, a path for a cache file that does not exist yet, and a log
// subscription opened before the test body so that no event is missed.
class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the XXXXXX in place with the name it made.
    char tmpl[] = "/tmp/cachefileXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/cache.db";
    // The tests still expect info and warning events from the subscription, so this level must not
    // filter what subscribers receive.
    log::SetLevel(log::LogLevel::kSilent);
    logs_ = *log::Subscribe();
  }
  void TearDown() override {
    log::UnSubscribe(logs_);
    // The level outlives the fixture, so it is set to info again for the tests that run later in
    // this process.
    log::SetLevel(log::LogLevel::kInfo);
    Shell("rm -rf '" + dir_ + "'");
  }
  // Drains the queue without waiting: each call returns only the events since the last one. Keep
  // the result in a variable when several checks need the same events.
  std::vector<log::Event> Logs() {
    std::vector<log::Event> out;
    while (auto e = logs_->TryReceive()) out.push_back(*e);
    return out;
  }
  // Matches the whole payload. Messages with a variable ending, such as a decode error, are
  // checked with starts_with in the tests instead.
  bool Logged(const std::vector<log::Event>& logs, log::LogLevel level, std::string_view text) {
    for (const auto& e : logs) {
      if (e.Level == level && e.Payload == text) return true;
    }
    return false;
  }
  std::string dir_, path_;
  log::Subscription logs_;
};

TEST(CacheRecords, TimestampForms) {
  struct Case {
    int64_t ns;
    size_t len;
  };
  // The three rows force the three encoded widths. 1700000000 is below 2^32, so four bytes do; 5
  // extra nanoseconds need eight; the last value is 86400 seconds before 1970 plus 7 ns, and
  // negative seconds need twelve.
  const Case cases[] = {
      {1700000000LL * 1000000000, 4},         // whole seconds that fit 32 bits
      {1700000000LL * 1000000000 + 5, 8},     // with nanoseconds
      {-1000000000LL * 86400 + 7, 12},        // before 1970
  };
  for (const auto& c : cases) {
    // The clock's own tick may be coarser than a nanosecond, so the decoded time is compared with
    // t and not with c.ns.
    SystemTime t{std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(c.ns))};
    auto b = EncodeTimestamp(t);
    if (c.ns < (1LL << 34) * 1000000000LL) EXPECT_EQ(b.size(), c.len) << c.ns;
    auto back = DecodeTimestamp(b);
    ASSERT_TRUE(back) << c.ns;
    EXPECT_EQ(*back, t) << c.ns;
  }
  // No timestamp form is five bytes long, so the length alone must make decoding fail.
  EXPECT_FALSE(DecodeTimestamp(std::vector<uint8_t>(5)));
  // Bytes exactly as the format has them: fixext 4 (0xd6), ext 8 with 12 bytes (0xc7 0x0c).
  StorageData s{{1, 2}, SystemTime(std::chrono::seconds(1))};
  auto enc = EncodeStorageData(s);
  // Comparing the whole sequence pins the key order, Data before Time, and the header widths. A
  // round trip alone would still pass if the encoder and decoder changed together.
  const std::vector<uint8_t> want = {0x82, 0xa4, 'D', 'a', 't', 'a', 0xc4, 0x02, 1, 2,
                                     0xa4, 'T', 'i', 'm', 'e', 0xd6, 0xff, 0, 0, 0, 1};
  EXPECT_EQ(enc, want);
  // Input that is not a record must be reported as a failure, never returned as a record with
  // default fields.
  EXPECT_FALSE(DecodeStorageData(std::vector<uint8_t>{0x93, 1, 2, 3}));
  EXPECT_FALSE(DecodeEtagWithHash(std::vector<uint8_t>{0xc1}));
}

TEST_F(CacheFileTest, RecordsReadBackByIndependentTools) {
  auto c = CacheFile::Open(path_);
  ASSERT_TRUE(c->IsOpen());
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EtagWithHash e;
  e.Hash = common::utils::MakeHash(std::string_view("body"));
  e.ETag = "W/\"abc\"";
  // Seconds and nanoseconds are both nonzero, so the script's output can show that neither part
  // was lost.
  e.Time = SystemTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  const std::vector<uint8_t> dead = {0xde, 0xad};
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    co_await c->SetETagWithHash("https://example.com/rules.yaml"s, e);
    co_await c->SetStorage("ui"s, dead);
    co_await c->SetSubscriptionInfo("prov"s, "upload=1; download=2"s);
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(c->GetETagWithHash("https://example.com/rules.yaml"), e);
  // A key that was never stored reads as an empty record, or an empty string for subscription
  // info, and not as an error.
  EXPECT_EQ(c->GetETagWithHash("https://other"), EtagWithHash{});
  EXPECT_EQ(c->GetSubscriptionInfo("prov"), "upload=1; download=2");
  EXPECT_EQ(c->GetSubscriptionInfo("none"), "");
  ASSERT_TRUE(c->Close());

  std::string src = zup::interop::dialer::SourcePath("core/engine/component/profile/cachefile/records.py");
  // Error output is folded into the result, so a script that fails shows its message in the
  // assertion below.
  std::string out = Shell("/usr/bin/python3 '" + src + "' '" + path_ + "' etag storage 2>&1");
  // With exceptions turned off, text that is not JSON gives a discarded value, which the next line
  // can test.
  auto j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;
  auto etag = j["etag"]["https://example.com/rules.yaml"];
  // The field names come as an array, so this comparison also checks the order in which they were
  // stored.
  EXPECT_EQ(etag["fields"], nlohmann::json({"Hash", "ETag", "Time"}));
  EXPECT_EQ(etag["value"]["Hash"]["bin"], e.Hash.String());
  EXPECT_EQ(etag["value"]["ETag"], "W/\"abc\"");
  EXPECT_EQ(etag["value"]["Time"]["seconds"], 1700000000);
  EXPECT_EQ(etag["value"]["Time"]["nanoseconds"], 123456789);
  auto st_rec = j["storage"]["ui"];
  EXPECT_EQ(st_rec["fields"], nlohmann::json({"Data", "Time"}));
  // The two bytes 0xde 0xad come back from the script as hexadecimal text.
  EXPECT_EQ(st_rec["value"]["Data"]["bin"], "dead");
  // SetStorage is given no time, so the exact value cannot be predicted and only its shape is
  // checked.
  EXPECT_TRUE(st_rec["value"]["Time"].contains("seconds")) << out;
}

TEST_F(CacheFileTest, RandomBytesAreReplaced) {
  {
    std::ofstream f(path_, std::ios::binary);
    // A fixed seed gives the same garbage on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 65536; i++) f.put(static_cast<char>(rng()));
  }
  // Starting from 0644 means that the 0600 found below cannot be left over from the old file.
  chmod(path_.c_str(), 0644);
  auto c = CacheFile::Open(path_);
  ASSERT_TRUE(c->IsOpen());
  EXPECT_TRUE(Logged(Logs(), log::LogLevel::kInfo, "[CacheFile] remove invalid cache file and create new one"));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Being open is not enough: a write and a read show that the new file is usable.
  bool ok = RunFor(10s, [&]() -> awaitable<void> { co_await c->SetSelected("g"s, "m"s); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{{"g", "m"}}));
}

// Another process holds the file: the open waits about a second and the engine runs on
// without the cache.
TEST_F(CacheFileTest, LockedByAnotherProcess) {
  // The first pipe becomes the child's standard input and keeps it alive; the second carries its
  // report that the lock is held.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // The child must drop its own copy of the write end. Otherwise its read of standard input
    // would never see the end, and it would hold the lock after the parent closed its side.
    close(to_child[1]);
    close(from_child[0]);
    // The script prints only once it has the lock, and flushes because output to a pipe is
    // buffered. It then blocks on standard input until the parent closes the pipe.
    std::string script = "import fcntl,sys\nf=open(sys.argv[1],'a')\nfcntl.flock(f,fcntl.LOCK_EX)\n"
                         "print('locked',flush=True)\nsys.stdin.read()\n";
    execl("/usr/bin/python3", "python3", "-c", script.c_str(), path_.c_str(), nullptr);
    // Reached only if exec fails. _exit ends the child without running the test program's exit
    // handlers.
    _exit(127);
  }
  close(to_child[0]);
  // With this copy closed, the read below ends if the child dies early instead of blocking
  // forever.
  close(from_child[1]);
  std::string line;  // waits for the holder; the line may come in pieces
  char ch;
  while (line.size() < 16 && read(from_child[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ASSERT_EQ(line, "locked");

  auto start = SteadyClock::now();
  auto c = CacheFile::Open(path_);
  auto waited = SteadyClock::now() - start;
  // Slightly under a second, which leaves room for timer slack.
  EXPECT_GE(waited, 900ms);
  EXPECT_FALSE(c->IsOpen());
  EXPECT_TRUE(Logged(Logs(), log::LogLevel::kWarning, "[CacheFile] can't open cache file: timeout"));
  // No value means that the cache is not in use; an open cache with no selections gives an empty
  // map instead.
  EXPECT_EQ(c->SelectedMap(), std::nullopt);
  EXPECT_EQ(c->FakeIpStore4().GetByHost("example.com"), std::nullopt);
  // Without a file, writes do nothing, reads find nothing and the flush still reports success, so
  // callers need no special case.
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    co_await c->SetSelected("g"s, "m"s);
    EXPECT_EQ(co_await c->GetStorage("k"s), std::nullopt);
    EXPECT_TRUE(co_await c->FakeIpStore4().FlushFakeIP());
  });
  EXPECT_TRUE(ok);
  // Ends the script's read. Waiting for the process to exit makes sure its lock is gone before the
  // next open.
  close(to_child[1]);
  close(from_child[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The holder is gone: the next open succeeds.
  EXPECT_TRUE(CacheFile::Open(path_)->IsOpen());
}

TEST_F(CacheFileTest, StorageLimitsAndEviction) {
  auto c = CacheFile::Open(path_);
  ASSERT_TRUE(c->IsOpen());
  // Two values of 400 KiB fit together and a third does not, so the tests below depend on a limit
  // from 800 up to 1200 KiB.
  const std::vector<uint8_t> kb400(400 * 1024, 1), kb600(600 * 1024, 2), one(1, 1), seven(1, 7);
  bool ok = RunFor(20s, [&]() -> awaitable<void> {
    // Keys may have up to 64 characters. A longer one is dropped without an error, so only reading
    // it back shows the refusal.
    co_await c->SetStorage(std::string(65, 'k'), one);
    EXPECT_EQ(co_await c->GetStorage(std::string(65, 'k')), std::nullopt);
    co_await c->SetStorage(std::string(64, 'k'), one);
    EXPECT_EQ(co_await c->GetStorage(std::string(64, 'k')), one);
    // One byte over the limit could not fit even in an empty store, so the value is refused.
    co_await c->SetStorage("big"s, std::vector<uint8_t>(kStorageMaxBytes + 1));
    EXPECT_EQ(co_await c->GetStorage("big"s), std::nullopt);
    co_await c->DeleteStorage(std::string(64, 'k'));
    EXPECT_EQ(co_await c->GetStorage(std::string(64, 'k')), std::nullopt);
    // Throws away the events so far, so that the eviction count below starts from zero.
    Logs();

    co_await c->SetStorage("a"s, kb400);
    co_await c->SetStorage("b"s, kb400);
    co_await c->SetStorage("c"s, kb400);
    auto logs = Logs();
    int evictions = 0;
    for (const auto& e : logs) evictions += e.Payload.starts_with("[CacheFile] evict storage entry");
    EXPECT_EQ(evictions, 1);
    // The entry stored first goes first, and only as many go as needed: dropping a brings 1200 KiB
    // down to 800.
    EXPECT_TRUE(Logged(logs, log::LogLevel::kInfo, "[CacheFile] evict storage entry a to make room for c"));
    EXPECT_EQ(co_await c->GetStorage("a"s), std::nullopt);
    EXPECT_EQ(co_await c->GetStorage("b"s), kb400);
    EXPECT_EQ(co_await c->GetStorage("c"s), kb400);

    // The old value of the key being replaced does not count.
    co_await c->DeleteStorage("b"s);
    co_await c->SetStorage("c"s, kb600);
    // Counting the old 600 KiB with the new 600 would give 1200 KiB, the size that forced an
    // eviction above.
    co_await c->SetStorage("c"s, kb600);
    EXPECT_EQ(co_await c->GetStorage("c"s), kb600);
    for (const auto& e : Logs()) EXPECT_FALSE(e.Payload.starts_with("[CacheFile] evict")) << e.Payload;
  });
  ASSERT_TRUE(ok);
  ASSERT_TRUE(c->Close());

  // A record that does not decode is dropped when read, and when anything is stored.
  std::string load = "printf 'VERSION=3\\nformat=print\\ntype=btree\\nHEADER=END\\n bad\\n xyz\\n worse\\n q\\nDATA=END\\n' | "
                     "mdb_load -n -s storage '" + path_ + "' 2>&1";
  // Any output, errors included, means the two damaged records were not loaded and the checks
  // below would prove nothing.
  EXPECT_EQ(Shell(load), "");
  c = CacheFile::Open(path_);
  ok = RunFor(10s, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await c->GetStorage("bad"s), std::nullopt);
    auto logs = Logs();
    bool warned = false;
    for (const auto& e : logs) warned |= e.Payload.starts_with("[CacheFile] read cache for key bad failed: ");
    EXPECT_TRUE(warned);
    // The key worse is never read by the test, so its removal must come from the pass that storing
    // makes over the other entries.
    co_await c->SetStorage("new"s, seven);
    logs = Logs();
    bool dropped = false;
    for (const auto& e : logs) dropped |= e.Payload.starts_with("[CacheFile] drop corrupted storage entry worse: ");
    EXPECT_TRUE(dropped);
    EXPECT_EQ(co_await c->GetStorage("c"s), kb600);
  });
  ASSERT_TRUE(ok);
  std::string dump = Shell("mdb_dump -n -p -s storage '" + path_ + "'");
  // The dump puts each key on its own line after a space, so the pattern matches a whole key and
  // not part of another.
  EXPECT_EQ(dump.find(" bad\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find(" worse\n"), std::string::npos) << dump;
}

TEST_F(CacheFileTest, FakeIpRoundTrips) {
  auto c = CacheFile::Open(path_);
  ASSERT_TRUE(c->IsOpen());
  auto v4 = c->FakeIpStore4();
  // Both stores sit on the same cache file. The same host is put in each with a different address,
  // so a mix-up between them would show.
  auto v6 = c->FakeIpStore6();
  const IP a4 = IP::MustParse("198.18.0.7"), a6 = IP::MustParse("fc00::7");
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    // Each call writes one direction only, so a full mapping takes both.
    co_await v4.PutByHost("example.com"s, a4);
    co_await v4.PutByIP(a4, "example.com"s);
    co_await v6.PutByHost("example.com"s, a6);
    co_await v6.PutByIP(a6, "example.com"s);
    EXPECT_EQ(v4.GetByHost("example.com"), a4);
    EXPECT_EQ(v4.GetByIP(a4), "example.com");
    EXPECT_EQ(v6.GetByHost("example.com"), a6);
    EXPECT_EQ(v6.GetByIP(a6), "example.com");
    EXPECT_EQ(v4.GetByHost("other.com"), std::nullopt);
    EXPECT_EQ(v4.GetByIP(IP::MustParse("198.18.0.8")), std::nullopt);

    // Hosts and addresses share one key space: a 5-byte value is no address.
    const IP odd = IP::MustParse("198.18.0.9");
    co_await v4.PutByIP(odd, "abcde"s);
    auto b = odd.Bytes();
    EXPECT_EQ(v4.GetByHost(std::string(reinterpret_cast<const char*>(b.data()), b.size())), std::nullopt);

    // Deleting by address also removes the host entry that points to it, but leaves the IPv6 store
    // alone.
    co_await v4.DelByIP(a4);
    EXPECT_EQ(v4.GetByIP(a4), std::nullopt);
    EXPECT_EQ(v4.GetByHost("example.com"), std::nullopt);
    EXPECT_EQ(v6.GetByHost("example.com"), a6);

    EXPECT_TRUE(co_await v6.FlushFakeIP());
    EXPECT_EQ(v6.GetByHost("example.com"), std::nullopt);
    // A flushed store must accept new entries without being opened again.
    co_await v6.PutByHost("again.com"s, a6);
    EXPECT_EQ(v6.GetByHost("again.com"), a6);
  });
  EXPECT_TRUE(ok);
}

TEST_F(CacheFileTest, SelectionsBatchedAndSwitch) {
  auto c = CacheFile::Open(path_);
  ASSERT_TRUE(c->IsOpen());
  EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{}));
  constexpr int kWriters = 40;
  bool ok = RunFor(20s, [&]() -> awaitable<void> {
    WaitGroup wg;
    for (int i = 0; i < kWriters; i++) {
      // Counted before the coroutine is spawned, so the group cannot reach zero while writers are
      // still being added.
      wg.Add();
      // Parameters, not captures: the coroutine outlives the lambda object.
      Spawn([](CacheFilePtr c, int i, WaitGroup* wg) -> awaitable<void> {
        co_await c->SetSelected("group"s + std::to_string(i), "member"s + std::to_string(i));
        // Signalled only after SetSelected has finished, so Wait covers the writes themselves. The
        // group lives in the outer coroutine, which stays suspended until then.
        wg->Done();
      }(c, i, &wg));
    }
    co_await wg.Wait();
    // The switch is shared by the whole process, so it has to be turned on again for the read
    // below and for other tests.
    StoreSelected.store(false);
    co_await c->SetSelected("off"s, "x"s);
    EXPECT_EQ(c->SelectedMap(), std::nullopt);
    StoreSelected.store(true);
  });
  ASSERT_TRUE(ok);
  auto m = c->SelectedMap();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), static_cast<size_t>(kWriters));
  EXPECT_EQ((*m)["group7"], "member7");
  // The selection made while the switch was off was dropped, not kept back for later.
  EXPECT_EQ(m->count("off"), 0u);
}

}  // namespace
}  // namespace engine::component::profile::cachefile
