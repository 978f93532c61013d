// The XHTTP client: mode resolution, the status rules, the packet-up batching against a
// recording round tripper, the waiting reader and deadlines, and whole tunnels through our
// server handler over HTTP/2 (prior knowledge) and HTTP/1.1 on loopback TCP.

#include <gtest/gtest.h>

#include <deque>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/utls/server.h"
#include "core/engine/component/tls/utls/test_server_config.h"
#include "core/engine/transport/http3/server.h"
#include "core/engine/transport/xhttp/client.h"
#include "core/engine/transport/xhttp/transport.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::xhttp {
namespace {

using namespace std::chrono_literals;

// Bounds each RunFor below, so a tunnel that hangs fails its test instead of blocking the run. The
// polling loops inside give up after half of it, 10 s, which leaves time for the expectation after
// the loop to report what did not happen.
constexpr Duration kLimit = 20s;

// A body that holds fixed bytes; Close is recorded.
class StaticBody final : public ReadCloser {
 public:
  explicit StaticBody(std::string s = {}) : s_(std::move(s)) {}
  // Close wins over leftover data: once closed is set, the body fails with ErrClosedPipe even if
  // bytes remain. Otherwise each read moves off_ on by what fitted the buffer, so "down" read into
  // 16 bytes gives 4 and then ErrEOF, and an empty body gives ErrEOF at once.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (closed) co_return ErrClosedPipe;
    if (off_ >= s_.size()) co_return ErrEOF;
    size_t n = std::min(b.size(), s_.size() - off_);
    std::copy_n(s_.data() + off_, n, b.data());
    off_ += n;
    co_return n;
  }
  Result<void> Close() override {
    closed = true;
    return Ok();
  }
  bool closed = false;

 private:
  std::string s_;
  size_t off_ = 0;
};

// Records every request and answers by a rule; a request may be held until released.
class Recorder final : public RoundTripper,
                       public common::httputils::TransportCloser,
                       public std::enable_shared_from_this<Recorder> {
 public:
  struct Seen {
    std::string method, target, body;
    Header header;
    SteadyTime at;
  };
  // Filled before any wait, failure or cancellation, so a request that is held or refused is
  // counted here too. The tests rely on this when they expect one post although it got no good
  // answer.
  std::vector<Seen> seen;
  // The first answers GET requests, the second everything else. The single request of stream-one
  // is a POST, so it follows postStatus and the post switches below, hold and failPosts included.
  int downloadStatus = 200, postStatus = 200;
  bool failPosts = false;
  bool hold = false;          // posts wait until released (or their context ends)
  bool holdDownload = false;  // the download gets its connection but no answer yet
  bool failDownloadBeforeConn = false;
  bool lateDownload = false;  // the held download answers on Release even after its context ended
  int closes = 0;
  int cancelledPosts = 0;
  std::string uploaded;  // what streamed uploads carried
  std::vector<std::shared_ptr<StaticBody>> bodies;
  WaitQueue released;
  bool releasedAll = false;

  // Answers in a fixed order: record the request, report a connection through got_conn, wait if
  // held, then look at the context and the failure switches. Dial waits for the connection report,
  // so the place of got_conn relative to a wait or an error decides whether a test sees a failed
  // dial or a failed read.
  awaitable<Result<Response>> RoundTrip(Context ctx, std::shared_ptr<OutgoingRequest> req,
                                        std::shared_ptr<ReadCloser> upload) override {
    // The upload is drained on a task of its own, because a streamed upload may stay open as long
    // as the connection and the answer must not wait for its end. The task gets a shared pointer,
    // which keeps the recorder alive while it appends.
    if (upload) Spawn(Take(upload, shared_from_this()));
    // Cuts scheme, "://" and host off the URL to leave path and query. With scheme "https" and
    // host "example.com" that skips 5 + 3 + 11 = 19 characters.
    std::string target = req->url.String().substr(req->url.scheme.size() + 3 + req->url.host.size());
    seen.push_back({req->method, target, req->body, req->header, SteadyClock::now()});
    if (req->method == "GET") {
      // Returns before got_conn is called, which is what makes the dial itself fail rather than a
      // later read.
      if (failDownloadBeforeConn) co_return NewError("dial refused");
      // A held download reports its connection and then sleeps, so Dial returns while the response
      // is still outstanding. Normally the wait ends with Release or with the context; with
      // lateDownload the context is left out of both the condition and the wait, so only Release
      // ends it. The hook can run more than once for one request, here on each turn and again
      // after the loop.
      while ((lateDownload || !ctx.Done()) && holdDownload && !releasedAll) {
        if (req->got_conn) req->got_conn(NetAddr{}, NetAddr{});
        if (lateDownload) {
          Result<void> w = co_await released.Wait();
          (void)w;
        } else {
          Result<void> w = co_await released.Wait(ctx);
          (void)w;
        }
      }
      // A cancelled download ends with the context's error, and if it was not held this comes
      // before got_conn, so the dial fails. lateDownload skips the check to produce a response
      // after the connection has been closed.
      if (ctx.Done() && !lateDownload) co_return ctx.Err();
      if (req->got_conn) req->got_conn(NetAddr{}, NetAddr{});
      auto b = std::make_shared<StaticBody>("down");
      // Kept so that a test can look at the closed flag of a body that the client has already
      // taken over and dropped.
      bodies.push_back(b);
      co_return Response{downloadStatus, {}, b};
    }
    if (req->got_conn) req->got_conn(NetAddr{}, NetAddr{});
    // The connection was reported just above, so a held stream-one dial still returns. The context
    // is part of both condition and wait: a cancel wakes the post, and the check after the loop
    // counts it.
    while (hold && !releasedAll && !ctx.Done()) {
      Result<void> w = co_await released.Wait(ctx);
      (void)w;
    }
    if (ctx.Done()) {
      cancelledPosts++;
      co_return ctx.Err();
    }
    if (failPosts) co_return NewError("post refused");
    auto b = std::make_shared<StaticBody>();
    co_return Response{postStatus, {}, b};
  }
  // A static coroutine with its pointers passed by value: they live in the coroutine frame, so
  // upload and recorder last as long as the task does. End of data and error both simply end it.
  static awaitable<void> Take(std::shared_ptr<ReadCloser> upload, std::shared_ptr<Recorder> self) {
    std::array<uint8_t, 512> buf{};
    for (;;) {
      Result<size_t> n = co_await upload->Read(buf);
      if (!n) co_return;
      self->uploaded.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }
  // The flag is set before the waiters are woken, since they test it again on waking. It stays
  // set, so a request that arrives later is not held at all.
  void Release() {
    releasedAll = true;
    released.NotifyAll();
  }
  void Close() override { closes++; }
  // Counts everything that is not a GET, whatever became of it: packet-up posts, the stream-up
  // upload and the stream-one request.
  size_t Posts() const {
    size_t n = 0;
    for (const auto& s : seen) n += s.method != "GET";
    return n;
  }
};

// The common base of the client settings. The tunnel tests give their server the same path "/t"
// and replace host and padding; the sizes and intervals stay unset here, so tests that depend on
// them write their own.
std::shared_ptr<Config> Settings(std::string mode) {
  auto c = std::make_shared<Config>();
  c->Host = "example.com";
  c->Path = "/t";
  c->Mode = std::move(mode);
  c->XPaddingBytes = "10";
  return c;
}

// A view without a copy, so the string must outlive the write. Passing a temporary inside a
// co_await expression works, because temporaries live to the end of the full expression, even
// across a suspension.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(XhttpClient, ModeResolutionAndBuildErrors) {
  struct Case {
    std::string mode;
    bool download, reality;
    std::string want;  // mode, or "error: ..."
  };
  // An empty mode and "auto" are resolved alike: without reality to packet-up; with reality to
  // stream-one, or to stream-up when separate download settings exist, since one request cannot
  // serve two destinations. An explicit mode is kept, and an unknown one is an error.
  const Case cases[] = {
      {"", false, false, "packet-up"},
      {"auto", true, false, "packet-up"},
      {"auto", true, true, "stream-up"},
      {"", false, true, "stream-one"},
      {"stream-one", false, false, "stream-one"},
      {"stream-up", false, false, "stream-up"},
      {"stream", false, false, "error: xhttp mode stream is not implemented yet"},
  };
  for (const auto& c : cases) {
    auto cfg = Settings(c.mode);
    // The download maker stays null in this test although download settings are present, and the
    // client is still built. The next test shows when the maker is required: when both sets of
    // settings ask for reuse.
    if (c.download) cfg->DownloadConfig = Settings("");
    auto rec = std::make_shared<Recorder>();
    auto cl = NewClient(cfg, [rec] { return rec; }, nullptr, c.reality);
    std::string got = cl ? (*cl)->Mode() : "error: " + cl.error().Message();
    EXPECT_EQ(got, c.want) << c.mode << " download=" << c.download << " reality=" << c.reality;
  }
  // Normalisation errors come back unchanged, the post size first.
  auto bad = Settings("packet-up");
  bad->ScMaxEachPostBytes = "x";
  bad->ScMinPostsIntervalMs = "y";
  auto cl = NewClient(bad, nullptr, nullptr, false);
  ASSERT_FALSE(cl);
  EXPECT_NE(cl.error().Message().find("sc-max-each-post-bytes"), std::string::npos) << cl.error().Message();
}

