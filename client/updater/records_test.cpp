// The update records, the roll-out hash, the update target, file names, the Content-Range
// reader, the log redaction and the small decisions of the flow.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "client/updater/desktop_installer.h"
#include "client/updater/download_manager.h"
#include "client/updater/package_downloader.h"
#include "client/updater/platform_info.h"
#include "client/updater/update_log.h"
#include "client/updater/update_models.h"
#include "client/updater/update_progress_model.h"
#include "client/updater/update_prompt_options.h"
#include "client/updater/update_retry.h"
#include "client/updater/updater_prefs.h"

namespace zup::appupdate {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(UpdateRecords, ReleaseFieldsAndTheirDefaults) {
  struct Case {
    const char* json;
    bool usable;
    std::int64_t build;
    int rollout;
    bool mandatory;
  };
  // A build counts as a whole number above zero or as its text, where a leading plus is allowed;
  // 57.5, 0 and -2 make the release unusable. The rollout is clamped, 150 to 100 and -3 to 0, and
  // is 100 when missing or null. Only a JSON true makes a release mandatory, not "true" or 1.
  const Case cases[] = {
      {R"({"build":57,"package":{"url":"https://d/p.zip"}})", true, 57, 100, false},
      {R"({"build":"57","package":{"url":"u"}})", true, 57, 100, false},
      {R"({"build":"+57","package":{"url":"u"}})", true, 57, 100, false},
      {R"({"build":0,"package":{"url":"u"}})", false, 0, 0, false},
      {R"({"build":"abc","package":{"url":"u"}})", false, 0, 0, false},
      {R"({"build":"5 7","package":{"url":"u"}})", false, 0, 0, false},
      {R"({"build":57.5,"package":{"url":"u"}})", false, 0, 0, false},
      {R"({"build":-2,"package":{"url":"u"}})", false, 0, 0, false},
      {R"({"build":57})", false, 0, 0, false},
      {R"({"build":57,"package":{"url":""}})", false, 0, 0, false},
      {R"({"build":57,"package":{"url":5}})", false, 0, 0, false},
      {R"({"build":57,"package":"u"})", false, 0, 0, false},
      {R"([57])", false, 0, 0, false},
      {R"({"build":57,"rollout":150,"package":{"url":"u"}})", true, 57, 100, false},
      {R"({"build":57,"rollout":-3,"package":{"url":"u"}})", true, 57, 0, false},
      {R"({"build":57,"rollout":"30","package":{"url":"u"}})", true, 57, 30, false},
      {R"({"build":57,"rollout":null,"package":{"url":"u"}})", true, 57, 100, false},
      {R"({"build":57,"mandatory":true,"package":{"url":"u"}})", true, 57, 100, true},
      {R"({"build":57,"mandatory":"true","package":{"url":"u"}})", true, 57, 100, false},
      {R"({"build":57,"mandatory":1,"package":{"url":"u"}})", true, 57, 100, false},
  };
  for (const auto& c : cases) {
    auto u = AppUpdateInfo::tryParse(J(c.json));
    ASSERT_EQ(u.has_value(), c.usable) << c.json;
    // For unusable rows the other expected values are fillers and are not compared.
    if (!u) continue;
    EXPECT_EQ(u->build, c.build) << c.json;
    EXPECT_EQ(u->rollout, c.rollout) << c.json;
    EXPECT_EQ(u->mandatory, c.mandatory) << c.json;
  }
}

TEST(UpdateRecords, PackageNormalisedAndCachedFormReadsBack) {
  // Numbers come as text in some fields and as numbers in others, and the mirror list holds an
  // empty text, a number and a null, so one answer covers several repairs at once.
  const Json answer = J(R"({"data":{"update":{"release_id":"7","version":"2.1","build":58,"min_supported_build":40,
    "release_notes":"<b>notes</b>","package":{"url":"https://d/p.zip","mirrors":["",3,"https://m/p.zip",null],
    "size":"1024","sha256":"ABCDEF00","signature":"c2ln"}},"fallback_download":{"url":"https://zup/dl"}}})");
  const auto r = UpdateCheckResponse::parse(answer);
  ASSERT_TRUE(r.update);
  EXPECT_EQ(r.update->releaseId, 7);
  EXPECT_EQ(r.update->minSupportedBuild, 40);
  // Only the non-empty text survives; the other three entries are dropped without spoiling the
  // release.
  EXPECT_EQ(r.update->package.mirrors, std::vector<std::string>{"https://m/p.zip"});
  EXPECT_EQ(r.update->package.size, 1024);
  // The hash is lower-cased on reading, so a later comparison need not care about the sender's
  // case.
  EXPECT_EQ(r.update->package.sha256, "abcdef00");
  EXPECT_EQ(r.fallbackDownloadUrl, "https://zup/dl");
  const Json cached = r.toCacheJson();
  EXPECT_EQ(cached["data"]["update"]["release_id"], 7);  // normalised, not the raw text
  // Reading the cached form must give an equal response, or a restart from the cache would behave
  // differently from the answer itself.
  EXPECT_EQ(UpdateCheckResponse::parse(cached), r);

  // Wrong shapes at different depths: no object at all, a list for data, an update refused for its
  // build of 0, and a fallback that is not an object or holds no text. Each must read as an empty
  // response, not raise, and survive the trip through the cached form.
  const char* empties[] = {"null", "[]", R"({"data":[]})", R"({"data":{"update":{"build":0}}})",
                           R"({"data":{"fallback_download":{"url":5}}})", R"({"data":{"fallback_download":"x"}})"};
  for (const char* e : empties) {
    const auto empty = UpdateCheckResponse::parse(J(e));
    EXPECT_FALSE(empty.update) << e;
    EXPECT_EQ(empty.fallbackDownloadUrl, "") << e;
    EXPECT_TRUE(empty.toCacheJson()["data"]["update"].is_null()) << e;
    EXPECT_EQ(UpdateCheckResponse::parse(empty.toCacheJson()), empty) << e;
  }
}

