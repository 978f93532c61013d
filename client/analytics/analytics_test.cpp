/*
 * Checks the stored installation identity and the two panel calls that use it. The identity tests
 * write raw bytes or whole records into a temporary directory and look at what the store reads
 * back, telling apart a missing, a damaged and an unreadable file. The HTTP tests run the real
 * client against a fake panel: a test scripts an answer, starts a call, lets it finish and
 * compares its outcome as one line of text. A fake clock drives the time-out, so no test waits
 * eight real seconds.
 */
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/analytics/operations_api.h"
#include "client/analytics/operations_identity.h"
#include "client/analytics/operations_service.h"
#include "client/common/async.h"
#include "client/pannel/panel_errors.h"
#include "client/pannel/panel_test_support.h"
#include "client/storage/atomic_file.h"

namespace zup::analytics {
namespace {

using namespace std::chrono_literals;
using pannel::testsupport::Started;
using zup::testing::FakePanel;
using zup::testing::PanelAnswer;

// 64 lower-case hexadecimal characters, the form an installation id must have to be accepted.
const std::string kIdA(64, 'a');

// The fields go in as raw text, so a case can leave one out or give it a type that the store
// itself would never write.
std::string IdentityText(const std::string& fields) { return "{" + fields + "}"; }

// ---- the identity file ----

class OperationsIdentityFile : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts with its own empty
  // directory and store.
  void SetUp() override {
    store_ = zup::testing::RunTask(FileOperationsStore::create(dir_.path().toStdString()));
  }
  // Goes round the store's own write. Truncating matters because the cases reuse one file and a
  // shorter text would otherwise keep the tail of a longer one; the temporary stream closes at the
  // end of the statement, so the bytes are there for the next read.
  void WriteRaw(const std::string& bytes) { std::ofstream(store_->path(), std::ios::binary | std::ios::trunc) << bytes; }