TEST(XhttpClient, ReuseManagersAndDownloadMaker) {
  auto reuse = std::make_shared<ReuseConfig>();
  auto withDownload = Settings("packet-up");
  withDownload->ReuseConfig = reuse;
  auto down = Settings("");
  down->ReuseConfig = reuse;
  withDownload->DownloadConfig = down;
  auto rec = std::make_shared<Recorder>();
  auto maker = [rec] { return RoundTripperPtr(rec); };
  // Main and download settings both ask for reuse here, so a download manager has to be built and
  // a null maker is refused at construction rather than at the first dial.
  auto missing = NewClient(withDownload, maker, nullptr, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), kNoDownloadMaker);
  auto both = NewClient(withDownload, maker, maker, false);
  ASSERT_TRUE(both);
  EXPECT_NE((*both)->UploadManager(), nullptr);
  EXPECT_NE((*both)->DownloadManager(), nullptr);
  // Download settings with reuse settings but main settings without: no manager at all.
  auto plain = Settings("packet-up");
  plain->DownloadConfig = down;
  auto none = NewClient(plain, maker, maker, false);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->UploadManager(), nullptr);
  EXPECT_EQ((*none)->DownloadManager(), nullptr);
  // Without managers every dial calls both makers itself.
  int mainMade = 0, downMade = 0;
  // The makers count through references to locals, so the counters are declared before the clients
  // that hold these makers and outlive them.
  auto counted = NewClient(
      plain, [&mainMade, rec] { mainMade++; return RoundTripperPtr(rec); },
      [&downMade, rec] { downMade++; return RoundTripperPtr(rec); }, false);
  ASSERT_TRUE(counted);
  for (int i = 0; i < 3; i++) (void)(*counted)->getTransport();
  EXPECT_EQ(mainMade, 3);
  EXPECT_EQ(downMade, 3);
  // With managers and max-connections 0 one loaned entry serves every dial.
  mainMade = downMade = 0;
  auto shared = NewClient(
      withDownload, [&mainMade, rec] { mainMade++; return RoundTripperPtr(rec); },
      [&downMade, rec] { downMade++; return RoundTripperPtr(rec); }, false);
  ASSERT_TRUE(shared);
  for (int i = 0; i < 3; i++) (void)(*shared)->getTransport();
  EXPECT_EQ(mainMade, 1);
  EXPECT_EQ(downMade, 1);
}