TEST(UpdateRecords, Fnv1aOverTheLowBytesOfUtf16Units) {
  struct Case {
    std::string text;
    std::uint32_t hash;
  };
  // The non-ASCII rows tell this hash from one over UTF-8: U+00E9 is two bytes in UTF-8 but feeds
  // in just one here. A character beyond the basic plane feeds in two, one for each surrogate.
  const Case cases[] = {
      {"", 0x811c9dc5u},
      {"a", 0xe40c292cu},
      {"foobar", 0xbf9cf968u},
      {"\xc3\xa9", 0x6c0b6c44u},          // U+00E9: one unit, low byte 0xE9
      {"\xe4\xb8\xad", 0x280c9438u},      // U+4E2D: low byte 0x2D, as "-"
      {"\xf0\x9f\x98\x80", 0xa3f4fab8u},  // U+1F600: units D83D DE00, bytes 0x3D 0x00
  };
  for (const auto& c : cases) EXPECT_EQ(fnv1a32(c.text), c.hash) << c.text;
  // The hash on the next line is 3252571940 in decimal, and its remainder by 100 is the bucket,
  // 40. The hashed text is the device id, a colon and the second argument. A change to either step
  // would move devices to other buckets in the middle of a roll-out.
  EXPECT_EQ(rolloutBucket("3f2a8c1e-7b4d-4e21-9a6f-0c5d8e7b1a24", 7), 40);
  EXPECT_EQ(fnv1a32("3f2a8c1e-7b4d-4e21-9a6f-0c5d8e7b1a24:7"), 0xc1de4f24u);
}

TEST(UpdateRecords, DeviceIdsAreVersionFourUuids) {
  // The ids are random, and a digit without the right variant bits would still pass by chance one
  // time in four, so one sample would prove little.
  for (int i = 0; i < 50; ++i) {
    const std::string id = UpdaterPrefs::generateDeviceId();
    // An assertion, not an expectation, because the checks below index up to position 19.
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // The first digit of the third group holds the version.
    EXPECT_EQ(id[14], '4') << id;
    // The variant's top two bits are 1 and 0, which leaves 8, 9, a or b for this digit.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
  EXPECT_NE(UpdaterPrefs::generateDeviceId(), UpdaterPrefs::generateDeviceId());
}

TEST(UpdateRecords, PrefsReadStrictIntegers) {
  // Stricter than the release fields: the text "58" is not taken as a number here, and neither is
  // 1.5. Such a field falls back to its default while its neighbours are still read, as the build
  // of 59 shows.
  const auto p = UpdaterPrefs::fromJson(J(R"({"device_id":"d","etag":5,"cached_response":[1],
      "skipped_build":"58","failure_cooldown_build":59,"failure_cooldown_until_ms":1.5})"));
  EXPECT_EQ(p.deviceId, "d");
  EXPECT_EQ(p.etag, "");
  EXPECT_FALSE(p.cachedResponse);
  EXPECT_EQ(p.skippedBuild, 0);
  EXPECT_EQ(p.failureCooldownBuild, 59);
  EXPECT_EQ(p.failureCooldownUntilMs, 0);
  // An empty device id is replaced by a freshly generated one, hence the 36 characters.
  EXPECT_EQ(UpdaterPrefs::fromJson(J(R"({"device_id":""})")).deviceId.size(), 36u);
  const Json written = p.toJson();
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  // The order is compared too. It is not alphabetical, so the test also requires a Json type that
  // keeps the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "device_id", "etag", "cached_response", "skipped_build",
                                            "failure_cooldown_build", "failure_cooldown_until_ms"}));
  UpdaterPrefsChange change;
  change.skippedBuild = 61;
  // A field not set in the change keeps its old value.
  EXPECT_EQ(p.copyWith(change).deviceId, "d");
  EXPECT_EQ(p.copyWith(change).skippedBuild, 61);
}

