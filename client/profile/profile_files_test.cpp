/*
 * Tests the profile operations with scripted services and real files in a temporary directory.
 * FakeServices supplies the download and the core's answer and records what it was asked, so a
 * test can check the returned profile, the file content and the calls made. The header parser of
 * the models is tested on its own first.
 */
#include "client/profile/profile_files.h"

#include <filesystem>
#include <map>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/storage/atomic_file.h"
#include "client/testing/fake_clock.h"
#include "client/testing/run_task.h"

namespace zup::profile {
namespace {

using models::Profile;
using models::SubscriptionInfo;
using testing::RunTask;

// Stands in for the network and the core. Tests fill `responses` and `coreAnswer` before the call
// and read `downloads` and `validated` after it.
class FakeServices : public ProfileServices {
 public:
  explicit FakeServices(std::string home) : home_(std::move(home)) {}

  QCoro::Task<FileResponse> getFileResponseForUrl(std::string url) override {
    // Recorded before the lookup, so a refused download is listed too.
    downloads.push_back(url);
    auto it = responses.find(url);
    // A URL without an entry acts as a failed connection.
    if (it == responses.end()) throw std::runtime_error("Connection refused: " + url);
    co_return it->second;
  }
  QCoro::Task<std::string> validateConfigFormBytes(std::string bytes) override {
    validated.push_back(bytes);
    // The same answer is given whatever the bytes are; it starts empty, which means accepted.
    co_return coreAnswer;
  }
  QCoro::Task<std::string> getProfilePath(std::string id) override {
    // Must keep the same layout as file() in the fixture, or the tests would look in the wrong
    // place.
    co_return home_ + "/profiles/" + id + ".yaml";
  }

  std::map<std::string, FileResponse> responses;
  std::string coreAnswer;
  std::vector<std::string> downloads;
  std::vector<std::string> validated;

 private:
  std::string home_;
};

class ProfileFilesTest : public ::testing::Test {
 protected:
  std::string file(const std::string& id) const { return dir_.path().toStdString() + "/profiles/" + id + ".yaml"; }
  std::string content(const std::string& id) const { return storage::readWholeFile(file(id)); }