TEST(XhttpClient, StatusRulesPerRequestKind) {
  struct Case {
    std::string mode;
    int status;
    std::string wantRead;  // "" when the download is accepted
  };
  // stream-one takes any status from 200 to 299, while the separate download of stream-up and
  // packet-up takes exactly 200, so 206 and 201 are refused there. The refusal text carries mode,
  // kind of request and status line.
  const Case cases[] = {
      {"stream-one", 200, ""},
      {"stream-one", 204, ""},
      {"stream-one", 299, ""},
      {"stream-one", 300, "xhttp stream-one bad status: 300 Multiple Choices"},
      {"stream-up", 200, ""},
      {"stream-up", 206, "xhttp stream-up download bad status: 206 Partial Content"},
      {"packet-up", 201, "xhttp packet-up download bad status: 201 Created"},
      {"packet-up", 404, "xhttp packet-up download bad status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    rec->downloadStatus = c.status;
    // stream-one's single request is a POST; the recorder answers it as a post.
    rec->postStatus = c.status;
    auto cl = NewClient(Settings(c.mode), [rec] { return rec; }, nullptr, false);
    ASSERT_TRUE(cl);
    bool ok = RunFor(kLimit, [&]() -> awaitable<void> {
      // The dial succeeds even for a refused status, because it returns once there is a
      // connection. The status is judged when the response arrives, so the error comes out of the
      // first Read.
      auto conn = co_await (*cl)->Dial(Context());
      EXPECT_TRUE(conn) << c.mode;
      if (!conn) co_return;
      std::array<uint8_t, 16> buf{};
      Result<size_t> n = co_await (*conn)->Read(buf);
      if (c.wantRead.empty()) {
        // An accepted answer reads differently by mode: a GET is answered with "down", whereas the
        // POST of stream-one gets an empty body, so its first read is the end of the data.
        EXPECT_TRUE(n || n.error() == ErrEOF) << c.mode << " " << c.status;
      } else {
        EXPECT_FALSE(n);
        if (!n) {
        EXPECT_EQ(n.error().Message(), c.wantRead);
      }
      }
      (void)(*conn)->Close();
    });
    EXPECT_TRUE(ok);
  }
  // Posts accept exactly 200.
  auto rec = std::make_shared<Recorder>();
  rec->postStatus = 204;
  auto cfg = Settings("packet-up");
  cfg->ScMinPostsIntervalMs = "1";
  auto cl = NewClient(cfg, [rec] { return rec; }, nullptr, false);
  ASSERT_TRUE(cl);
  EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
    auto conn = co_await (*cl)->Dial(Context());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto c = *conn;
    // This write succeeds although its post will be refused: it only puts three bytes into the
    // batch, which is posted after the interval. The refusal can therefore show up only in a later
    // write.
    Result<size_t> w = co_await c->Write(Bytes("abc"));
    EXPECT_TRUE(w);
    Result<size_t> later;
    // Retries up to 200 times with 5 ms between, about a second at least, and stops at the first
    // failing write. That error must be the one of the refused post, not a general closed error.
    for (int i = 0; i < 200 && later; i++) {
      co_await SleepFor(5ms);
      later = co_await c->Write(Bytes("d"));
    }
    EXPECT_FALSE(later);
    if (!later) {
        EXPECT_EQ(later.error().Message(), "xhttp packet-up bad status: 204 No Content");
      }
    (void)c->Close();
  }));
  // The stream-up upload accepts any 2xx; another status ends the upload, and writes fail
  // with the closed pipe.
  struct UploadCase {
    int status;
    bool accepted;
  };
  const UploadCase uploads[] = {{200, true}, {206, true}, {299, true}, {300, false}, {404, false}, {502, false}};
  for (const auto& u : uploads) {
    auto up = std::make_shared<Recorder>();
    up->postStatus = u.status;
    auto ucl = NewClient(Settings("stream-up"), [up] { return up; }, nullptr, false);
    ASSERT_TRUE(ucl);
    EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
      auto conn = co_await (*ucl)->Dial(Context());
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      auto c = *conn;
      // Starts as a success so that the loop below is entered. For an accepted status the loop
      // ends after three writes, 9 bytes in all; for a refused one written stays 0, so it goes on
      // writing until the refusal has closed the upload or 1000 turns are over.
      Result<size_t> w = size_t{0};
      int written = 0;
      for (int i = 0; i < 1000 && w && written < 3; i++) {
        w = co_await c->Write(Bytes("abc"));
        if (w) written += u.accepted;
        // Everything shares one loop, so without giving way here neither the recorder's reading
        // task nor the handling of the upload's answer would get to run between writes.
        co_await Yield();
      }
      if (u.accepted) {
        EXPECT_TRUE(w) << u.status;
        // A write may return before the recorder's task has appended the bytes, hence the wait for
        // all nine before comparing.
        for (int i = 0; i < 1000 && up->uploaded.size() < 9; i++) co_await Yield();
        EXPECT_EQ(up->uploaded, "abcabcabc") << u.status;
      } else {
        EXPECT_FALSE(w) << u.status;
        if (!w) {
          EXPECT_EQ(w.error(), ErrClosedPipe) << u.status << ": " << w.error().Message();
        }
      }
      (void)c->Close();
    })) << u.status;
  }
}

// Sizes and interval are kept as the text of the settings, so the cases also go through range
// parsing, as with "0-1".
struct PacketCase {
  std::string name;
  std::string maxEach, interval;
  std::vector<size_t> writes;
  std::vector<size_t> wantPosts;  // post sizes in order
};

TEST(XhttpClient, PacketUpBatching) {
  // Trace of the second case: 2500 bytes at a limit of 1000 fill one batch, wait for its post,
  // fill a second, wait again, and leave 500 that go out when the timer fires. In the first case
  // three writes of 10 fall within one interval of 100 ms and share a post of 30.
  const PacketCase cases[] = {
      {"three small writes, one post", "1000000", "100", {10, 10, 10}, {30}},
      {"a write over the limit waits for two posts", "1000", "30", {2500}, {1000, 1000, 500}},
      {"a zero-length write posts nothing", "1000", "10", {0}, {}},
      {"a drawn post size of 0 counts as 1", "0-1", "1", {3}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    auto cfg = Settings("packet-up");
    cfg->ScMaxEachPostBytes = c.maxEach;
    cfg->ScMinPostsIntervalMs = c.interval;
    auto cl = NewClient(cfg, [rec] { return rec; }, nullptr, false);
    ASSERT_TRUE(cl) << c.name << ": " << cl.error().Message();
    EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
      auto conn = co_await (*cl)->Dial(Context());
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      auto start = SteadyClock::now();
      for (size_t n : c.writes) {
        std::string data(n, 'a');
        Result<size_t> w = co_await (*conn)->Write(Bytes(data));
        EXPECT_TRUE(w && *w == n) << c.name;
      }
      // Full batches held the writer until they were posted.
      size_t full = 0;
      // Counts the posts before the last one, 2 for {1000, 1000, 500}. The last batch may still be
      // waiting for its timer when Write returns, so only the earlier ones can be demanded at this
      // point. Writing i + 1 on the left keeps an empty list from wrapping around as size() - 1
      // would.
      for (size_t i = 0; i + 1 < c.wantPosts.size(); i++) full++;
      if (c.writes.size() == 1 && c.wantPosts.size() > 1) {
        EXPECT_GE(rec->Posts(), full) << c.name;
      }
      for (auto until = SteadyClock::now() + kLimit / 2; SteadyClock::now() < until && rec->Posts() < c.wantPosts.size();) {
        co_await SleepFor(5ms);
      }
      // Outlasts the 10 ms interval of the case that expects no post; the loop above ends at once
      // there, so without this pause a wrongly sent empty batch could go unnoticed.
      co_await SleepFor(30ms);  // nothing more comes
      std::vector<size_t> posts;
      std::vector<std::string> targets;
      for (const auto& s : rec->seen) {
        if (s.method == "GET") continue;
        posts.push_back(s.body.size());
        targets.push_back(s.target);
      }
      EXPECT_EQ(posts, c.wantPosts) << c.name;
      // The sequence starts at "0", one number per post.
      for (size_t i = 0; i < targets.size(); i++) {
        // The number is the last path segment, behind the path and the session id, so only the end
        // of the target is compared. The length is checked first because the subtraction in the
        // comparison is unsigned.
        std::string want = "/" + std::to_string(i);
        EXPECT_TRUE(targets[i].size() >= want.size() &&
                    targets[i].compare(targets[i].size() - want.size(), want.size(), want) == 0)
            << c.name << " " << targets[i];
      }
      if (!posts.empty() && c.interval == "100") {
        // The download GET is recorded too, so the first post has to be searched for. The start
        // time was taken before the write, so the interval of 100 ms cannot appear shorter than it
        // was; 90 ms leaves room for timer rounding.
        auto first = std::find_if(rec->seen.begin(), rec->seen.end(), [](const auto& s) { return s.method != "GET"; });
        EXPECT_GE(first->at - start, 90ms) << "posted before its interval";
      }
      (void)(*conn)->Close();
    }));
  }
}

