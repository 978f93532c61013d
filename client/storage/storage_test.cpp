/*
 * Runs the atomic writer, the sealing of secrets and the preferences store against real files.
 * Each test gets its own temporary folder from the fixture, so the tests share no files. Failures
 * are provoked with real means: a child process that dies, a folder in the way, a changed byte, a
 * changed file mode.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/common/json_read.h"
#include "client/storage/atomic_file.h"
#include "client/storage/data_protection.h"
#include "client/storage/preferences_file.h"

namespace zup::storage {
namespace {

using common::Json;

std::string Read(const std::string& path) { return readWholeFile(path); }

void WriteRaw(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The mask drops the file type bits, which leaves a value that compares directly with 0600.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class StorageTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return dir_.filePath(name).toStdString(); }
  QTemporaryDir dir_;
};

TEST_F(StorageTest, AtomicWriteReplacesWholeAndCreatesFolders) {
  std::string path = Path("a/b/file.yaml");
  writeFileAtomically(path, "first");
  writeFileAtomically(path, "second, longer content");
  EXPECT_EQ(Read(path), "second, longer content");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// The hook ends a forked child with _exit, which unwinds nothing, so the temporary file is left
// behind as in a crash. Exit status 0 proves that the hook was reached; 1 would mean that the
// write had returned.
TEST_F(StorageTest, CrashBetweenWriteAndRenameKeepsOldFile) {
  std::string path = Path("shared_preferences.json");
  writeFileAtomically(path, R"({"zupdata.config":"old"})");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The process dies with the new content complete in the temporary file only.
    writeFileAtomically(path, R"({"zupdata.config":"new"})", {.beforeRename = [] { ::_exit(0); }});
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(path), R"({"zupdata.config":"old"})");
  EXPECT_EQ(PreferencesFile::open(path).get("config")->get<std::string>(), "old");
  // The next write goes through, whatever the crash left behind.
  writeFileAtomically(path, "next");
  EXPECT_EQ(Read(path), "next");
}

TEST_F(StorageTest, FailedWriteLeavesOldFile) {
  std::string path = Path("profile.yaml");
  writeFileAtomically(path, "old");
  EXPECT_THROW(writeFileAtomically(path, "new", {.beforeRename = [] { throw std::runtime_error("disk gone"); }}),
               std::runtime_error);
  EXPECT_EQ(Read(path), "old");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // A folder where the temporary file belongs fails the open.
  std::filesystem::create_directories(path + ".tmp");
  // A folder cannot be opened for writing, so the failure comes before the old file is touched.
  EXPECT_THROW(writeFileAtomically(path, "new"), std::system_error);
  EXPECT_EQ(Read(path), "old");
}

TEST_F(StorageTest, ProtectedValuesRoundTripAndNeedTheKeyFile) {
  std::string key = Path("keys/protection.key");
  DataProtection dp(key);
  // The last sample gives its length explicitly, because its first byte is zero and would
  // otherwise end the string.
  for (std::string clear : {std::string(), std::string("token-123"), std::string(5000, 'x'), std::string("\0\xff", 2)}) {
    std::string sealed = dp.protect(clear);
    EXPECT_TRUE(DataProtection::isProtected(sealed));
    // Searching for an empty string succeeds at once, so the empty sample looks for a control
    // character, which Base64 text does not contain.
    EXPECT_EQ(sealed.find(clear.empty() ? "\x01" : clear), std::string::npos);
    EXPECT_EQ(dp.unprotect(sealed), clear);
  }
  EXPECT_EQ(Mode(key), 0600u);
  std::string sealed = dp.protect("secret");
  EXPECT_NE(dp.protect("secret"), sealed);  // a fresh nonce every time

  // Another key (a new key file) cannot open it, nor can a missing key file.
  DataProtection other(Path("other.key"));
  // Called only to create the key file; without one, the next check would fail for a missing key
  // instead of a different one.
  other.protect("make a key");
  EXPECT_THROW(other.unprotect(sealed), ProtectedDataError);
  std::filesystem::remove(key);
  EXPECT_THROW(dp.unprotect(sealed), ProtectedDataError);
  EXPECT_FALSE(std::filesystem::exists(key));  // reading never makes a key
}

TEST_F(StorageTest, TamperedOrForeignValues) {
  DataProtection dp(Path("protection.key"));
  std::string sealed = dp.protect("secret");
  QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(sealed));
  // The sealed form of "secret" has 4 + 12 + 6 + 16 = 38 bytes, so the 20th byte from the end is
  // at index 18. The ciphertext covers 16 to 21, so this flips one bit of its third byte.
  raw[raw.size() - 20] = static_cast<char>(raw[raw.size() - 20] ^ 1);
  EXPECT_THROW(dp.unprotect(raw.toBase64().toStdString()), ProtectedDataError);
  // Clear values of an earlier version are not in protected form.
  for (const char* clear : {"eyJhbGciOiJIUzI1NiJ9.payload.sig", "abcd", "", "ZDP1"}) {
    // The first sample has dots, which are outside the Base64 alphabet. "abcd" and "ZDP1" do
    // decode, but to three bytes each, far below the 32 a seal needs.
    EXPECT_FALSE(DataProtection::isProtected(clear)) << clear;
  }
  // A key file that others may read is refused.
  ::chmod(Path("protection.key").c_str(), 0644);
  // The key and the sealed value are both intact here; the mode alone causes the refusal.
  EXPECT_THROW(dp.unprotect(sealed), ProtectedDataError);
}

TEST_F(StorageTest, PreferencesFileForms) {
  std::string path = Path("shared_preferences.json");
  EXPECT_TRUE(PreferencesFile::open(path).entries().empty());  // missing
  WriteRaw(path, "");
  EXPECT_TRUE(PreferencesFile::open(path).entries().empty());  // empty
  WriteRaw(path, "[1,2]");
  EXPECT_TRUE(PreferencesFile::open(path).entries().empty());  // not an object
  WriteRaw(path, "{not json");
  EXPECT_THROW(PreferencesFile::open(path), common::JsonReadError);

  WriteRaw(path, R"({"other.key":1,"zupdata.a":"x","zupdata.b":true})");
  auto store = PreferencesFile::open(path);
  ASSERT_NE(store.get("a"), nullptr);
  // The lookup adds the prefix and searches for "zupdata.other.key", so an entry of somebody else
  // cannot be reached.
  EXPECT_EQ(store.get("other.key"), nullptr);
  store.set("c", "y");
  store.remove("a");
  // Comparing the whole text shows that the foreign entry survived and that the new key was
  // written with its prefix.
  EXPECT_EQ(Read(path), R"({"other.key":1,"zupdata.b":true,"zupdata.c":"y"})");
  store.clear();
  EXPECT_EQ(Read(path), R"({"other.key":1})");
  EXPECT_TRUE(store.entries().empty());
}

}  // namespace
}  // namespace zup::storage