  QTemporaryDir dir_;
  // Declared after dir_ because its initialiser reads the directory's path, and members are
  // initialised in declaration order.
  std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>(dir_.path().toStdString());
  testing::FakeClock clock_;
};

// Fields that are absent or not numeric stay 0, and unknown keys are ignored. For a repeated key
// the last value wins, so "upload=1; upload=9" gives 9; "total=10=20" keeps only the 10 between
// the two signs.
TEST(SubscriptionUserinfo, Header) {
  struct Case {
    std::optional<std::string> header;
    SubscriptionInfo want;
  } cases[] = {
      {std::nullopt, SubscriptionInfo()},
      {"upload=1; download=2; total=3; expire=4", SubscriptionInfo({.upload = 1, .download = 2, .total = 3, .expire = 4})},
      {"upload=5; total=lots", SubscriptionInfo({.upload = 5})},
      {"upload =5; download=7", SubscriptionInfo({.download = 7})},  // a blank before "=" makes the key unknown
      {"upload=1; upload=9; other=3", SubscriptionInfo({.upload = 9})},
      {"total=10=20", SubscriptionInfo({.total = 10})},
  };
  for (const auto& c : cases) EXPECT_EQ(models::formHString(c.header), c.want) << c.header.value_or("(none)");
  // Split at the semicolons, each of these leaves a piece without "=", which raises. An empty
  // header is thus an error, while a missing one gives zeros.
  for (const char* bad : {"upload=1;", "upload=1; download", ""}) {
    EXPECT_THROW(models::formHString(std::string(bad)), std::out_of_range) << bad;
  }
}

TEST_F(ProfileFilesTest, UpdateSavesTheBytesWithLabelAndTraffic) {
  services_->responses["https://panel/sub?token=abc"] = FileResponse{
      .body = "proxies: []\n",
      .headers = {{"Content-Disposition", "attachment; filename*=UTF-8''My%20Plan.yaml"},
                  {"Subscription-Userinfo", "upload=1; download=2; total=3; expire=4"}}};
  Profile fresh = Profile::normal("https://panel/sub?token=abc", clock_);
  Profile updated = RunTask(update(fresh, services_, &clock_));
  // The name comes from the extended form of the header, with its charset prefix removed and %20
  // turned into a blank.
  EXPECT_EQ(updated.label(), "My Plan.yaml");
  EXPECT_EQ(updated.subscriptionInfo(), SubscriptionInfo({.upload = 1, .download = 2, .total = 3, .expire = 4}));
  EXPECT_EQ(updated.lastUpdateDate(), clock_.now());
  // Puts the three fields that update() sets back to their old values; equality with the original
  // then shows that nothing else changed.
  EXPECT_EQ(updated.copyWith({.label = fresh.label(), .lastUpdateDate = fresh.lastUpdateDate(),
                              .subscriptionInfo = fresh.subscriptionInfo()}),
            fresh);
  EXPECT_EQ(content(fresh.id()), "proxies: []\n");
  EXPECT_EQ(services_->validated, std::vector<std::string>{"proxies: []\n"});
}

TEST_F(ProfileFilesTest, LabelChoiceAndEmptyBody) {
  services_->responses["u1"] = FileResponse{.body = std::nullopt,
                                            .headers = {{"content-disposition", "attachment; filename=\"x.yaml\""}}};
  Profile labelled = Profile({.id = "1", .label = "Mine", .url = "u1", .autoUpdateDuration = std::chrono::hours(1)});
  Profile a = RunTask(update(labelled, services_, &clock_));
  // The profile's own label wins over "x.yaml" from the header.
  EXPECT_EQ(a.label(), "Mine");
  EXPECT_EQ(a.subscriptionInfo(), SubscriptionInfo());  // no header: all zeros
  EXPECT_EQ(content("1"), "");                          // the core accepts an empty configuration

  services_->responses["u2"] = FileResponse{.body = "a: 1\n"};
  Profile b = RunTask(update(Profile({.id = "2", .url = "u2", .autoUpdateDuration = std::chrono::hours(1)}),
                             services_, &clock_));
  // With neither a label nor a header, the id becomes the label.
  EXPECT_EQ(b.label(), "2");
}

// The three cases fail at different steps: parsing the traffic header, finding a header twice, and
// validation. In each of them the earlier content must remain.
TEST_F(ProfileFilesTest, FailuresLeaveTheOldFile) {
  Profile p({.id = "5", .label = "L", .url = "u", .autoUpdateDuration = std::chrono::hours(1)});
  storage::writeFileAtomically(file("5"), "old: true\n");

  struct Case {
    const char* what;
    FileResponse response;
    std::string coreAnswer;
  } cases[] = {
      {"trailing semicolon", {.body = "new\n", .headers = {{"subscription-userinfo", "upload=1;"}}}, ""},
      {"header twice", {.body = "new\n", .headers = {{"content-disposition", "a"}, {"Content-Disposition", "b"}}}, ""},
      {"core refuses", {.body = "new: [\n"}, "yaml: line 1: did not find expected node content"},
  };
  for (const auto& c : cases) {
    // Both the response and the answer are set in every round, so no case inherits them from the
    // one before.
    services_->responses["u"] = c.response;
    services_->coreAnswer = c.coreAnswer;
    try {
      RunTask(update(p, services_, &clock_));
      ADD_FAILURE() << c.what << ": update succeeded";
    } catch (const ProfileRejected& e) {
      // The core's text has to arrive unchanged. This handler must stand before the general one,
      // which would catch ProfileRejected as well.
      EXPECT_STREQ(e.what(), "yaml: line 1: did not find expected node content");
    } catch (const std::exception& e) {
      // Any other exception is fine for the two header cases, but the refused one must not end up
      // here.
      EXPECT_NE(std::string(c.what), "core refuses") << e.what();
    }
    EXPECT_EQ(content("5"), "old: true\n") << c.what;
  }
  // Without a scripted response the fake throws, so this run fails before there is anything to
  // parse.
  services_->responses.clear();
  EXPECT_THROW(RunTask(update(p, services_, &clock_)), std::runtime_error);  // no connection
  EXPECT_EQ(content("5"), "old: true\n");
}

TEST_F(ProfileFilesTest, CheckAndUpdate) {
  services_->responses["u"] = FileResponse{.body = "x: 1\n"};
  Profile present({.id = "7", .url = "u", .autoUpdateDuration = std::chrono::hours(1)});
  storage::writeFileAtomically(file("7"), "kept\n");
  RunTask(checkAndUpdate(present, services_, &clock_));
  // The existing file alone prevents the download, although a response is ready for the URL.
  EXPECT_TRUE(services_->downloads.empty());
  EXPECT_EQ(content("7"), "kept\n");

  Profile local({.id = "8", .url = "", .autoUpdateDuration = std::chrono::hours(1)});
  RunTask(checkAndUpdate(local, services_, &clock_));
  EXPECT_TRUE(services_->downloads.empty());
  // With an empty URL nothing is fetched, and no empty file is left behind either.
  EXPECT_FALSE(RunTask(check(local, services_)));

  Profile missing({.id = "9", .url = "u", .autoUpdateDuration = std::chrono::hours(1)});
  RunTask(checkAndUpdate(missing, services_, &clock_));
  // The list covers the whole test, so a single entry also confirms that the two earlier calls
  // downloaded nothing.
  EXPECT_EQ(services_->downloads, std::vector<std::string>{"u"});
  EXPECT_EQ(content("9"), "x: 1\n");

  // getFile makes an empty file with its folders.
  EXPECT_EQ(RunTask(getFile(Profile({.id = "10"}), services_)), file("10"));
  EXPECT_EQ(content("10"), "");
}

}  // namespace
}  // namespace zup::profile