  QTemporaryDir dir_;
  std::shared_ptr<FileOperationsStore> store_;
};

TEST_F(OperationsIdentityFile, AcceptedOnlyByEveryRule) {
  const std::string id = "\"installation_id\":\"" + kIdA + "\"";
  const std::string at = "\"first_started_at\":\"2024-01-02T03:04:05.000Z\"";
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  // Most rows change one thing in an otherwise good record, so a wrong result points to one rule.
  // The sequence limit is exclusive: 9007199254739999 passes and 9007199254740000 doesn't. The
  // last row is valid JSON followed by 4097 spaces, so its size is the reason for refusing it.
  const std::vector<Case> cases = {
      {"complete", IdentityText(id + "," + at + ",\"credential\":null,\"sequence\":0,\"registration_attempted\":false"), true},
      {"credential missing", IdentityText(id + "," + at + ",\"sequence\":3"), true},
      {"credential a text", IdentityText(id + "," + at + ",\"credential\":\"c\",\"sequence\":3"), true},
      {"credential empty", IdentityText(id + "," + at + ",\"credential\":\"\",\"sequence\":3"), false},
      {"credential a number", IdentityText(id + "," + at + ",\"credential\":5,\"sequence\":3"), false},
      {"sequence at the limit", IdentityText(id + "," + at + ",\"sequence\":9007199254740000"), false},
      {"sequence below the limit", IdentityText(id + "," + at + ",\"sequence\":9007199254739999"), true},
      {"sequence -1", IdentityText(id + "," + at + ",\"sequence\":-1"), false},
      {"sequence a real", IdentityText(id + "," + at + ",\"sequence\":1.0"), false},
      {"sequence a text", IdentityText(id + "," + at + ",\"sequence\":\"1\""), false},
      {"sequence missing", IdentityText(id + "," + at), false},
      {"id upper case", IdentityText("\"installation_id\":\"" + std::string(64, 'A') + "\"," + at + ",\"sequence\":0"), false},
      {"id 63 characters", IdentityText("\"installation_id\":\"" + std::string(63, 'a') + "\"," + at + ",\"sequence\":0"), false},
      {"date not a date", IdentityText(id + ",\"first_started_at\":\"yesterday\",\"sequence\":0"), false},
      {"date as a number", IdentityText(id + ",\"first_started_at\":20240102,\"sequence\":0"), true},
      {"date missing", IdentityText(id + ",\"sequence\":0"), false},
      {"not JSON", "{\"installation_id\":", false},
      {"an array", "[1]", false},
      {"over 4096 bytes", IdentityText(id + "," + at + ",\"sequence\":0") + std::string(4097, ' '), false},
  };
  for (const Case& c : cases) {
    WriteRaw(c.bytes);
    std::optional<OperationsIdentity> got = zup::testing::RunTask(store_->read());
    // A refused file has to come back as an empty optional; an exception from read() would fail
    // the test instead.
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
  }
  // The text "true" in place of the JSON value must not spoil the record: the flag falls back to
  // false and the other fields are still read.
  WriteRaw(IdentityText(id + "," + at + ",\"sequence\":7,\"registration_attempted\":\"true\""));
  auto loose = zup::testing::RunTask(store_->read());
  ASSERT_TRUE(loose);
  EXPECT_FALSE(loose->registrationAttempted) << "only the JSON value true counts";
  EXPECT_EQ(loose->sequence, 7);
}

TEST_F(OperationsIdentityFile, MissingIsNoneRefusedIsAnError) {
  EXPECT_FALSE(zup::testing::RunTask(store_->read()).has_value());
  // A directory at the file's path exists but can't be read as a file. That must throw, so a
  // caller can tell it from the missing file above, which is no error.
  std::filesystem::create_directory(store_->path());
  EXPECT_ANY_THROW(zup::testing::RunTask(store_->read()));
}

TEST_F(OperationsIdentityFile, CredentialIsSealedOnDiskAndAClearOneStillRead) {
  // The last argument is in microseconds: 10000 are 10 ms, which is why the stored date below ends
  // in .010Z.
  OperationsIdentity identity = OperationsIdentity::create(common::DateTime::utc(2024, 5, 6, 7, 8, 9, 10000));
  identity.credential = "panel-credential-42";
  identity.sequence = 12;
  zup::testing::RunTask(store_->write(identity));
  // Reads the file without the store, since read() would open the sealed credential and hide what
  // is really on disk.
  const std::string onDisk = storage::readWholeFile(store_->path());
  EXPECT_EQ(onDisk.find("panel-credential-42"), std::string::npos);
  Json stored = Json::parse(onDisk);
  EXPECT_TRUE(storage::DataProtection::isProtected(stored["credential"].get<std::string>()));
  std::vector<std::string> keys;
  for (auto& [k, v] : stored.items()) keys.push_back(k);
  // The comparison includes the order, so the fields must be written in this sequence; sorted by
  // name, credential would come first.
  EXPECT_EQ(keys, (std::vector<std::string>{"installation_id", "first_started_at", "credential", "sequence",
                                            "registration_attempted"}));
  EXPECT_EQ(stored["first_started_at"], "2024-05-06T07:08:09.010Z");
  struct stat st {};
  ASSERT_EQ(::stat(store_->path().c_str(), &st), 0);
  // The mask drops the file type bits. What is left must be 0600, read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(zup::testing::RunTask(store_->read()), identity);

  // toJson() leaves the credential in clear text, so this covers the reading of a file that was
  // never sealed.
  Json clear = identity.toJson();  // as an earlier version wrote it
  WriteRaw(clear.dump());
  EXPECT_EQ(zup::testing::RunTask(store_->read()), identity);

  // Sealed under a key that is gone: a new identity follows, as for a damaged file.
  zup::testing::RunTask(store_->write(identity));
  // The same store object reads again, so it has to notice the missing key without being created
  // anew. The result is an empty optional, not an exception.
  std::filesystem::remove(dir_.path().toStdString() + "/protection.key");
  EXPECT_FALSE(zup::testing::RunTask(store_->read()).has_value());
}

TEST(OperationsIdentityRecord, NewIdentityAndCopy) {
  const auto now = common::DateTime::utc(2024, 1, 2, 3, 4, 5);
  OperationsIdentity a = OperationsIdentity::create(now);
  // Made from the same time as the first one, so the differing ids below show that the id doesn't
  // come from the time alone.
  OperationsIdentity b = OperationsIdentity::create(now);
  EXPECT_EQ(a.installationId.size(), 64u);
  EXPECT_EQ(a.installationId.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.installationId, b.installationId);
  EXPECT_EQ(a.sequence, 0);
  EXPECT_FALSE(a.credential);
  EXPECT_FALSE(a.registrationAttempted);
  // The fields not named here must be carried over from the original, which the next two checks
  // confirm.
  OperationsIdentity c = a.copyWith({.credential = std::optional<std::string>("x"), .sequence = 4});
  EXPECT_EQ(c.installationId, a.installationId);
  EXPECT_EQ(c.firstStartedAt, a.firstStartedAt);
  EXPECT_EQ(c.credential, "x");
  EXPECT_EQ(c.sequence, 4);
  EXPECT_EQ(OperationsIdentity::fromJson(c.toJson()), c);
}

// ---- the API against the fake panel ----

class OperationsHttp : public pannel::testsupport::PanelTest {
 protected:
  // Gives the text as it stands, so a test can hand the client an origin that it has to refuse.
  HttpOperationsApi::OriginSource Origin(std::string text) {
    return [text]() -> QCoro::Task<QUrl> { co_return QUrl(QString::fromStdString(text)); };
  }
  // The client gets the fixture's clock, so its time-out passes when a test advances that clock.
  std::shared_ptr<HttpOperationsApi> Api(const std::string& origin) {
    return std::make_shared<HttpOperationsApi>(Origin(origin), &*overrides_, &clock_);
  }
};

// Turns an outcome into one line of text so that the tables can compare plain strings. The three
// operations errors must be caught before std::exception, their common base, which would otherwise
// take them all and lose the status or the message.
std::string ErrorOf(const std::exception_ptr& e) {
  if (!e) return "none";
  try {
    std::rethrow_exception(e);
  } catch (const OperationsCredentialRejected& r) {
    return "rejected " + std::to_string(r.status());
  } catch (const OperationsStateError& s) {
    return std::string("state: ") + s.what();
  } catch (const OperationsHttpError& h) {
    return "status " + std::to_string(h.status());
  } catch (const std::exception& other) {
    return pannel::testsupport::ErrorKind(e);
  }
}

TEST_F(OperationsHttp, RegistrationCredentialBounds) {
  auto panel = NewPanel();
  auto api = Api(panel->origin());
  struct Case {
    const char* name;
    std::string answer;
    std::string want;  // the credential, or the error
  };
  // The wide character takes two bytes in UTF-8 but one UTF-16 unit. 256 of them are 512 bytes and
  // must still pass, which shows that the limit of 256 isn't counted in bytes.
  const std::vector<Case> cases = {
      {"256 characters", R"({"data":{"credential":")" + std::string(256, 'c') + R"("}})", std::string(256, 'c')},
      {"256 wide characters", R"({"data":{"credential":")" + [] { std::string s; for (int i = 0; i < 256; ++i) s += "\xc3\xa9"; return s; }() + R"("}})",
       [] { std::string s; for (int i = 0; i < 256; ++i) s += "\xc3\xa9"; return s; }()},
      {"257 characters", R"({"data":{"credential":")" + std::string(257, 'c') + R"("}})", "state: Invalid collection credential"},
      {"empty", R"({"data":{"credential":""}})", "state: Invalid collection credential"},
      {"a number", R"({"data":{"credential":5}})", "state: Invalid collection credential"},
      {"no data", R"({"status":"success"})", "state: Invalid collection credential"},
      {"data an array", R"({"data":["x"]})", "state: Invalid collection credential"},
  };
  for (const Case& c : cases) {
    panel->script("POST", kRegisterPath, PanelAnswer::json(200, c.answer));
    Started<std::string> call(api->registerInstallation({{"installation_id", kIdA}}));
    ASSERT_TRUE(call.finish()) << c.name;
    auto out = call.outcome();
    // A call ends with either an error or a value, so one expected text serves for both.
    EXPECT_EQ(out.error ? ErrorOf(out.error) : *out.value, c.want) << c.name;
  }
  auto sent = panel->requestsTo(kRegisterPath);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST_F(OperationsHttp, StatusesAndRedirects) {
  auto panel = NewPanel();
  auto api = Api(panel->origin() + "/some/path");
  struct Case {
    int status;
    std::string want;
  };
  // 401 and 409 must come out as a rejected credential and other failures as a plain status. 204
  // succeeds although it isn't 200, since any 2xx will do for a heartbeat.
  for (const Case& c : {Case{401, "rejected 401"}, Case{409, "rejected 409"}, Case{500, "status 500"},
                        Case{403, "status 403"}, Case{302, "status 302"}, Case{204, "none"}}) {
    PanelAnswer a = PanelAnswer::json(c.status, "{}");
    // The redirect points to a path on the same panel, so following it would show up in the count
    // for /moved below.
    if (c.status == 302) a.headers.emplace_back("Location", panel->origin() + "/moved");
    panel->script("POST", kHeartbeatPath, a);
    Started<void> call(api->heartbeat("cred", {{"sequence", 1}}));
    ASSERT_TRUE(call.finish()) << c.status;
    EXPECT_EQ(ErrorOf(call.outcome().error), c.want) << c.status;
  }
  EXPECT_EQ(panel->countTo("/moved"), 0);
  EXPECT_EQ(panel->countTo("/some/path"), 0) << "the call's path replaces the origin's";
  auto sent = panel->requestsTo(kHeartbeatPath);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("X-Installation-Credential"), "cred");
}

TEST_F(OperationsHttp, OriginMustBeHttpsWithNothingElse) {
  auto panel = NewPanel();
  const std::string port = std::to_string(panel->port());
  // Each origin breaks one rule: a query, a fragment, user information, the http scheme, and no
  // host. The replace swaps the five letters of "https" for "http".
  for (const std::string& origin : {"https://127.0.0.1:" + port + "?q=1", "https://127.0.0.1:" + port + "#f",
                                    "https://u:p@127.0.0.1:" + port, panel->origin().replace(0, 5, "http"),
                                    std::string("https://")}) {
    auto api = Api(origin);
    Started<std::string> reg(api->registerInstallation({{"installation_id", kIdA}}));
    Started<void> beat(api->heartbeat("cred", {{"sequence", 1}}));
    ASSERT_TRUE(reg.finish() && beat.finish()) << origin;
    EXPECT_EQ(ErrorOf(reg.outcome().error), "state: Analytics requires an HTTPS panel origin") << origin;
    EXPECT_EQ(ErrorOf(beat.outcome().error), "state: Analytics requires an HTTPS panel origin") << origin;
  }
  // The origin is refused before a connection is used, so the panel must have seen no request at
  // all.
  EXPECT_TRUE(panel->requests().empty());
}

TEST_F(OperationsHttp, EightSecondTimeOutAndCancel) {
  auto panel = NewPanel();
  auto api = Api(panel->origin());
  // The panel holds its answer back, so nothing but the clock can end this call.
  panel->script("POST", kHeartbeatPath, PanelAnswer{.hold = true});
  Started<void> slow(api->heartbeat("cred", {{"sequence", 1}}));
  // The clock may move only after the request has reached the panel; earlier, the call's timer
  // might not be running yet.
  ASSERT_TRUE(panel->waitForRequests(kHeartbeatPath, 1));
  // 7999 ms leave the call one millisecond short of its default of 8000. Drain then lets waiting
  // events run, so a time-out that came too early would be seen here.
  clock_.advance(7999ms);
  pannel::testsupport::Drain();
  EXPECT_FALSE(slow.ready());
  clock_.advance(1ms);
  ASSERT_TRUE(slow.finish());
  EXPECT_EQ(ErrorOf(slow.outcome().error), "timeout");

  panel->script("POST", kHeartbeatPath, PanelAnswer{.hold = true});
  Started<void> cancelled(api->heartbeat("cred", {{"sequence", 2}}));
  ASSERT_TRUE(panel->waitForRequests(kHeartbeatPath, 2));
  // The request is known to be at the panel, so this cancels a call in flight and not one that is
  // still starting.
  api->cancelHeartbeat();
  ASSERT_TRUE(cancelled.finish());
  EXPECT_EQ(ErrorOf(cancelled.outcome().error), "cancelled");

  api->close();
  Started<void> closed(api->heartbeat("cred", {{"sequence", 3}}));
  ASSERT_TRUE(closed.finish());
  EXPECT_EQ(ErrorOf(closed.outcome().error), "cancelled");
  // The count stays at two: the call after close() failed before it was sent.
  EXPECT_EQ(panel->countTo(kHeartbeatPath), 2);
}

TEST_F(OperationsHttp, PanelOriginWaitsForTheSelection) {
  auto panel = NewPanel();
  auto context = SettledOn(*panel);
  // The source is kept in a variable because the task it returns uses the context captured inside
  // it.
  HttpOperationsApi::OriginSource source = HttpOperationsApi::panelOrigin(context);
  EXPECT_EQ(zup::testing::RunTask(source()).toString().toStdString(), panel->origin());
}

}  // namespace
}  // namespace zup::analytics
