/*
 * Exercises the strict Base64 decoder, package verification, extraction from the verified copy and
 * the parsing of the build marker. The package tests share a fixture that zips a small tree and
 * signs it with the build tree's key; they then vary the inputs or the file. Errors are compared
 * by their exact text, which also pins the order of the checks, since an input must pass the
 * earlier ones to reach the message expected.
 */
#include "updater/src/lib/verify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "updater/src/lib/extract.h"
#include "updater/src/lib/test_support.h"

namespace zup::updater {
namespace {

using namespace testing;

TEST(Base64, StrictStandardAlphabet) {
  struct Case {
    std::string_view text;
    std::string_view want;  // decoded bytes, or the error text after "!"
  };
  // Symbols are reported by decimal byte value (61 is '=', 10 a line feed, 45 '-') and offsets
  // count from zero. Bits that padding leaves unused must be zero: in "QR==" the R is 17, binary
  // 010001, and its last four bits, 0001, belong to no byte, while the Q of "QQ==" is 16, 010000,
  // and passes.
  const Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xfb\xff\xbf"},
      {"QQ", "!Invalid padding"},
      {"QUI", "!Invalid padding"},
      {"QQ=", "!Invalid padding"},
      {"QUJD====", "!Invalid symbol 61, offset 4."},
      {"QR==", "!Invalid last symbol 82, offset 1."},
      {"QUJ=", "!Invalid last symbol 74, offset 2."},
      {"QU\nJD", "!Invalid symbol 10, offset 2."},
      {"QUJD\n", "!Invalid symbol 10, offset 4."},
      {"QU-_", "!Invalid symbol 45, offset 2."},
      {"Q", "!Invalid input length."},
      {"Q=Q=", "!Invalid symbol 61, offset 1."},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64Strict(c.text);
    // No decoded value in the table begins with '!', so the mark cannot be confused with data.
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.want.substr(1)) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.want) << c.text;
    }
  }
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp_.path() / "src" / "ZUP_BUILD", "12\n");
    WriteFile(tmp_.path() / "src" / "client.exe", std::string(200000, 'x') + "client");
    ZipTree(tmp_.path() / "src", pkg_);
    key_ = BuildTreeKey();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an empty
    // key.
    ASSERT_FALSE(key_.public_b64.empty()) << "the build tree has no test key (openssl missing at configure time?)";
    signed_ = Sign(pkg_, key_);
  }

  // Must stay ahead of pkg_, whose initializer uses it; members are initialized in the order of
  // declaration.
  TempDir tmp_;
  stdfs::path pkg_ = tmp_.path() / "pkg.zip";
  Key key_;
  Signed signed_;
};