TEST(XhttpClient, FailedPostIsFinal) {
  auto rec = std::make_shared<Recorder>();
  rec->failPosts = true;
  auto cfg = Settings("packet-up");
  cfg->ScMaxEachPostBytes = "10";
  cfg->ScMinPostsIntervalMs = "20";
  auto cl = NewClient(cfg, [rec] { return rec; }, nullptr, false);
  ASSERT_TRUE(cl);
  EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
    auto conn = co_await (*cl)->Dial(Context());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto c = *conn;
    // A write of 15 bytes fills a batch and waits on it: the failure reaches it.
    Result<size_t> w = co_await c->Write(Bytes(std::string(15, 'x')));
    EXPECT_FALSE(w);
    if (!w) {
        EXPECT_EQ(w.error().Message(), "post refused");
      }
    Result<size_t> again = co_await c->Write(Bytes("y"));
    EXPECT_FALSE(again);
    // Still one post after a second write: neither the five bytes left over nor the "y" may start
    // another request, since the stream would have a gap where the lost batch was.
    EXPECT_EQ(rec->Posts(), 1u);
    (void)c->Close();
  }));
  // A post whose request cannot be completed (its payload goes into headers of an unreadable
  // chunk size) fails the writer and still uses up its number.
  auto bad = Settings("packet-up");
  bad->UplinkDataPlacement = "header";
  bad->UplinkChunkSize = "x";
  auto unposted = std::make_shared<Recorder>();
  // Built directly to reach NextSeq. It has to be owned by a shared pointer, as the class derives
  // from enable_shared_from_this. Limit 100 and interval 1 ms mean that three bytes do not fill
  // the batch and the timer posts them almost at once.
  auto w = std::make_shared<PacketUpWriter>(Context(), bad, "sid", unposted, 100, Range{1, 1});
  EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
    Result<size_t> first = co_await w->Write(Bytes("abc"));
    EXPECT_TRUE(first);
    Result<size_t> later = size_t{0};
    for (auto until = SteadyClock::now() + kLimit / 2; later && SteadyClock::now() < until;) {
      co_await SleepFor(5ms);
      later = co_await w->Write(Bytes("d"));
    }
    EXPECT_FALSE(later) << "the failed fill is final";
    // The number is used up although no request reached the round tripper, which shows that it is
    // taken before the request is filled. A failed batch thus cannot share its number with a later
    // one.
    EXPECT_EQ(w->NextSeq(), 1u);
    EXPECT_EQ(unposted->Posts(), 0u);
    (void)w->Close();
  }));
}

TEST(XhttpClient, CloseFlushesForAtMostASecond) {
  struct Case {
    std::string name;
    std::string write;
    bool hold;
    size_t wantPosts;
  };
  const Case cases[] = {
      {"empty batch: nothing sent", "", false, 0},
      {"collected batch posted at close", "abc", false, 1},
      {"slow post cancelled", "abc", true, 1},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    rec->hold = c.hold;
    auto cfg = Settings("packet-up");
    // A minute, far beyond the test's limit, so the batch timer cannot fire and any post seen here
    // was caused by Close.
    cfg->ScMinPostsIntervalMs = "60000";
    auto cl = NewClient(cfg, [rec] { return rec; }, nullptr, false);
    ASSERT_TRUE(cl);
    EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
      auto conn = co_await (*cl)->Dial(Context());
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      if (!c.write.empty()) (void)co_await (*conn)->Write(Bytes(c.write));
      auto start = SteadyClock::now();
      (void)(*conn)->Close();
      // The main round tripper is released once the flush ended or was given up.
      for (auto until = SteadyClock::now() + kLimit / 2; SteadyClock::now() < until && rec->closes == 0;) {
        co_await SleepFor(5ms);
      }
      EXPECT_EQ(rec->closes, 1) << c.name;
      auto took = SteadyClock::now() - start;
      if (c.hold) {
        // The held post gets no answer, so the flush runs into its limit of one second; 990 ms
        // allows for rounding. In the other cases the 900 ms bound shows that the release came
        // from the flush ending, not from that limit.
        EXPECT_GE(took, 990ms) << c.name;
        // The cancelled post's own task notes the cancel when it next runs, which may be after
        // the round tripper was released.
        for (auto until = SteadyClock::now() + kLimit / 2; SteadyClock::now() < until && rec->cancelledPosts == 0;) {
          co_await SleepFor(5ms);
        }
        EXPECT_EQ(rec->cancelledPosts, 1) << c.name << ": the held post is cancelled after a second";
      } else {
        EXPECT_LT(took, 900ms) << c.name;
        EXPECT_EQ(rec->cancelledPosts, 0) << c.name;
      }
      EXPECT_EQ(rec->Posts(), c.wantPosts) << c.name;
    }));
  }
}

TEST(XhttpClient, DialContextAndEarlyClose) {
  // Cancelled before the download has a connection: the dial fails with the cancellation.
  {
    auto rec = std::make_shared<Recorder>();
    auto cl = NewClient(Settings("packet-up"), [rec] { return rec; }, nullptr, false);
    ASSERT_TRUE(cl);
    EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
      auto [ctx, cancel] = WithCancel(Context());
      // Cancelled before the dial starts, so the recorder returns the context's error without
      // having reported a connection.
      cancel();
      auto conn = co_await (*cl)->Dial(ctx);
      EXPECT_FALSE(conn);
      if (!conn) {
        EXPECT_EQ(conn.error(), ErrCanceled) << conn.error().Message();
      }
    }));
  }
  // A download failing before its connection fails the dial with its error.
  {
    auto rec = std::make_shared<Recorder>();
    rec->failDownloadBeforeConn = true;
    auto cl = NewClient(Settings("stream-up"), [rec] { return rec; }, nullptr, false);
    ASSERT_TRUE(cl);
    EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
      auto conn = co_await (*cl)->Dial(Context());
      EXPECT_FALSE(conn);
      if (!conn) {
        EXPECT_EQ(conn.error().Message(), "dial refused");
      }
      // A failed dial has no connection that could release the round tripper later, so the dial
      // itself must close it.
      EXPECT_GE(rec->closes, 1);
    }));
  }
  // Cancelled after the dial returned: no effect; closed before the response: Read reports
  // the closed connection and the late body is closed.
  {
    auto rec = std::make_shared<Recorder>();
    // Makes the dial return with the response still open, the state in which the dial context
    // could wrongly end the download.
    rec->holdDownload = true;
    auto cl = NewClient(Settings("packet-up"), [rec] { return rec; }, nullptr, false);
    ASSERT_TRUE(cl);
    EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
      auto [ctx, cancel] = WithCancel(Context());
      auto conn = co_await (*cl)->Dial(ctx);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      // The order matters: the cancel comes while the download is still waiting. If the request
      // ran on the dial's context, the recorder would answer with the cancellation and the read
      // below would fail; instead it gets "down".
      cancel();
      rec->Release();
      std::array<uint8_t, 8> buf{};
      Result<size_t> n = co_await (*conn)->Read(buf);
      EXPECT_TRUE(n) << "the dial context ended the connection";
      (void)(*conn)->Close();
    }));
  }
  // Closed before the download response: Read gives the closed connection, and the body
  // that arrives afterwards is closed at once.
  {
    auto rec = std::make_shared<Recorder>();
    rec->holdDownload = true;
    // Closing the connection cancels its requests, which would normally end the held download.
    // This lets the response arrive regardless, so there is a late body to deal with.
    rec->lateDownload = true;
    auto cl = NewClient(Settings("stream-up"), [rec] { return rec; }, nullptr, false);
    ASSERT_TRUE(cl);
    EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
      auto conn = co_await (*cl)->Dial(Context());
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      EXPECT_TRUE((*conn)->Close());
      std::array<uint8_t, 8> buf{};
      // Returns without waiting for the response: Close has already fixed the outcome, and the
      // body that comes later cannot change it.
      Result<size_t> n = co_await (*conn)->Read(buf);
      EXPECT_FALSE(n);
      if (!n) {
        EXPECT_EQ(n.error(), ErrNetClosing) << n.error().Message();
      }
      rec->Release();
      // Gives the recorder's task turns to wake, answer and hand its body over.
      for (int i = 0; i < 1000 && rec->bodies.empty(); i++) co_await Yield();
      EXPECT_EQ(rec->bodies.size(), 1u);
      if (!rec->bodies.empty()) {
        EXPECT_TRUE(rec->bodies[0]->closed) << "the late response body is closed";
      }
    }));
  }
  // After the client's Close every request of it ends: an open download fails, and a new
  // dial fails with the cancellation.
  {
    auto rec = std::make_shared<Recorder>();
    rec->holdDownload = true;
    // The held download waits on a context that ends with the client's, so Close wakes it and its
    // cancellation becomes the result of the read. This differs from closing the connection
    // itself, where the read reports ErrNetClosing.
    auto cl = NewClient(Settings("packet-up"), [rec] { return rec; }, nullptr, false);
    ASSERT_TRUE(cl);
    EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
      auto conn = co_await (*cl)->Dial(Context());
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      (*cl)->Close();
      std::array<uint8_t, 8> buf{};
      Result<size_t> n = co_await (*conn)->Read(buf);
      EXPECT_FALSE(n);
      if (!n) {
        EXPECT_EQ(n.error(), ErrCanceled) << n.error().Message();
      }
      auto again = co_await (*cl)->Dial(Context());
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error(), ErrCanceled) << again.error().Message();
      }
      (void)(*conn)->Close();
    }));
  }
  {
    // The same rule without a client around it. The late body must be closed inside setup itself:
    // it is checked right after the call, with no turn of the loop between.
    auto wrc = std::make_shared<WaitReadCloser>();
    EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
      (void)wrc->Close();
      std::array<uint8_t, 8> buf{};
      Result<size_t> n = co_await wrc->Read(buf);
      EXPECT_FALSE(n);
      if (!n) {
        EXPECT_EQ(n.error(), ErrNetClosing);
      }
      auto late = std::make_shared<StaticBody>("x");
      wrc->setup(late, {});
      EXPECT_TRUE(late->closed);
    }));
  }
}