TEST(UpdateTarget, BuildsMapToPlatformAndArch) {
  struct Case {
    const char* abi;
    std::optional<UpdateTarget> target;
  };
  // One row for each entry of the table, then a processor it lacks and an empty name, which must
  // both give none.
  const Case cases[] = {
      {"android_arm64", UpdateTarget{"android", "arm64-v8a"}}, {"android_arm", UpdateTarget{"android", "armeabi-v7a"}},
      {"android_x64", UpdateTarget{"android", "x86_64"}},      {"windows_x64", UpdateTarget{"windows", "x64"}},
      {"windows_arm64", UpdateTarget{"windows", "arm64"}},     {"macos_arm64", UpdateTarget{"macos", "arm64"}},
      {"macos_x64", UpdateTarget{"macos", "x64"}},             {"linux_x64", UpdateTarget{"linux", "x64"}},
      {"linux_arm64", UpdateTarget{"linux", "arm64"}},         {"linux_riscv64", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mapAbiName(c.abi), c.target) << c.abi;
#if defined(__linux__) && defined(__x86_64__)
  // The answer depends on what the test was compiled for, so it is compared only where it is
  // known.
  EXPECT_EQ(currentUpdateTarget(), (UpdateTarget{"linux", "x64"}));
#endif
}

TEST(UpdatePackageFiles, NamesStayInTheirFolder) {
  struct Case {
    const char* url;
    const char* name;
  };
  // Escapes are decoded before the last path part is taken: "..%2F..%2Fetc%2Fpasswd" becomes a
  // path and leaves "passwd". A space turns into one underscore and the three UTF-8 bytes of
  // U+4E2D into three. With no usable last part the name is "package".
  const Case cases[] = {
      {"https://dl.example/a/zup-2.1.0.zip", "58-zup-2.1.0.zip"},
      {"https://dl.example/a/", "58-package"},
      {"https://dl.example", "58-package"},
      {"https://dl.example/a/zup%202.zip?x=1#f", "58-zup_2.zip"},
      {"https://dl.example/a/..%2F..%2Fetc%2Fpasswd", "58-passwd"},
      {"https://dl.example/a/%2e%2e", "58-.."},
      {"https://dl.example/a/\xe4\xb8\xad.zip", "58-___.zip"},
      {"::not a url", "58-package"},
  };
  for (const auto& c : cases) {
    const std::string name = fileNameFor(58, c.url);
    EXPECT_EQ(name, c.name) << c.url;
    EXPECT_EQ(name.find('/'), std::string::npos) << c.url;
    // Searching backwards from position 0 can match only at the start. The prefix also turns a
    // bare "..", which would mean the parent folder, into an ordinary name.
    EXPECT_EQ(name.rfind("58-", 0), 0u) << c.url;
  }
}

TEST(ContentRangeReader, PatternAndBounds) {
  struct Case {
    const char* header;
    std::int64_t offset;
    bool parses;
    bool fits;
    std::int64_t total;
  };
  // The parser looks at the form only, so "100-99" parses and it is the fit check that refuses it.
  // The twenty-digit number has the right form but overflows 64 bits, so it does not parse.
  const Case cases[] = {
      {"bytes 100-199/200", 100, true, true, 200},
      {"  BYTES 100-199/*  ", 100, true, true, 0},
      {"Bytes\t0-0/1", 0, true, true, 1},
      {"bytes 100-199/200", 99, true, false, 0},   // not where we asked
      {"bytes 100-99/200", 100, true, false, 0},   // ends before it starts
      {"bytes 100-200/200", 100, true, false, 0},  // beyond the size
      {"bytes 100-199/199", 100, true, false, 0},
      {"bytes=100-199/200", 100, false, false, 0},
      {"bytes 100-199", 100, false, false, 0},
      {"bytes -199/200", 100, false, false, 0},
      {"bytes 100-199/20x", 100, false, false, 0},
      {"bytes 1e2-199/200", 100, false, false, 0},
      {"items 100-199/200", 100, false, false, 0},
      {"bytes 99999999999999999999-1/2", 0, false, false, 0},
      {"", 0, false, false, 0},
  };
  for (const auto& c : cases) {
    auto r = parseContentRange(c.header);
    ASSERT_EQ(r.has_value(), c.parses) << c.header;
    if (!r) continue;
    EXPECT_EQ(contentRangeFits(*r, c.offset), c.fits) << c.header;
    // For ranges that do not fit, the total in the row is a filler and is not compared.
    if (c.fits) {
      EXPECT_EQ(r->size.value_or(0), c.total) << c.header;
    }
  }
}

TEST(UpdateLogRedaction, PathsLoseTheHome) {
  const char* saved = std::getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* home;
    const char* path;
    const char* want;
  };
  // The home is matched without regard to case or trailing slashes, with either kind of separator.
  // The match has to end at a separator or at the path's end, so "/home/ann" leaves "/home/anna"
  // alone, and a home of "/" replaces nothing.
  const Case cases[] = {
      {"/home/Ann/", "/HOME/ann/Apps/Zup", "~/Apps/Zup"},
      {"/home/ann", "/home/ann", "~"},
      {"/home/ann", "/home/anna/Zup", "/home/anna/Zup"},
      {"/home/ann//", "/home/ann/Zup", "~/Zup"},
      {"C:\\Users\\Ann\\", "c:\\users\\ann\\Zup", "~\\Zup"},
      {"/", "/opt/zup", "/opt/zup"},
      {"/opt/other", "/opt/zup", "/opt/zup"},
  };
  for (const auto& c : cases) {
    setenv("HOME", c.home, 1);
    EXPECT_EQ(redactPath(c.path), c.want) << c.home << " " << c.path;
  }
  // The environment belongs to the whole process, so it is put back for the tests that follow,
  // including the case where HOME was not set at all.
  if (saved) setenv("HOME", keep.c_str(), 1);
  else unsetenv("HOME");
}