std::string Upper(std::string s) {
  // The cast matters because toupper is undefined for negative values other than EOF, and char may
  // be signed.
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(VerifyTest, FixturesMadeWithTheRealTools) {
  // A well-formed key of another pair, so that case gets through decoding and fails only in the
  // signature check itself.
  Key other = NewKey(tmp_.path(), "other");
  // 63 bytes of valid Base64, and a key whose 32 bytes hold y = 2^255 - 1, which is not
  // below the field prime and so names no curve point.
  std::string sig63;
  // 63 is a multiple of 3, so the text has 84 characters and no padding; it decodes without error
  // and the length check is what rejects it.
  ASSERT_EQ(Shell("head -c 63 /dev/zero | base64 -w0", &sig63), 0);
  std::string not_a_point;
  // Octal 377 and 177 are the bytes FF and 7F. The key is little-endian, so 7F comes last, and its
  // clear top bit is the sign of x rather than part of y.
  ASSERT_EQ(Shell("(head -c 31 /dev/zero | tr '\\000' '\\377'; printf '\\177') | base64 -w0", &not_a_point), 0);
  struct Case {
    std::string name;
    std::string sha, sig, key;
    std::string want;  // empty: passes
  };
  const std::string sha = signed_.sha256, sig = signed_.signature, key = key_.public_b64;
  // 64 bytes encode to 88 characters ending in "=="; cutting at the first '=' leaves 86.
  const std::string unpadded = sig.substr(0, sig.find('='));
  // Blanks are trimmed only at the ends of the key, so a line feed inside it reaches the decoder
  // and is reported at offset 20, where it was inserted.
  const Case cases[] = {
      {"as signed", sha, sig, key, ""},
      {"upper-case digest", Upper(sha), sig, key, ""},
      {"signature and key with blanks and line feed", sha, "  " + sig + "\n", " " + key + "\n", ""},
      {"digest with a trailing blank", sha + " ", sig, key, "sha256 mismatch"},
      {"63 digits", sha.substr(0, 63), sig, key, "sha256 mismatch"},
      {"65 digits", sha + "0", sig, key, "sha256 mismatch"},
      {"signature without padding", sha, unpadded, key, "signature b64: Invalid padding"},
      {"signature of 63 bytes", sha, sig63, key, "signature must be 64 bytes"},
      {"wrong key", sha, sig, other.public_b64, "ed25519 verification failed"},
      {"no key", sha, sig, "  \n", "release public key not embedded (fail-closed)"},
      {"key of 31 bytes", sha, sig, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "pubkey must be 32 bytes"},
      {"key with a line break", sha, sig, key.substr(0, 20) + "\n" + key.substr(20), "pubkey b64: Invalid symbol 10, offset 20."},
      {"key off the curve", sha, sig, not_a_point, "pubkey: cannot decompress Edwards point"},
  };
  for (const auto& c : cases) {
    auto r = verify_package(pkg_, c.sha, c.sig, c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

TEST_F(VerifyTest, MissingKeyDoesNotOpenThePackage) {
  // The file does not exist, yet the error is about the key, which shows that the key is looked at
  // first. The second call has a key and gets as far as opening the file.
  auto r = verify_package(tmp_.path() / "absent.zip", signed_.sha256, signed_.signature, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "release public key not embedded (fail-closed)");
  r = verify_package(tmp_.path() / "absent.zip", signed_.sha256, signed_.signature, key_.public_b64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open zip: no such file or directory");
}

TEST_F(VerifyTest, OneChangedByte) {
  std::string bytes = ReadFile(pkg_);
  // Flips the lowest bit of the middle byte; the size stays the same.
  bytes[bytes.size() / 2] ^= 1;
  WriteFile(pkg_, bytes);
  auto r = verify_package(pkg_, signed_.sha256, signed_.signature, key_.public_b64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sha256 mismatch");
  std::string now_sum;
  ASSERT_EQ(Shell("sha256sum " + ShellQuote(pkg_.string()) + " | cut -c1-64", &now_sum), 0);
  // With the digest of the changed file the first comparison passes, so the old signature has to
  // be what fails. The substr drops whatever follows the 64 digits, such as a line feed.
  r = verify_package(pkg_, now_sum.substr(0, 64), signed_.signature, key_.public_b64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ed25519 verification failed");
}

// Swapping the file at its path, or rewriting it in place, after verification changes
// nothing: extraction reads the verified bytes.
TEST_F(VerifyTest, ExtractionReadsTheVerifiedBytes) {
  auto package = verify_package(pkg_, signed_.sha256, signed_.signature, key_.public_b64);
  ASSERT_TRUE(package) << package.error().Message();

  // The marker says 99 where the signed tree says 12, so the result tells which package was read.
  WriteFile(tmp_.path() / "evil" / "ZUP_BUILD", "99");
  WriteFile(tmp_.path() / "evil" / "client.exe", "evil");
  ZipTree(tmp_.path() / "evil", tmp_.path() / "evil.zip");
  std::string evil = ReadFile(tmp_.path() / "evil.zip");
  {
    // In place, through the same inode...
    FILE* f = fopen(pkg_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Mode "r+b" overwrites from the start without truncating, so the file keeps its inode.
    fwrite(evil.data(), 1, evil.size(), f);
    fclose(f);
  }
  // ...and then a different file at the path.
  stdfs::rename(tmp_.path() / "evil.zip", pkg_);

  auto fs = NewLinuxFileSystem();
  auto staging = tmp_.path() / "staging";
  // Extraction gets the Package, not the path, which by now leads to the other zip.
  auto r = extract_package(*fs, *package, staging);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(staging / "ZUP_BUILD"), "12\n");
  EXPECT_EQ(ReadFile(staging / "client.exe"), ReadFile(tmp_.path() / "src" / "client.exe"));
}

TEST(PackageBuild, MarkerRule) {
  struct Case {
    std::string_view content;  // "<none>" for no file
    std::optional<uint64_t> want;
  };
  // Blanks around the number and a plus sign are accepted; a minus, a trailing letter or no text
  // at all is not. The last literal is split because "\xff1" would be read as one hex escape.
  const Case cases[] = {
      {"1234\n", 1234}, {" +5 ", 5}, {"-3", std::nullopt}, {"", std::nullopt},
      {"12x", std::nullopt}, {"<none>", std::nullopt}, {"\xff" "1", std::nullopt},
  };
  TempDir tmp;
  auto fs = NewLinuxFileSystem();
  for (const auto& c : cases) {
    stdfs::remove(tmp.path() / "ZUP_BUILD");
    if (c.content != "<none>") WriteFile(tmp.path() / "ZUP_BUILD", c.content);
    EXPECT_EQ(read_package_build(*fs, tmp.path()), c.want) << c.content;
  }
}

}  // namespace
}  // namespace zup::updater