TEST(XhttpClient, PastDeadlineClosesBothDirections) {
  auto rec = std::make_shared<Recorder>();
  rec->hold = true;  // the one request gets no answer
  auto cfg = Settings("stream-one");
  auto cl = NewClient(cfg, [rec] { return rec; }, nullptr, false);
  ASSERT_TRUE(cl);
  EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
    auto conn = co_await (*cl)->Dial(Context());
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto c = *conn;
    // The zero time removes a pending deadline.
    (void)c->SetReadDeadline(SteadyClock::now() + 20ms);
    (void)c->SetReadDeadline(SteadyTime{});
    co_await SleepFor(40ms);
    (void)c->SetReadDeadline(SteadyClock::now() - 1s);
    std::array<uint8_t, 8> buf{};
    Result<size_t> n = co_await c->Read(buf);
    EXPECT_FALSE(n);
    // Only a read deadline was set, yet the write has to fail: a deadline in the past closes the
    // whole connection rather than stopping one direction.
    Result<size_t> w = co_await c->Write(Bytes("x"));
    EXPECT_FALSE(w) << "writes end with the deadline too";
    rec->Release();
  }));
}

TEST(XhttpTransport, ALPNAndKeepAlive) {
  struct Case {
    std::vector<std::string> alpn;
    HTTPVersion want;
  };
  // HTTP/3 and HTTP/1.1 are chosen only when they are the sole entry; every other list here, the
  // empty one included, gives HTTP/2. So {"h3", "h2"} does not try QUIC.
  const Case cases[] = {
      {{}, HTTPVersion::kHTTP2},
      {{"h2"}, HTTPVersion::kHTTP2},
      {{"h2", "http/1.1"}, HTTPVersion::kHTTP2},
      {{"h3", "h2"}, HTTPVersion::kHTTP2},
      {{"h3"}, HTTPVersion::kHTTP3},
      {{"http/1.1"}, HTTPVersion::kHTTP11},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionForALPN(c.alpn), c.want) << c.alpn.size();
  struct KeepCase {
    Duration arg, h2, quic;
  };
  // A negative argument turns the keep-alive off (0), zero picks the default of the protocol, 45 s
  // for HTTP/2 pings and 10 s for QUIC, and a positive value is used as it is for both.
  const KeepCase keeps[] = {
      {-1s, 0s, 0s},
      {0s, 45s, 10s},
      {20s, 20s, 20s},
  };
  for (const auto& k : keeps) {
    EXPECT_EQ(H2PingPeriod(k.arg), k.h2);
    EXPECT_EQ(QUICKeepAlivePeriod(k.arg), k.quic);
  }
  // HTTP/3: the server may open no request stream, the idle time-out is 300 s, and the QUIC
  // keep-alive follows the argument; the QUIC hook's refusal is what a request reports.
  for (const auto& k : keeps) {
    component::quic::Config q = HTTP3QUICConfig(k.arg);
    EXPECT_EQ(q.max_incoming_streams, 0u);
    EXPECT_EQ(q.max_idle_timeout, 300s);
    EXPECT_EQ(q.keep_alive_period, k.quic);
  }
  // Empty until the QUIC hook is called, so having a value afterwards proves that the request went
  // through the hook, and the content shows which settings it was offered.
  std::optional<component::quic::Config> asked;
  DialQUICFunc refuse = [&asked](Context, component::quic::Config cfg) -> awaitable<Result<component::quic::ConnectionPtr>> {
    asked = cfg;
    co_return NewError("xhttp HTTP/3 requires TLS");
  };
  auto rt = NewTransport(nullptr, nullptr, refuse, {"h3"}, 20s);
  EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
    auto req = std::make_shared<OutgoingRequest>();
    req->method = "GET";
    req->url = URL::Make("h3.example", "/t");
    auto r = co_await rt->RoundTrip(Context(), req, nullptr);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Message(), "xhttp HTTP/3 requires TLS");
    }
  }));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->keep_alive_period, 20s);
  EXPECT_EQ(asked->max_incoming_streams, 0u);
}

