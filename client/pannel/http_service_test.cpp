/*
 * Drives panel selection, and the requests made once it is done, against fake panels on local
 * ports, with time moved by hand through clock_. The selection tests script an origin list, start
 * initialize() and check which origin becomes baseUrl() and which panels were contacted at all.
 * The request tests start from a context already settled on one panel. A test of a time limit has
 * to see the request reach the panel before it advances the clock, and has to drain pending events
 * before it concludes that nothing happened.
 */
#include "client/pannel/http_service.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/pannel/panel_errors.h"
#include "client/pannel/panel_test_support.h"

namespace zup::pannel {
namespace {

using namespace std::chrono_literals;
using testsupport::ErrorKind;
using testsupport::Started;
using zup::testing::FakePanel;
using zup::testing::PanelAnswer;

// Selection probes a candidate with a GET of this path. Some tests send ordinary calls to it as
// well, so their totals include the probe.
constexpr const char* kProbePath = "/api/v1/guest/comm/config";

class HttpServiceSelection : public testsupport::PanelTest {};

// A candidate has 4000 ms to answer its probe. The first uses them up (3999 + 1), the second
// answers 3900 ms into its own limit, and the third is not needed.
TEST_F(HttpServiceSelection, FirstHeldSecondAnswersThirdNeverContacted) {
  auto list = NewPanel();
  auto a = NewPanel();
  auto b = NewPanel();
  auto c = NewPanel();
  list->setOriginList({a->origin(), b->origin(), c->origin()});
  a->script("GET", kProbePath, PanelAnswer{.hold = true});
  b->script("GET", kProbePath, PanelAnswer{.hold = true});
  auto context = NewContext(list->origin() + FakePanel::kListPath, "https://default.invalid", "https://fallback.invalid");
  const auto start = clock_.now();
  // The future is a parameter of the coroutine, not a capture of the lambda: a parameter lives in
  // the coroutine's frame, while a capture would be gone with the temporary lambda at the end of
  // this statement.
  Started<PanelReady> init([](InitFuture f) -> QCoro::Task<PanelReady> { co_return co_await f; }(context->initialize()));

  ASSERT_TRUE(a->waitForRequests(kProbePath, 1));
  EXPECT_EQ(context->baseUrl(), "https://default.invalid") << "the default holds until selection ends";
  clock_.advance(3999ms);
  testsupport::Drain();
  EXPECT_EQ(b->countTo(kProbePath), 0) << "probes run one after another";
  clock_.advance(1ms);
  ASSERT_TRUE(b->waitForRequests(kProbePath, 1));
  clock_.advance(3900ms);
  testsupport::Drain();
  EXPECT_FALSE(init.ready());
  b->release();
  ASSERT_TRUE(init.finish());
  EXPECT_EQ(context->baseUrl(), b->origin());
  // 4000 ms for the first probe and 3900 ms for the second give 7900, so the limit starts afresh
  // with the second candidate.
  EXPECT_EQ(clock_.now().millisecondsSinceEpoch() - start.millisecondsSinceEpoch(), 7900);
  EXPECT_EQ(c->countTo(kProbePath), 0);
  EXPECT_EQ(recorded_, std::vector<std::string>{b->origin()});
  EXPECT_EQ(authHosts_, std::vector<std::string>{b->origin()});
  EXPECT_EQ(list->countTo(FakePanel::kListPath), 1);
}

// One bad element spoils the whole list: the good origin stands in several of these lists, yet it
// is not even probed. Default and fallback are real panels here, so that a request to either would
// show up.
TEST_F(HttpServiceSelection, UnreadableListOrElementGivesFallbackAndSparesDefault) {
  struct Case {
    const char* name;
    int listStatus;
    std::string listBody;  // "{A}" and "{C}" stand for the unreachable and the good origin
  };
  const std::vector<Case> cases = {
      {"404 list", 404, R"({"message":"gone"})"},
      {"bare text element", 200, R"([{"url":"{A}"},"{C}",{"url":"{C}"}])"},
      {"url not a text", 200, R"([{"url":"{A}"},{"url":7},{"url":"{C}"}])"},
      {"not an array", 200, R"({"url":"{C}"})"},
      {"malformed JSON", 200, R"([{"url":"{C}")"},
      {"empty list", 200, "[]"},
  };
  for (const Case& k : cases) {
    auto list = NewPanel();
    auto good = NewPanel();
    auto fallback = NewPanel();
    auto defaultPanel = NewPanel();
    auto gone = NewPanel();
    const std::string unreachable = gone->origin();
    gone.reset();  // its port now refuses connections
    std::string body = k.listBody;
    for (auto [mark, value] : {std::pair<std::string, std::string>{"{A}", unreachable}, {"{C}", good->origin()}}) {
      for (std::size_t at; (at = body.find(mark)) != std::string::npos;) body.replace(at, mark.size(), value);
    }
    list->script("GET", FakePanel::kListPath, PanelAnswer::json(k.listStatus, body));
    // The record belongs to the fixture and would otherwise carry the fallback of the previous
    // case into this one.
    recorded_.clear();
    auto context = NewContext(list->origin() + FakePanel::kListPath, defaultPanel->origin(), fallback->origin());
    zup::testing::RunTask(context->initialize());
    EXPECT_EQ(context->baseUrl(), fallback->origin()) << k.name;
    EXPECT_EQ(recorded_, std::vector<std::string>{fallback->origin()}) << k.name;
    EXPECT_EQ(good->countTo(kProbePath), 0) << k.name;
    EXPECT_TRUE(defaultPanel->requests().empty()) << k.name;
    EXPECT_TRUE(fallback->requests().empty()) << k.name << ": the fallback is taken, not probed";
  }
}

// The list request has a limit of its own, 4000 ms: at 3999 selection is still open, and one
// millisecond later it ends with the fallback, not the default.
TEST_F(HttpServiceSelection, ListTimeOutGivesFallback) {
  auto list = NewPanel();
  list->script("GET", FakePanel::kListPath, PanelAnswer{.hold = true});
  auto context = NewContext(list->origin() + FakePanel::kListPath, "https://default.invalid", "https://fallback.invalid");
  Started<PanelReady> init([](InitFuture f) -> QCoro::Task<PanelReady> { co_return co_await f; }(context->initialize()));
  ASSERT_TRUE(list->waitForRequests(FakePanel::kListPath, 1));
  clock_.advance(3999ms);
  testsupport::Drain();
  EXPECT_FALSE(init.ready());
  clock_.advance(1ms);
  ASSERT_TRUE(init.finish());
  EXPECT_EQ(context->baseUrl(), "https://fallback.invalid");
}

// An unusable origin is passed over and the rest of the list still counts, unlike an element of
// the wrong shape, which discards the list. Six of the seven bad entries carry the address of a
// listening panel, so that a probe of one could be seen there.
TEST_F(HttpServiceSelection, CandidatesThatAreNotBareHttpsOriginsAreNeverProbed) {
  auto list = NewPanel();
  auto target = NewPanel();
  auto good = NewPanel();
  const std::string port = std::to_string(target->port());
  list->setOriginList({
      "https://127.0.0.1:" + port + "/panel",
      "https://127.0.0.1:" + port + "?next=1",
      "https://127.0.0.1:" + port + "#x",
      "https://user:pw@127.0.0.1:" + port,
      "ftp://127.0.0.1:" + port,
      "http://panel.invalid:" + port,
      "127.0.0.1:" + port,
      good->origin(),
  });
  auto context = NewContext(list->origin() + FakePanel::kListPath, "https://default.invalid", "https://fallback.invalid");
  zup::testing::RunTask(context->initialize());
  EXPECT_EQ(context->baseUrl(), good->origin());
  EXPECT_TRUE(target->requests().empty());
}

// An origin is a scheme, a host and an optional port with nothing after them; even a lone slash is
// refused. Plain http passes only for the loopback hosts.
TEST(PanelOrigin, Usable) {
  struct Case {
    const char* text;
    bool usable;
  };
  const Case cases[] = {
      {"https://panel.example", true},
      {"https://panel.example:8443", true},
      {"https://[2001:db8::1]:443", true},
      {"https://panel.example/", false},
      {"https://panel.example/api", false},
      {"https://panel.example?x=1", false},
      {"https://panel.example#f", false},
      {"https://u@panel.example", false},
      {"http://panel.example", false},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:8080", true},
      {"http://[::1]:8080", true},
      {"https://", false},
      {"panel.example", false},
      {"", false},
      {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isUsablePanelOrigin(c.text), c.usable) << c.text;
}

// Calls made before selection has ended wait for it together: neither the list nor the probe is
// requested once per call. The list is held so that selection stays open until all ten have
// started.
TEST_F(HttpServiceSelection, TenEarlyCallsShareOneSelection) {
  auto list = NewPanel();
  auto chosen = NewPanel();
  PanelAnswer held = PanelAnswer::json(200, R"([{"url":")" + chosen->origin() + R"("}])");
  held.hold = true;
  list->script("GET", FakePanel::kListPath, held);
  auto context = NewContext(list->origin() + FakePanel::kListPath, "https://default.invalid", "https://fallback.invalid");
  HttpService service(context);
  // Held by pointer, so that growth of the vector does not move a call that is under way.
  std::vector<std::unique_ptr<Started<Json>>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(std::make_unique<Started<Json>>(service.getRequest("/api/v1/guest/comm/config?n=" + std::to_string(i))));
  }
  ASSERT_TRUE(list->waitForRequests(FakePanel::kListPath, 1));
  testsupport::Drain();
  EXPECT_EQ(list->countTo(FakePanel::kListPath), 1);
  list->release();
  for (auto& call : calls) ASSERT_TRUE(call->finish());
  for (auto& call : calls) {
    auto out = call->outcome();
    EXPECT_EQ(ErrorKind(out.error), "none");
    EXPECT_EQ(out.value->value("status", ""), "success");
  }
  EXPECT_EQ(list->countTo(FakePanel::kListPath), 1);
  // One probe, then the ten calls.
  EXPECT_EQ(chosen->countTo(kProbePath), 11);
  // Looked up by content and not by position, so the test does not depend on the order in which
  // the ten requests arrive.
  std::vector<std::string> queries;
  for (const auto& r : chosen->requestsTo(kProbePath)) queries.push_back(r.query);
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(std::find(queries.begin(), queries.end(), "n=" + std::to_string(i)), queries.end()) << i;
  }
  EXPECT_EQ(recorded_.size(), 1u);
}

// Requests on a context that has already chosen its panel. Settling leaves one probe in that
// panel's record, which matters to tests that index or count requests.
class HttpServiceRequests : public testsupport::PanelTest {
 protected:
  // Runs one GET of `path` on a context settled on `panel`; gives the result or the error.
  zup::testing::detail::Outcome<Json> Get(FakePanel& panel, const std::string& path, PanelHeaders headers = {}) {
    auto context = SettledOn(panel);
    HttpService service(context);
    Started<Json> call(service.getRequest(path, std::move(headers)));
    EXPECT_TRUE(call.finish());
    return call.outcome();
  }
};

// Every status in the table, 201 and 204 included, becomes an ApiException. A message that is
// missing or null passes the search on to the other fields, so null gives way to "bad e-mail"; an
// empty or non-text message ends it with none. A body that is not a JSON object still gives the
// status, without a message.
TEST_F(HttpServiceRequests, FailedAnswersCarryThePanelsMessage) {
  struct Case {
    int status;
    const char* contentType;
    std::string body;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {401, "application/json", R"({"message":"Token expired"})", "Token expired"},
      {422, "application/json", R"({"message":null,"error":"bad e-mail"})", "bad e-mail"},
      {422, "application/json", R"({"message":"","error":"bad e-mail"})", std::nullopt},
      {422, "application/json", R"({"message":5,"error":"bad e-mail"})", std::nullopt},
      {422, "application/json", R"({"error":null,"msg":"from msg"})", "from msg"},
      {422, "application/json", R"({"message":"  "})", "  "},
      {502, "text/html", "<html><body>Bad Gateway</body></html>", std::nullopt},
      {500, "application/json", R"(["message"])", std::nullopt},
      {201, "application/json", R"({"message":"created"})", "created"},
      {204, "application/json", "", std::nullopt},
      {302, "text/html", "moved", std::nullopt},
  };
  auto panel = NewPanel();
  auto context = SettledOn(*panel);
  HttpService service(context);
  for (const Case& c : cases) {
    PanelAnswer answer{.status = c.status, .headers = {{"Content-Type", c.contentType}}, .body = c.body};
    if (c.status == 302) answer.headers.emplace_back("Location", panel->origin() + "/elsewhere");
    panel->script("GET", "/api/v1/user/info", answer);
    Started<Json> call(service.getRequest("/api/v1/user/info", {{"Authorization", "t"}}));
    ASSERT_TRUE(call.finish());
    auto out = call.outcome();
    ASSERT_EQ(ErrorKind(out.error), "ApiException") << c.status << " " << c.body;
    try {
      std::rethrow_exception(out.error);
    } catch (const ApiException& e) {
      EXPECT_EQ(e.statusCode(), c.status) << c.body;
      EXPECT_EQ(e.message(), c.message) << c.status << " " << c.body;
      const std::string shown = errorToMessage(out.error, "fallback");
      // The exception keeps a message of two spaces as it came, but errorToMessage treats it as
      // absent and gives the fallback.
      const bool blank = !c.message || c.message->find_first_not_of(' ') == std::string::npos;
      EXPECT_EQ(shown, blank ? "fallback" : *c.message) << c.body;
    }
  }
  EXPECT_EQ(panel->countTo("/elsewhere"), 0) << "redirects are not followed";
}

// A non-blank panel message is shown untrimmed, so " x " keeps its spaces. The time-out, the blank
// message and the thrown 42, which is no std::exception, give the fallback.
TEST(PanelErrors, TextAndMessage) {
  EXPECT_STREQ(ApiException(401, "Token expired").what(), "ApiException(401: Token expired)");
  EXPECT_STREQ(ApiException(502, std::nullopt).what(), "ApiException(502)");
  EXPECT_EQ(errorToMessage(std::make_exception_ptr(PanelTimeoutError("t")), "fb"), "fb");
  EXPECT_EQ(errorToMessage(std::make_exception_ptr(ApiException(500, "\t\n ")), "fb"), "fb");
  EXPECT_EQ(errorToMessage(std::make_exception_ptr(ApiException(500, " x ")), "fb"), " x ");
  EXPECT_EQ(errorToMessage(std::make_exception_ptr(42), "fb"), "fb");
}

// Without a usable charset the type decides: application/json is read as UTF-8, text/plain or no
// type as Latin-1. So the single byte e9 becomes c3 a9 under text/plain but is a format error
// under application/json. "format" stands for a body that cannot be decoded or parsed, "type" for
// valid JSON that is not an object.
TEST_F(HttpServiceRequests, SuccessfulAnswersAreObjectsDecodedByTheirCharset) {
  struct Case {
    const char* name;
    const char* contentType;  // nullptr: no header
    std::string body;
    std::string kind;   // "none" or the error kind
    std::string value;  // "v" of the object, UTF-8
  };
  const std::vector<Case> cases = {
      {"status fail is the caller's business", "application/json", R"({"status":"fail","message":"no","v":"x"})", "none", "x"},
      {"UTF-8 for application/json", "application/json", "{\"v\":\"\xc3\xa9\"}", "none", "\xc3\xa9"},
      {"Latin-1 without charset", "text/plain", "{\"v\":\"\xe9\"}", "none", "\xc3\xa9"},
      {"Latin-1 without a type", nullptr, "{\"v\":\"\xe9\"}", "none", "\xc3\xa9"},
      {"charset names Latin-1", "application/json; charset=ISO-8859-1", "{\"v\":\"\xe9\"}", "none", "\xc3\xa9"},
      {"quoted charset", "text/html; charset=\"utf-8\"", "{\"v\":\"\xc3\xa9\"}", "none", "\xc3\xa9"},
      {"unknown charset falls back by type", "application/json; charset=x-unknown", "{\"v\":\"\xc3\xa9\"}", "none", "\xc3\xa9"},
      {"undecodable UTF-8", "application/json", "{\"v\":\"\xe9\"}", "format", ""},
      {"array is a type error", "application/json", "[1,2]", "type", ""},
      {"text is a type error", "application/json", "\"hello\"", "type", ""},
      {"HTML is a format error", "text/html", "<html></html>", "format", ""},
      {"empty body", "application/json", "", "format", ""},
      {"number beyond the double range", "application/json", R"({"v":1e999})", "format", ""},
  };
  auto panel = NewPanel();
  auto context = SettledOn(*panel);
  HttpService service(context);
  for (const Case& c : cases) {
    PanelAnswer answer{.status = 200, .body = c.body};
    if (c.contentType != nullptr) answer.headers = {{"Content-Type", c.contentType}};
    panel->script("GET", "/api/v1/user/info", answer);
    Started<Json> call(service.getRequest("/api/v1/user/info"));
    ASSERT_TRUE(call.finish()) << c.name;
    auto out = call.outcome();
    EXPECT_EQ(ErrorKind(out.error), c.kind) << c.name;
    if (c.kind == "none") EXPECT_EQ(out.value->value("v", ""), c.value) << c.name;
  }
}

// Headers go out as given, with nothing put before the token, and do not carry over to a later
// call: the last POST has no Authorization. Without a Content-Type the same JSON text is sent as
// text/plain.
TEST_F(HttpServiceRequests, HeadersAndBodiesAreSentAsGiven) {
  auto panel = NewPanel();
  auto context = SettledOn(*panel);
  HttpService service(context);
  Json body = {{"email", "a@example.com"}, {"note", "\xc3\xa9"}};
  for (int i = 0; i < 2; ++i) panel->script("POST", kProbePath, PanelAnswer::json(200, "{}"));

  zup::testing::RunTask(service.getRequest("/api/v1/guest/comm/config", {{"Authorization", "raw-token 123"}, {"app", "client"}}));
  zup::testing::RunTask(service.postRequest("/api/v1/guest/comm/config", body, {{"Content-Type", "application/json"}}));
  zup::testing::RunTask(service.postRequest("/api/v1/guest/comm/config", body, {{"app", "client"}}));

  auto got = panel->requestsTo(kProbePath);
  ASSERT_EQ(got.size(), 4u);  // the probe, then the three calls
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].header("Authorization"), "raw-token 123");
  EXPECT_EQ(got[1].header("app"), "client");
  EXPECT_EQ(got[2].method, "POST");
  EXPECT_EQ(got[2].header("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(got[2].body), body);
  EXPECT_EQ(got[3].header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(got[3].body, body.dump());
  EXPECT_FALSE(got[3].header("Authorization").has_value());
}

// One limit of 20000 ms covers the request up to the end of the body. In the second case part of
// the answer has already been sent, and that does not extend the limit.
TEST_F(HttpServiceRequests, TwentySecondsOverTheWholeExchange) {
  struct Case {
    const char* name;
    PanelAnswer answer;
  };
  const std::vector<Case> cases = {
      {"held", PanelAnswer{.hold = true}},
      {"stalls inside the body", PanelAnswer{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"status":"success"})", .stallAfter = 95}},
  };
  auto panel = NewPanel();
  auto context = SettledOn(*panel);
  HttpService service(context);
  for (const Case& c : cases) {
    panel->script("GET", "/api/v1/user/info", c.answer);
    // The panel is shared by the cases and its record grows, so the wait is for one request more
    // than before.
    const int before = panel->countTo("/api/v1/user/info");
    Started<Json> call(service.getRequest("/api/v1/user/info"));
    ASSERT_TRUE(panel->waitForRequests("/api/v1/user/info", before + 1)) << c.name;
    testsupport::Drain();
    clock_.advance(19999ms);
    testsupport::Drain();
    EXPECT_FALSE(call.ready()) << c.name;
    clock_.advance(1ms);
    ASSERT_TRUE(call.finish()) << c.name;
    EXPECT_EQ(ErrorKind(call.outcome().error), "timeout") << c.name;
  }
  panel->release();
}

// Different ways to lose an answer give the same error kind: the connection closes with no answer,
// it ends within the body, or it is refused from the start.
TEST_F(HttpServiceRequests, NoConnectionIsANetworkError) {
  auto panel = NewPanel();
  auto context = SettledOn(*panel);
  HttpService service(context);
  // The client sends an idempotent request again once when a connection closes unanswered.
  for (int i = 0; i < 3; ++i) panel->script("GET", "/api/v1/user/info", PanelAnswer{.closeUnanswered = true});
  Started<Json> closed(service.getRequest("/api/v1/user/info"));
  ASSERT_TRUE(closed.finish());
  EXPECT_EQ(ErrorKind(closed.outcome().error), "network");

  // A head and part of the body, then the connection ends: the answer is not complete, so this
  // is no malformed answer but a lost one (the panel may have acted on it).
  const PanelAnswer whole{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"status":"success","data":{}})"};
  PanelAnswer cut = whole;
  // The missing byte is the closing brace of the body. If completeness were not checked, this
  // would surface as a format error instead.
  cut.cutLastByte = true;
  PanelAnswer closedInBody = whole;
  closedInBody.stallAfter = 95;
  closedInBody.closeUnanswered = true;
  for (const auto& [name, answer] : {std::pair{"last byte missing", cut}, std::pair{"closed inside the body", closedInBody}}) {
    panel->script("GET", "/api/v1/user/info", answer);
    Started<Json> partial(service.getRequest("/api/v1/user/info"));
    ASSERT_TRUE(partial.finish()) << name;
    EXPECT_EQ(ErrorKind(partial.outcome().error), "network") << name;
  }

  panel.reset();
  Started<Json> refused(service.getRequest("/api/v1/user/info"));
  ASSERT_TRUE(refused.finish());
  EXPECT_EQ(ErrorKind(refused.outcome().error), "network");
}

// The impostor's certificate comes from a different CA than the one the test panels use. Its
// record stays empty because the TLS handshake fails before an HTTP request is sent.
TEST_F(HttpServiceRequests, AnotherCertificateAuthorityIsRefused) {
  auto panel = NewPanel();
  auto context = SettledOn(*panel);
  // Declared before the CA and the panel so that it is destroyed after them; QTemporaryDir removes
  // the directory in its destructor.
  QTemporaryDir otherDir;
  auto other = zup::testing::TestCa::create(otherDir.path().toStdString());
  zup::testing::FakePanel impostor(other);
  ASSERT_TRUE(impostor.listen());
  PanelSettings s = context->settings();
  s.defaultOrigin = s.fallbackOrigin = impostor.origin();
  s.originListUrl = impostor.origin() + FakePanel::kListPath;
  auto impostorContext = std::make_shared<PanelContext>(s);
  // Selection completes although the list cannot be fetched: the fallback is taken without a
  // probe, so the refusal shows only in the request below.
  zup::testing::RunTask(impostorContext->initialize());
  HttpService service(impostorContext);
  Started<Json> call(service.getRequest("/api/v1/user/info"));
  ASSERT_TRUE(call.finish());
  EXPECT_EQ(ErrorKind(call.outcome().error), "network");
  EXPECT_TRUE(impostor.requests().empty());
}

}  // namespace
}  // namespace zup::pannel
