/*
 * Tests the provider file helpers, the vocabulary of provider enums and, above all, Fetcher with a
 * scripted vehicle in place of the network. Harness ties the parts together: a temporary folder, a
 * FakeVehicle, a parser that refuses texts starting with bad, and a list of contents handed to the
 * update callback. The tests set the vehicle's answer, call Initial, Update or SideUpdate inside
 * RunFor, then compare the result with the stored file, the read and write counts and the log.
 */
#include "core/engine/adapter/provider/fetcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/engine/common/observable/observable.h"
#include "core/engine/log/log.h"
#include "tests/interop/dialer/pki.h"

namespace engine::adapter::provider {
namespace {

using namespace std::chrono_literals;
using common::utils::MakeHash;

// Collects log lines from construction on, so it must be made before the calls whose messages are
// looked for. Has moves waiting lines into lines_ and searches all kept ones, so one call does not
// use up a line that a later call needs.
class Logs {
 public:
  Logs() : sub_(*log::Subscribe()) {}
  ~Logs() { log::UnSubscribe(sub_); }
  bool Has(const std::string& text) {
    while (auto e = sub_->TryReceive()) lines_.push_back(e->Payload);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

// A vehicle whose answers the test scripts.
class FakeVehicle : public Vehicle {
 public:
  FakeVehicle(std::string path, provider::VehicleType type) : path_(std::move(path)), type_(type) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  // The count goes up before the other checks, so cancelled and failed reads are counted too.
  // Cancellation comes before fail, and fail before unchanged.
  awaitable<Result<VehicleRead>> Read(Context ctx, HashType old) override {
    reads++;
    if (ctx.Done()) co_return ctx.Err();
    if (fail) co_return NewError("network down");
    VehicleRead r;
    if (unchanged) {
      // No content and the caller's own hash: LoadBuf finds the hash equal and treats the pull as
      // unchanged.
      r.hash = old;
    } else {
      r.content = body;
      r.hash = MakeHash(body);
    }
    co_return r;
  }
  provider::VehicleType Type() const override { return type_; }
  std::string Url() const override { return "fake://" + path_; }
  Result<void> Write(std::string_view content) override {
    writes++;
    return SafeWrite(path_, content);
  }

  std::string body;
  bool fail = false;
  bool unchanged = false;
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};

 private:
  std::string path_;
  provider::VehicleType type_;
};

// Member order matters: path is built from dir, and updates is declared before fetcher, whose
// callback writes to it. The callback captures this, so a Harness must stay where it was built.
struct Harness {
  zup::interop::dialer::TempDir dir;
  std::string path = dir.path() + "/sub/dir/content.txt";
  std::shared_ptr<FakeVehicle> vehicle;
  std::vector<std::string> updates;
  std::shared_ptr<Fetcher<std::string>> fetcher;