// A connection that answers with scripted reads and records what was written.
class ScriptedConn final : public ::engine::Conn {
 public:
  explicit ScriptedConn(std::deque<std::string> reads) : reads_(std::move(reads)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // With the script used up, eof decides: true ends the data with ErrEOF, false keeps the read
    // waiting until Close, like an idle peer. The loop checks everything again after each wake-up.
    while (!closed && reads_.empty() && !eof) {
      Result<void> w = co_await more_.Wait();
      (void)w;
    }
    if (closed) co_return ErrNetClosing;
    if (reads_.empty()) co_return ErrEOF;
    // One read takes from one piece only and leaves the rest at the front, so the script controls
    // where the data is split. For example "Content-Le" and "ngth: 5" arrive in separate reads
    // however large the buffer is.
    std::string& r = reads_.front();
    size_t n = std::min(b.size(), r.size());
    std::copy_n(r.data(), n, b.data());
    r.erase(0, n);
    if (r.empty()) reads_.pop_front();
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (closed) co_return ErrNetClosing;
    written.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  // Sets the flag first and then wakes a waiting Read, which would otherwise stay suspended for
  // good when eof is false.
  Result<void> Close() override {
    closed = true;
    more_.NotifyAll();
    return Ok();
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  std::string written;
  bool closed = false;
  bool eof = true;

 private:
  std::deque<std::string> reads_;
  WaitQueue more_;
};

// Both stream-based kinds put the TLS layer over the raw connection, asking for "h2" only on
// HTTP/2; when the wrap fails the raw connection is closed and the wrap's error returned.
TEST(XhttpTransport, FailedTLSWrapClosesTheRawConnection) {
  struct Case {
    std::vector<std::string> alpn;
    bool wantH2;
  };
  const Case cases[] = {{{"http/1.1"}, false}, {{"h2"}, true}, {{}, true}};
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptedConn>(std::deque<std::string>{});
    conn->eof = false;
    DialRawFunc dial = [conn](Context) -> awaitable<Result<ConnPtr>> { co_return ConnPtr(conn); };
    // Optional rather than plain bool, so that a wrap that was not called differs from one that
    // was asked for no "h2".
    std::optional<bool> askedH2;
    WrapTLSFunc wrap = [&askedH2](Context, ConnPtr, bool h2) -> awaitable<Result<ConnPtr>> {
      askedH2 = h2;
      co_return NewError("bad certificate");
    };
    auto rt = NewTransport(dial, wrap, nullptr, c.alpn, 0s);
    EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
      auto req = std::make_shared<OutgoingRequest>();
      req->method = "GET";
      req->url = URL::Make("h.example", "/t");
      auto r = co_await rt->RoundTrip(Context(), req, nullptr);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_NE(r.error().Message().find("bad certificate"), std::string::npos) << r.error().Message();
      }
    }));
    EXPECT_EQ(askedH2, std::optional<bool>(c.wantH2)) << c.alpn.size();
    EXPECT_TRUE(conn->closed) << c.alpn.size();
  }
}

TEST(XhttpTransport, HTTP11RequestBytes) {
  struct Case {
    std::string name;
    std::string method, path, query, body, upload;
    std::string want;
  };
  // Each text is the exact request on the wire. The streamed upload has 17 bytes and an unknown
  // length, so it goes out as one chunk whose size is hexadecimal, 11, followed by the closing
  // chunk of size 0. A post without a body still states length 0, while the GET states none.
  const Case cases[] = {
      {"post with a length", "POST", "/a b", "q=1", "hello", "",
       "POST /a%20b?q=1 HTTP/1.1\r\nHost: h.example\r\nSec-CH-UA: x\r\nContent-Length: 5\r\n\r\nhello"},
      {"empty post", "POST", "/t/s/0", "", "", "",
       "POST /t/s/0 HTTP/1.1\r\nHost: h.example\r\nSec-CH-UA: x\r\nContent-Length: 0\r\n\r\n"},
      {"download", "GET", "/t/s", "", "", "",
       "GET /t/s HTTP/1.1\r\nHost: h.example\r\nSec-CH-UA: x\r\n\r\n"},
      {"streamed upload in chunks", "PUT", "/s", "", "", "abcdefghijklmnopq",
       "PUT /s HTTP/1.1\r\nHost: h.example\r\nSec-CH-UA: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\nabcdefghijklmnopq\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptedConn>(std::deque<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    DialRawFunc dial = [conn](Context) -> awaitable<Result<ConnPtr>> { co_return ConnPtr(conn); };
    auto rt = NewH1Transport(dial, nullptr);
    EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
      auto req = std::make_shared<OutgoingRequest>();
      req->method = c.method;
      req->url = URL::Make("h.example", c.path);
      req->url.raw_query = c.query;
      req->host = "h.example";
      req->header.SetExact("Sec-CH-UA", "x");
      req->header.SetExact("Content-Length", "99");  // framing is the round tripper's own
      req->body = c.body;
      std::shared_ptr<ReadCloser> upload;
      // A null upload means the body comes from req->body with a known length, so the pointer is
      // set only for the case that streams.
      if (!c.upload.empty()) upload = std::make_shared<StaticBody>(c.upload);
      auto r = co_await rt->RoundTrip(Context(), req, upload);
      EXPECT_TRUE(r) << c.name;
      // The scripted answer is there from the start, so RoundTrip may return while the upload is
      // still being written. The loop gives the writing task up to 100 turns.
      for (int i = 0; i < 100 && conn->written.size() < c.want.size(); i++) co_await Yield();
      EXPECT_EQ(conn->written, c.want) << c.name;
    }));
  }
}