TEST(UpdateLogRedaction, UrlsKeepOnlyTheOrigin) {
  const std::string longName(82, 'a');
  struct Case {
    std::string url;
    std::string want;
  };
  // Besides the origin, the last path part is kept when it looks like a package name; user,
  // folders, query and fragment go. A port is dropped when it is the scheme's default, so 443 goes
  // and 8443 stays. The length limit is tested from both sides: 81 letters and ".zip" are kept, 82
  // are not.
  const Case cases[] = {
      {"https://user:pw@dl.example/secret/zup-2.1.zip?token=abc#frag", "https://dl.example/zup-2.1.zip"},
      {" https://dl.example:8443/a/Zup.EXE ", "https://dl.example:8443/Zup.EXE"},
      {"https://dl.example:443/a/z.apk", "https://dl.example/z.apk"},
      {"http://dl.example:80/z.dmg", "http://dl.example/z.dmg"},
      {"https://dl.example/a/z.tar.gz", "https://dl.example/<redacted>"},
      {"https://dl.example/a/token123", "https://dl.example/<redacted>"},
      {"https://dl.example/", "https://dl.example/<redacted>"},
      {"https://dl.example/" + longName + ".zip", "https://dl.example/<redacted>"},
      {"https://dl.example/" + std::string(81, 'b') + ".zip", "https://dl.example/" + std::string(81, 'b') + ".zip"},
      {"https://dl.example/-z.zip", "https://dl.example/<redacted>"},
      {"not a url", "<invalid-url>"},
      {"file:///etc/passwd", "<invalid-url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.url), c.want) << c.url;
}

TEST(UpdateFlowRules, PromptOptions) {
  struct Case {
    const char* fallback;
    bool mandatory;
    const char* package;
    UpdatePromptOptions want;
  };
  // The fallback address is preferred and the package's is used when it is blank; both are
  // trimmed. A mandatory release turns off the first two flags, but the second stays on when no
  // address is left to open.
  const Case cases[] = {
      {"https://f", false, "https://p", {true, true, true, "https://f"}},
      {"  ", false, " https://p ", {true, true, true, "https://p"}},
      {"https://f", true, "https://p", {false, false, true, "https://f"}},
      {"", true, "", {false, true, false, ""}},
      {"", false, "", {true, true, false, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updatePromptOptions(c.fallback, c.mandatory, c.package), c.want) << c.fallback << c.mandatory;
  }
}

TEST(UpdateFlowRules, RetryRefreshOutcome) {
  AppUpdateInfo release;
  release.build = 58;
  release.package.url = "https://old/p.zip";
  // The same build at a new address, against a different build below: the outcome hinges on the
  // build number, not on the whole record.
  AppUpdateInfo fresher = release;
  fresher.package.url = "https://new/p.zip";
  AppUpdateInfo other = release;
  other.build = 59;
  auto decision = [](UpdateDecisionKind kind, std::optional<AppUpdateInfo> u) {
    UpdateDecision d;
    d.kind = kind;
    d.update = std::move(u);
    return d;
  };
  {
    // Without a fresh answer the retry goes on with the release it already had, and no decision is
    // handed back. An error in the next block counts the same.
    auto o = retryRefreshOutcome(release, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<RetryWithUpdate>(o));
    EXPECT_EQ(std::get<RetryWithUpdate>(o).update, release);
    EXPECT_FALSE(std::get<RetryWithUpdate>(o).decision);
  }
  {
    auto o = retryRefreshOutcome(release, decision(UpdateDecisionKind::error, std::nullopt));
    ASSERT_TRUE(std::holds_alternative<RetryWithUpdate>(o));
    EXPECT_FALSE(std::get<RetryWithUpdate>(o).decision);
  }
  // Nothing newer, or another build, ends the retry: the release being retried is no longer the
  // one on offer.
  for (auto d : {decision(UpdateDecisionKind::upToDate, std::nullopt), decision(UpdateDecisionKind::available, other)}) {
    auto o = retryRefreshOutcome(release, d);
    ASSERT_TRUE(std::holds_alternative<AbortRetry>(o)) << kindName(d.kind);
  }
  {
    // A hold by the roll-out does not stop a retry already under way; the same build is taken with
    // its new address.
    auto o = retryRefreshOutcome(release, decision(UpdateDecisionKind::heldByRollout, fresher));
    ASSERT_TRUE(std::holds_alternative<RetryWithUpdate>(o));
    EXPECT_EQ(std::get<RetryWithUpdate>(o).update.package.url, "https://new/p.zip");
    EXPECT_TRUE(std::get<RetryWithUpdate>(o).decision);
  }
  EXPECT_TRUE(stopsAutoRetry("unhealthy_rolled_back"));
  for (const char* s : {"verify_failed", "reinstall_required", "already_installed", ""}) EXPECT_FALSE(stopsAutoRetry(s)) << s;
}

TEST(UpdateFlowRules, ProgressTexts) {
  // Returns the key in brackets, so the expected texts depend on no translation.
  auto texts = [](const std::string& key) { return "<" + key + ">"; };
  UpdateProgressModel model("2.1 (58)", nullptr, texts);
  struct Case {
    UpdateFlowState state;
    const char* status;
    double progress;
    bool finished;
  };
  // A progress of -1 means no known fraction. 1536 bytes are 1.5 times 1024, shown without a total
  // because that is 0; 512 of 2048 gives 0.25; 5 MB of 4 MB would be 1.25 and is capped at 1.0.
  const Case cases[] = {
      {UpdateFlowState::idle(), "<preparingDownload>", -1, false},
      {UpdateFlowState::downloading(1536, 0), "1.5KB", -1, false},
      {UpdateFlowState::downloading(512, 2048), "512B / 2KB", 0.25, false},
      {UpdateFlowState::downloading(5 << 20, 4 << 20), "5MB / 4MB", 1.0, false},
      {UpdateFlowState::verifying(), "<verifyingUpdate>", -1, false},
      {UpdateFlowState::ready("/x"), "<preparingDownload>", -1, true},
      {UpdateFlowState::failed(UpdateFailReason::network), "<preparingDownload>", -1, true},
  };
  for (const auto& c : cases) {
    // One model passes through the states in turn, so a value left over from the row before would
    // show up.
    model.setState(c.state);
    EXPECT_EQ(model.statusText().toStdString(), c.status) << flowKindName(c.state.kind);
    EXPECT_DOUBLE_EQ(model.progress(), c.progress) << flowKindName(c.state.kind);
    EXPECT_EQ(model.finished(), c.finished) << flowKindName(c.state.kind);
  }
  EXPECT_EQ(model.title().toStdString(), "<downloadingUpdate>");
  EXPECT_EQ(releaseLabel("2.1", 58), "2.1 (58)");
}

}  // namespace
}  // namespace zup::appupdate