  explicit Harness(Duration interval, provider::VehicleType type = VehicleType::HTTP, BundleFile bundle = nullptr) {
    vehicle = std::make_shared<FakeVehicle>(path, type);
    auto parser = [](std::string_view b) -> Result<std::string> {
      // The parser is an identity apart from this prefix, which lets a test trigger a parse error
      // through the content alone.
      if (b.starts_with("bad")) return NewError("bad content");
      return std::string(b);
    };
    fetcher = NewFetcher<std::string>("p", interval, vehicle, std::move(bundle), parser,
                                      [this](const std::string& s) { updates.push_back(s); });
  }
  // A running pull loop holds its own pointer to the fetcher, so letting go of fetcher would not
  // end it; Close cancels its context.
  ~Harness() { (void)fetcher->Close(); }
  void WriteLocal(const std::string& s) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << s;
  }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The out-of-range values here print as Unknown, and Byte gives 255 for one. Parsing is
// case-sensitive; an empty format means YAML, while an empty behavior is an error.
TEST(Vocabulary, NamesAndParsers) {
  EXPECT_EQ(ToString(VehicleType::Compatible), "Compatible");
  EXPECT_EQ(ToString(static_cast<VehicleType>(9)), "Unknown");
  EXPECT_EQ(ToString(ProviderType::Rule), "Rule");
  EXPECT_EQ(ToString(RuleBehavior::IPCIDR), "IPCIDR");
  EXPECT_EQ(ToString(static_cast<RuleBehavior>(3)), "Unknown");
  EXPECT_EQ(Byte(RuleBehavior::Classical), 2);
  EXPECT_EQ(Byte(static_cast<RuleBehavior>(3)), 255);
  EXPECT_EQ(ToString(RuleFormat::MrsRule), "MrsRule");
  EXPECT_EQ(*ParseRuleFormat(""), RuleFormat::YamlRule);
  EXPECT_EQ(*ParseRuleFormat("text"), RuleFormat::TextRule);
  EXPECT_EQ(ParseRuleFormat("YAML").error().Message(), "unsupported format type: YAML");
  EXPECT_EQ(*ParseBehavior("classical"), RuleBehavior::Classical);
  EXPECT_EQ(ParseBehavior("").error().Message(), "unsupported behavior type: ");
  EXPECT_EQ(ParseBehavior("Domain").error().Message(), "unsupported behavior type: Domain");
}

TEST(SafeWrite, CreatesFolderChain) {
  zup::interop::dialer::TempDir dir;
  std::string p = dir.path() + "/a/b/c/file";
  ASSERT_TRUE(SafeWrite(p, "one"));
  EXPECT_EQ(Slurp(p), "one");
  ASSERT_TRUE(SafeWrite(p, "2"));
  EXPECT_EQ(Slurp(p), "2");
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto bad = SafeWrite(p + "/under-a-file", "x");
  EXPECT_FALSE(bad);
}

TEST(SafeWrite, ReplacesThroughTmpFileOwnerOnly) {
  zup::interop::dialer::TempDir dir;
  std::string p = dir.Write("content", "old");
  // Starts from 0644 so that the 0600 found later can only come from the replacement file.
  ASSERT_EQ(chmod(p.c_str(), 0644), 0);
  // A reader holding the old file keeps reading the old bytes: the file is replaced, not
  // rewritten in place.
  std::ifstream held(p);
  ASSERT_TRUE(SafeWrite(p, "new content"));
  EXPECT_EQ(Slurp(p), "new content");
  std::string old_bytes((std::istreambuf_iterator<char>(held)), {});
  EXPECT_EQ(old_bytes, "old");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  // A failed write leaves the old file and no temporary behind.
  std::string blocked = dir.Write("blocked", "kept");
  // A folder with something in it occupies the temporary name, so the temporary file cannot be
  // created.
  std::filesystem::create_directories(blocked + ".tmp/x");
  EXPECT_FALSE(SafeWrite(blocked, "lost"));
  EXPECT_EQ(Slurp(blocked), "kept");
}

TEST(Redaction, URLsLoseUserQueryAndFragment) {
  struct Case {
    std::string in, want;
  };
  // In a@b@host the user part runs to the last @ before the path, while the @ in /p@q is kept. A
  // quote ends a URL, and the full stop after #f goes with the fragment.
  const Case cases[] = {
      {"https://sub.example/api/v1?token=abc#x", "https://sub.example/api/v1"},
      {"Get \"http://user:pw@sub.example:8443/s?t=1\": dial tcp: i/o timeout",
       "Get \"http://sub.example:8443/s\": dial tcp: i/o timeout"},
      {"http://a@b@host/p@q", "http://host/p@q"},
      {"no url here", "no url here"},
      {"two: http://x.example/?a=1 and https://u@y.example#f.", "two: http://x.example/ and https://y.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLs(c.in), c.want) << c.in;
}

TEST(Fetcher, DownloadWriteUnchangedAndParseError) {
  Harness h(0s);
  h.vehicle->body = "v1";
  Logs logs;
  // ASSERT expands to a plain return, which a coroutine may not contain, so the checks in here use
  // EXPECT.
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    auto first = co_await h.fetcher->Initial();
    EXPECT_TRUE(first && *first && **first == "v1");
    EXPECT_EQ(Slurp(h.path), "v1");  // the download is stored, folders created
    EXPECT_EQ(h.updates, std::vector<std::string>{"v1"});

    // Same bytes: neither parsed nor written, the file's time refreshed.
    detail::Touch(h.path, std::chrono::system_clock::now() - 24h);
    auto same = co_await h.fetcher->Update();
    EXPECT_TRUE(same && same->same && !same->content);
    EXPECT_EQ(h.vehicle->writes, 1);
    auto mtime = ModTime(h.path);
    EXPECT_TRUE(mtime && std::chrono::system_clock::now() - *mtime < 1h);

    // A 304-style answer (no bytes, old hash) is unchanged too.
    h.vehicle->unchanged = true;
    auto not_modified = co_await h.fetcher->Update();
    EXPECT_TRUE(not_modified && not_modified->same);
    h.vehicle->unchanged = false;

    h.vehicle->body = "bad v2";
    // The parser refuses the text before anything is stored: the file, the loaded hash and the
    // update list stay at v1, and the back-off counts one attempt.
    auto bad = co_await h.fetcher->Update();
    EXPECT_FALSE(bad);
    EXPECT_EQ(h.fetcher->BackoffAttempts(), 1u);
    EXPECT_EQ(Slurp(h.path), "v1");
    EXPECT_EQ(h.updates.size(), 1u);

    h.vehicle->body = "v3";
    auto good = co_await h.fetcher->Update();
    EXPECT_TRUE(good && good->content == "v3");
    EXPECT_EQ(h.fetcher->BackoffAttempts(), 0u);
    EXPECT_EQ(Slurp(h.path), "v3");

    // Pushed content is stored even when it equals nothing fetched.
    auto side = co_await h.fetcher->SideUpdate("v4");
    EXPECT_TRUE(side && side->content == "v4");
    EXPECT_EQ(Slurp(h.path), "v4");
    auto side_same = co_await h.fetcher->SideUpdate("v4");
    EXPECT_TRUE(side_same && side_same->same);
  });
  EXPECT_TRUE(ok);
  // Interval 0: nothing but the explicit calls read the vehicle.
  EXPECT_EQ(h.vehicle->reads, 5);
}

TEST(Fetcher, InitialPrefersLocalFileThenBundleThenDownload) {
  struct Member : BundleMember {
    std::string data;
    // Points into the test, because the member is destroyed inside Initial before the test looks
    // at the flag.
    bool* closed;
    Result<std::string> ReadAll() override { return data; }
    Result<SystemTime> ModTime() override { return SystemTime(std::chrono::seconds(1700000000)); }
    Result<void> Close() override {
      *closed = true;
      return Ok();
    }
  };
  bool closed = false;
  bool bundle_fails = false;
  BundleFile bundle = [&]() -> Result<std::unique_ptr<BundleMember>> {
    if (bundle_fails) return NewError("no archive");
    auto m = std::make_unique<Member>();
    m->data = "from bundle";
    m->closed = &closed;
    return std::unique_ptr<BundleMember>(std::move(m));
  };

  {  // A good local file: no bundle, no download; its time is the update time.
    Harness h(0s, VehicleType::HTTP, bundle);
    h.WriteLocal("local");
    detail::Touch(h.path, SystemTime(std::chrono::seconds(1600000000)));
    bool ok = RunFor(10s, [&]() -> awaitable<void> {
      auto r = co_await h.fetcher->Initial();
      EXPECT_TRUE(r && *r && **r == "local");
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(h.vehicle->reads, 0);
    EXPECT_EQ(h.fetcher->UpdatedAt(), SystemTime(std::chrono::seconds(1600000000)));
  }
  {  // A corrupt local file is replaced by the bundle's content.
    Harness h(0s, VehicleType::HTTP, bundle);
    h.WriteLocal("bad local");
    Logs logs;
    bool ok = RunFor(10s, [&]() -> awaitable<void> {
      auto r = co_await h.fetcher->Initial();
      EXPECT_TRUE(r && *r && **r == "from bundle");
    });
    EXPECT_TRUE(ok);
    EXPECT_TRUE(closed);
    EXPECT_EQ(Slurp(h.path), "from bundle");
    EXPECT_EQ(h.vehicle->reads, 0);
    // Initial sets the member's own time after LoadBuf has set the current time.
    EXPECT_EQ(h.fetcher->UpdatedAt(), SystemTime(std::chrono::seconds(1700000000)));
    EXPECT_TRUE(logs.Has("[Provider] p extract successful from bundle file"));
  }
  {  // A failing bundle falls back to the download.
    bundle_fails = true;
    Harness h(0s, VehicleType::HTTP, bundle);
    h.vehicle->body = "downloaded";
    Logs logs;
    bool ok = RunFor(10s, [&]() -> awaitable<void> {
      auto r = co_await h.fetcher->Initial();
      EXPECT_TRUE(r && *r && **r == "downloaded");
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(h.vehicle->reads, 1);
    EXPECT_TRUE(logs.Has("[Provider] p read bundle file error: no archive"));
  }
  {  // A local path that exists but cannot be read is a failed load: the vehicle is read
     // instead of the provider starting empty.
    Harness h(0s, VehicleType::File);
    // A folder at the path makes Exists true while reading it as a file fails.
    std::filesystem::create_directories(h.path);
    h.vehicle->body = "read through the vehicle";
    bool ok = RunFor(10s, [&]() -> awaitable<void> {
      auto r = co_await h.fetcher->Initial();
      EXPECT_TRUE(r && *r && **r == "read through the vehicle") << (r ? "" : r.error().Message());
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(h.vehicle->reads, 1);
    EXPECT_EQ(h.updates, std::vector<std::string>{"read through the vehicle"});
  }
}

TEST(Fetcher, PullLoopRetriesAtOnceAfterFailedFirstDownloadAndStopsOnClose) {
  // With 10 s the back-off's minimum and maximum are both 10 s. The failed first download leaves
  // one attempt but no update time, so the loop's wait is min(0, 10 s) = 0 and the second read
  // follows at once; after that the wait is min(10 s, 10 s).
  Harness h(10s);
  h.vehicle->fail = true;
  Logs logs;
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    auto r = co_await h.fetcher->Initial();
    EXPECT_FALSE(r);
    // No content yet: the loop's first wait has run out already.
    auto until = SteadyClock::now() + 3s;
    while (h.vehicle->reads < 2 && SteadyClock::now() < until) co_await SleepFor(10ms);
    EXPECT_EQ(h.vehicle->reads, 2);
    EXPECT_TRUE(logs.Has("[Provider] p pull error: network down"));
    // The next try waits for the back-off (10 s at least), so nothing more comes now.
    co_await SleepFor(300ms);
    EXPECT_EQ(h.vehicle->reads, 2);
    (void)h.fetcher->Close();
    // Close cancelled ctx_, which Update still passes to the vehicle, so the read gives the
    // cancellation error instead of network down.
    auto after = co_await h.fetcher->Update();
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_TRUE(IsCanceled(after.error())) << after.error().Message();
    }
  });
  EXPECT_TRUE(ok);
}

TEST(Fetcher, StaleLocalFileForcesRefresh) {
  // The file is 2 h old against an interval of 1 h, so Initial returns old at once and the loop
  // starts with a forced pull.
  Harness h(1h);
  h.WriteLocal("old");
  detail::Touch(h.path, std::chrono::system_clock::now() - 2h);
  h.vehicle->body = "fresh";
  Logs logs;
  bool ok = RunFor(10s, [&]() -> awaitable<void> {
    auto r = co_await h.fetcher->Initial();
    EXPECT_TRUE(r && *r && **r == "old");
    auto until = SteadyClock::now() + 3s;
    while (h.updates.size() < 2 && SteadyClock::now() < until) co_await SleepFor(10ms);
  });
  EXPECT_TRUE(ok);
  // LoadBuf stores the file before it calls back, so once fresh is in the list it is on disk too.
  EXPECT_EQ(h.updates, (std::vector<std::string>{"old", "fresh"}));
  EXPECT_TRUE(logs.Has("[Provider] p not updated for a long time, force refresh"));
  EXPECT_EQ(Slurp(h.path), "fresh");
}

}  // namespace
}  // namespace engine::adapter::provider