TEST(XhttpTransport, HTTP11Responses) {
  struct Case {
    std::string name;
    std::deque<std::string> reads;
    int status;       // 0: the round trip fails
    std::string body;  // "error" when reading the body fails
    bool kept;         // the connection serves the next request
  };
  // In the first case the split falls inside the header name and again inside the body, so both
  // must be gathered across reads. In the second, chunks of 3 and 2 bytes give "abcde"; the
  // extension ";x=1" is ignored, and the trailer has to be consumed before the connection can be
  // used again. A body that runs to the close leaves no connection to keep.
  const Case cases[] = {
      {"by length, in pieces", {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 5\r\n\r\nhe", "llo"}, 200, "hello", true},
      {"chunked with extension and trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n", "2\r\nde\r\n0\r\nT: 1\r\n\r\n"},
       200, "abcde", true},
      {"interim answer skipped", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx"}, 404, "x", true},
      {"to the close", {"HTTP/1.1 200 OK\r\n\r\nall of it"}, 200, "all of it", false},
      {"cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, 200, "error", false},
      {"bad chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, 200, "error", false},
      {"not HTTP", {"SSH-2.0-x\r\n\r\n"}, 0, "", false},
      {"bad length", {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"}, 0, "", false},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptedConn>(c.reads);
    int dials = 0;
    DialRawFunc dial = [conn, &dials](Context) -> awaitable<Result<ConnPtr>> {
      dials++;
      co_return ConnPtr(conn);
    };
    auto rt = NewH1Transport(dial, nullptr);
    EXPECT_TRUE(RunFor(kLimit, [&]() -> awaitable<void> {
      auto req = std::make_shared<OutgoingRequest>();
      req->method = "GET";
      req->url = URL::Make("h", "/");
      auto r = co_await rt->RoundTrip(Context(), req, nullptr);
      EXPECT_EQ(r ? r->status : 0, c.status) << c.name;
      // With no response there is no body to read, and the kept column is not looked at for these
      // cases.
      if (!r) co_return;
      std::string got;
      // Smaller than "hello", so that body takes several reads and the reader has to remember its
      // place between them.
      std::vector<uint8_t> buf(4);
      bool failed = false;
      for (;;) {
        Result<size_t> n = co_await r->body->Read(buf);
        if (!n) {
          // ErrEOF is the proper end of a body. A body cut short must give another error: with a
          // length of 9 and 3 bytes received, a plain end would pass off partial data as complete.
          failed = n.error() != ErrEOF;
          break;
        }
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      EXPECT_EQ(failed ? "error" : got, c.body) << c.name;
      (void)r->body->Close();
      (void)co_await rt->RoundTrip(Context(), req, nullptr);
      // The first body was read out and closed, so the second request shows whether its connection
      // was kept: one dial in total if it was, two if not. The second answer itself does not
      // matter.
      EXPECT_EQ(dials, c.kept ? 1 : 2) << c.name;
    }));
  }
}

// ---- whole tunnels through our server handler ----

awaitable<void> Echo(ConnPtr c) {
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    Result<size_t> n = co_await c->Read(buf);
    if (!n) break;
    // The write is awaited before the next read because both use the same buffer. It also means
    // that Echo stops reading while its peer does not take the answer.
    Result<size_t> w = co_await c->Write(std::span<const uint8_t>(buf.data(), *n));
    if (!w) break;
  }
  (void)c->Close();
}

struct Site : std::enable_shared_from_this<Site> {
  // Port 0 lets the system pick a free port, which the tests then read back from the listener.
  std::unique_ptr<TCPListener> ln = std::move(*ListenTCP(*AddrPort::Parse("127.0.0.1:0")));
  httpserver::Handler handler;
  int accepted = 0;
  explicit Site(Config cfg) {
    auto h = NewServerHandler(std::move(cfg), Echo, nullptr);
    EXPECT_TRUE(h);
    handler = AsHTTPHandler(*h);
  }
  // Separate from the constructor, because shared_from_this works only once a shared pointer owns
  // the object. The accept task holds that pointer and ends when the listener is closed.
  void Start() { Spawn(Accept(shared_from_this())); }
  static awaitable<void> Accept(std::shared_ptr<Site> self) {
    for (;;) {
      auto c = co_await self->ln->Accept();
      if (!c) co_return;
      self->accepted++;
      httpserver::ServeOptions o;
      // Without streamed bodies the handler would have to wait for the end of a request, but the
      // uploads of stream-one and stream-up end only with the connection. The h2c option lets
      // HTTP/2 run over the plain TCP used here.
      o.stream_bodies = true;
      o.h2c = true;
      Spawn(httpserver::Serve(Context(), *c, self->handler, o));
    }
  }
};

TEST(XhttpClient, TunnelsThroughOurServer) {
  struct Case {
    std::string mode, alpn;
  };
  const Case cases[] = {
      {"stream-one", "h2"}, {"stream-up", "h2"}, {"packet-up", "h2"},
      {"stream-one", "http/1.1"}, {"stream-up", "http/1.1"}, {"packet-up", "http/1.1"},
  };
  for (const auto& c : cases) {
    Config server;
    server.Path = "/t";
    // Twice the client's batch limit of 50000, so full batches stay below what the server is set
    // to take.
    server.ScMaxEachPostBytes = "100000";
    auto site = std::make_shared<Site>(server);
    AddrPort at = *AddrPort::Parse("127.0.0.1:" + std::to_string(site->ln->Addr().Port()));
    auto cfg = Settings(c.mode);
    cfg->XPaddingBytes = "";  // the server's default range
    cfg->Host = "127.0.0.1";
    cfg->ScMinPostsIntervalMs = "5";
    cfg->ScMaxEachPostBytes = "50000";
    DialRawFunc dial = [at](Context ctx) -> awaitable<Result<ConnPtr>> {
      auto t = co_await DialTCP(ctx, at);
      if (!t) co_return t.error();
      co_return ConnPtr(*t);
    };
    std::vector<std::string> alpn{c.alpn};
    // No TLS wrap is given, so the transport speaks straight over the dialled TCP connection, and
    // the ALPN list merely selects the HTTP version.
    auto maker = [dial, alpn] { return NewTransport(dial, nullptr, nullptr, alpn, 0s); };
    auto cl = NewClient(cfg, maker, nullptr, false);
    ASSERT_TRUE(cl);
    bool ok = RunFor(kLimit, [&]() -> awaitable<void> {
      site->Start();
      auto conn = co_await (*cl)->Dial(Context());
      EXPECT_TRUE(conn) << c.mode << " " << c.alpn << ": " << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      auto cn = *conn;
      EXPECT_EQ(cn->RemoteAddr().Port(), at.Port()) << "the download's connection is recorded";
      std::string sent;
      // A pattern of period 26 makes lost or swapped data visible: 50000 = 26 x 1923 + 2, so
      // neighbouring full batches start two letters apart, and exchanging them would change the
      // text.
      for (int i = 0; i < 300000; i++) sent.push_back(static_cast<char>('a' + i % 26));
      // Connection and data are parameters, not captures: parameters are copied into the coroutine
      // frame, while captures would live in the lambda object and be gone if the task outlasted
      // it.
      auto writer = [](ConnPtr cn, std::string data) -> awaitable<void> {
        size_t off = 0;
        while (off < data.size()) {
          size_t n = std::min<size_t>(7000, data.size() - off);
          Result<size_t> w = co_await cn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data() + off), n));
          EXPECT_TRUE(w);
          if (!w) co_return;
          off += n;
        }
      };
      // Writing runs beside the reading below. Echo does not read while its own write is blocked,
      // so sending all 300000 bytes before reading any could leave both sides waiting for each
      // other.
      Spawn(writer(cn, sent));
      std::string got;
      std::vector<uint8_t> buf(16 * 1024);
      while (got.size() < sent.size()) {
        Result<size_t> n = co_await cn->Read(buf);
        EXPECT_TRUE(n) << c.mode << " " << c.alpn << " after " << got.size() << ": " << (n ? "" : n.error().Message());
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      EXPECT_TRUE(got == sent) << c.mode << " " << c.alpn << " got " << got.size();
      (void)cn->Close();
      (*cl)->Close();
      (void)site->ln->Close();
    });
    EXPECT_TRUE(ok) << c.mode << " " << c.alpn;
  }
}

// ---- our handler over HTTP/3 ----

namespace http3 = transport::http3;

// The engine's HTTP/3 server side in front of our handler: a request stream becomes an HTTP
// request with a streamed body, and the answer goes out as the handler flushes it.
class h3Body final : public httpserver::Body {
 public:
  explicit h3Body(http3::ServerStreamPtr s) : s_(std::move(s)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // The local copy keeps the stream alive across the suspension, even if this body object is
    // destroyed meanwhile.
    auto s = s_;
    Result<size_t> n = co_await s->Read(b);
    co_return n;
  }
  // Ends only the reading side, since the answer still goes out on the same stream.
  void Close() override { s_->CloseRead(); }

 private:
  http3::ServerStreamPtr s_;
};

class h3Writer final : public httpserver::ResponseWriter {
 public:
  explicit h3Writer(http3::ServerStreamPtr s) : s_(std::move(s)) {}
  httpserver::HeaderList& Header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins; later calls change nothing, and 0 means that none was set.
    if (!status_) status_ = status;
  }
  void Write(std::string_view data) override { held_.append(data); }
  awaitable<Result<void>> Flush() override {
    auto s = s_;
    // Header fields go out with the first flush, so whatever is added to them afterwards is not
    // sent. The stream is asked rather than a flag of this class.
    if (!s->WroteHeader()) {
      std::vector<http3::Field> fields;
      for (const auto& [k, v] : header_) {
        std::string n = k;
        // HTTP/3 requires lowercase field names. Taking the character as unsigned keeps tolower
        // defined for bytes above 127.
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        fields.push_back({n, v});
      }
      Result<void> h = co_await s->WriteHeader(status_ ? status_ : 200, std::move(fields));
      if (!h) co_return h.error();
    }
    // A flush without data still sends the header above, which lets a download's client see its
    // response before the first byte of the tunnel.
    if (held_.empty()) co_return Ok();
    // Takes the collected bytes out before the write suspends. Data added during the write lands
    // in the emptied buffer for the next flush, and the local string keeps the bytes being sent in
    // place.
    std::string out = std::exchange(held_, {});
    Result<void> w = co_await s->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
    co_return w;
  }
  Result<ConnPtr> Hijack() override { return NewError("no hijacking on HTTP/3"); }

 private:
  http3::ServerStreamPtr s_;
  httpserver::HeaderList header_;
  int status_ = 0;
  std::string held_;
};

struct H3Site {
  std::shared_ptr<UDPConn> udp;
  http3::ServerPtr server;
  explicit H3Site(Config cfg) {
    // Made once and shared by the sites of all modes. It is deliberately not freed, so no
    // destructor runs for it at program exit.
    static const auto* cert = new zup::interop::dialer::TestCert(
        zup::interop::dialer::MakeCert({.common_name = "localhost", .dns = {"localhost"}}, nullptr));
    auto u = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(u);
    udp = *u;
    auto ln = component::quic::ListenEarly(udp, component::tls::utls::testing::ServerConfigFor(*cert, {"h3"}), {});
    EXPECT_TRUE(ln);
    auto h = NewServerHandler(std::move(cfg), Echo, nullptr);
    EXPECT_TRUE(h);
    httpserver::Handler handler = AsHTTPHandler(*h);
    http3::ServerOptions o;
    // Runs once per request stream and translates it into the request and writer that the handler
    // knows. Both are locals of this coroutine, so the references given to the handler hold until
    // it has returned.
    o.handler = [handler](http3::ServerStreamPtr s) -> awaitable<void> {
      httpserver::Request req;
      req.method = s->method;
      req.target = s->path;
      // Cuts at the first '?': "/t/s?q=1" gives the path "/t/s" and the query "q=1". Without one,
      // find returns npos and substr yields the whole path.
      req.raw_path = s->path.substr(0, s->path.find('?'));
      req.path = req.raw_path;
      if (auto q = s->path.find('?'); q != std::string::npos) req.raw_query = s->path.substr(q + 1);
      req.version = 20;
      req.host = s->authority;
      for (const auto& f : s->headers) req.header.push_back({f.name, f.value});
      req.stream = std::make_shared<h3Body>(s);
      req.remote = s->RemoteAddr();
      req.local = s->LocalAddr();
      auto [ctx, cancel] = WithCancel(Context());
      req.ctx = ctx;
      h3Writer w(s);
      co_await handler(req, w);
      (void)co_await w.Flush();
      // Comes after the last flush, which sends what the handler left in the writer, so the
      // request's context ends only when the answer has been handed over.
      cancel();
    };
    server = http3::NewServer(std::move(o));
    server->Serve(*ln);
  }
  // The server is closed before the UDP socket it works on.
  ~H3Site() {
    (void)server->Close();
    (void)udp->Close();
  }
  uint16_t Port() const { return udp->LocalAddr().Port(); }
};

// Every mode over HTTP/3 with QUIC connections from the hook, against our handler on the
// engine's HTTP/3 server side.
TEST(XhttpClient, TunnelsOverHTTP3) {
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    Config server;
    server.Path = "/t";
    server.ScMaxEachPostBytes = "100000";
    // Declared before the client, so at the end of each turn the client is destroyed first and the
    // server it talks to afterwards.
    H3Site site(server);
    const uint16_t port = site.Port();
    auto cfg = Settings(mode);
    cfg->XPaddingBytes = "";
    cfg->Host = "localhost";
    cfg->ScMinPostsIntervalMs = "5";
    cfg->ScMaxEachPostBytes = "50000";
    component::tls::stdtls::Config plain;
    plain.insecure_skip_verify = true;
    std::shared_ptr<component::tls::utls::Config> tls = component::tls::UConfig(plain);
    tls->server_name = "localhost";
    tls->next_protos = {"h3"};
    // Opens a new UDP socket on a free port for every QUIC connection. The port and the shared TLS
    // settings are captured by value, so the hook does not depend on the locals around it.
    DialQUICFunc dialQUIC = [port, tls](Context ctx, component::quic::Config q)
        -> awaitable<Result<component::quic::ConnectionPtr>> {
      auto pc = ListenUDP(*AddrPort::Parse("127.0.0.1:0"));
      if (!pc) co_return pc.error();
      NetAddr to("udp", AddrPort(IP::V4(127, 0, 0, 1), port));
      Result<component::quic::ConnectionPtr> c = co_await component::quic::Dial(ctx, *pc, to, tls, q, std::nullopt, true);
      co_return c;
    };
    auto cl = NewClient(cfg, [dialQUIC] { return NewTransport(nullptr, nullptr, dialQUIC, {"h3"}, 0s); }, nullptr, false);
    ASSERT_TRUE(cl);
    bool ok = RunFor(kLimit, [&]() -> awaitable<void> {
      auto conn = co_await (*cl)->Dial(Context());
      EXPECT_TRUE(conn) << mode << ": " << (conn ? "" : conn.error().Message());
      if (!conn) co_return;
      auto cn = *conn;
      EXPECT_EQ(cn->RemoteAddr().Port(), port) << "the download's QUIC connection is recorded";
      std::string sent(200000, 'a');
      for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>('a' + i % 26);
      // One write for everything, unlike the 7000-byte pieces of the TCP test. In packet-up, Write
      // itself has to split the 200000 bytes into batches of at most 50000, which takes at least
      // four posts.
      Result<size_t> w = co_await cn->Write(std::span(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));
      EXPECT_TRUE(w) << mode;
      std::string got;
      std::vector<uint8_t> buf(16 * 1024);
      while (got.size() < sent.size()) {
        Result<size_t> n = co_await cn->Read(buf);
        EXPECT_TRUE(n) << mode << " after " << got.size() << ": " << (n ? "" : n.error().Message());
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      EXPECT_TRUE(got == sent) << mode << " got " << got.size();
      (void)cn->Close();
      (*cl)->Close();
    });
    EXPECT_TRUE(ok) << mode;
  }
}

}  // namespace
}  // namespace engine::transport::xhttp
