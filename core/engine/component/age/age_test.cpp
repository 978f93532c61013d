/*
 * Checks decryption against files made by other implementations, both stored fixtures and files
 * produced during the run by the age command-line tools. Successful cases compare the plaintext;
 * failing ones mostly compare exact error messages, so a reworded message in the decryption code
 * breaks these tests. Damaged and truncated copies are derived from good files, so each differs
 * from a working input in one known way.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/engine/component/age/age.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::component::age {
namespace {

std::string Here() { return zup::interop::dialer::SourcePath("core/engine/component/age"); }
// A file that cannot be opened yields an empty string, so a missing fixture shows up as a failed
// check later on.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }
std::vector<std::string> KeyLines() {
  std::istringstream in(ReadFile(Here() + "/testdata/keys.txt"));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l[0] != '#') out.push_back(l);
  }
  return out;
}

// Fixtures made by another implementation of the format with a hybrid recipient.
TEST(Age, HybridFixtures) {
  auto keys = KeyLines();
  ASSERT_EQ(keys.size(), 2u);
  // The order of the keys in keys.txt matters: the hybrid key must come first.
  const std::string hybrid = keys[0], x25519 = keys[1];
  auto one = DecryptBytes(Bytes(ReadFile(Here() + "/testdata/hybrid.age")), {hybrid});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(Text(*one), "proxies:\n  - name: hybrid\n");
  // Two recipients: each identity opens it alone; the whole key file too.
  for (const auto& k : {hybrid, x25519, ReadFile(Here() + "/testdata/keys.txt")}) {
    auto two = DecryptBytes(Bytes(ReadFile(Here() + "/testdata/two-recipients.age")), {k});
    ASSERT_TRUE(two) << two.error().Message();
    EXPECT_EQ(Text(*two), "two recipients\n");
  }
  // The X25519 identity returns empty for a hybrid stanza, so this must end as "no match" and not
  // as a malformed stanza.
  auto wrong = DecryptBytes(Bytes(ReadFile(Here() + "/testdata/hybrid.age")), {x25519});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "no identity matched any of the recipients");
}

std::string Shell(const std::string& cmd) { return zup::interop::dialer::CommandOutput(cmd); }

// Armoured X25519 files made at test time by the age tools.
TEST(Age, FixturesFromTheAgeTool) {
  ZUP_NEED_PROGRAMS("age", "age-keygen");
  char tmpl[] = "/tmp/agetestXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  Shell("age-keygen -o " + dir + "/a.key 2>/dev/null; age-keygen -o " + dir + "/b.key 2>/dev/null");
  std::string ra = Shell("age-keygen -y " + dir + "/a.key"), rb = Shell("age-keygen -y " + dir + "/b.key");
  // Drops the newline that ends the command's output, which would otherwise split the command line
  // the recipient is placed in.
  ra.pop_back();
  rb.pop_back();
  std::string big;
  // 200000 bytes make three full chunks of 65536 and a fourth of 3392. The pattern repeats every
  // 23 bytes, which does not divide the chunk size, so chunks out of order would not compare
  // equal.
  for (int i = 0; i < 200000; i++) big += static_cast<char>('a' + i % 23);
  struct Case {
    std::string name, plain, recipients;
  };
  const Case cases[] = {
      {"short", "proxies: []\n", "-r " + ra},
      {"empty", "", "-r " + ra},
      {"two chunks and more", big, "-r " + rb + " -r " + ra},
      {"exactly one chunk", big.substr(0, 65536), "-r " + ra},
  };
  const std::string key_a = ReadFile(dir + "/a.key");  // with age-keygen's comment lines
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool reads it.
    std::ofstream(dir + "/plain") << c.plain;
    Shell("age -a " + c.recipients + " -o " + dir + "/out.age " + dir + "/plain");
    std::string armored = ReadFile(dir + "/out.age");
    ASSERT_TRUE(armored.starts_with(kArmorBegin)) << c.name;
    auto r = DecryptBytes(Bytes(armored), {key_a});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(Text(*r), c.plain) << c.name;
    auto other = DecryptBytes(Bytes(armored), {ReadFile(dir + "/b.key")});
    if (c.recipients.find(rb) != std::string::npos) {
      EXPECT_TRUE(other) << c.name;
    } else {
      ASSERT_FALSE(other) << c.name;
      EXPECT_EQ(other.error().Message(), "no identity matched any of the recipients");
    }
  }
  // Damage: a header byte breaks the MAC; a payload byte fails its chunk.
  std::ofstream(dir + "/plain") << "secret proxies\n";
  Shell("age -r " + ra + " -o " + dir + "/bin.age " + dir + "/plain");
  std::string bin = ReadFile(dir + "/bin.age");
  auto ids = parseIdentities(key_a);
  ASSERT_TRUE(ids);
  ASSERT_TRUE(Decrypt(Bytes(bin), *ids));
  std::string header_bad = bin;
  // The match is the newline that ends the stanza body, and three back is one of the body's last
  // characters. Swapping it for another base64 letter keeps the header well formed.
  size_t at = header_bad.find("\n---") - 3;  // inside the stanza body
  header_bad[at] = header_bad[at] == 'A' ? 'B' : 'A';
  // A changed wrapped key no longer opens, so Unwrap returns empty and Decrypt can fail before it
  // reaches the MAC; only the failure itself is asserted.
  auto hb = Decrypt(Bytes(header_bad), *ids);
  ASSERT_FALSE(hb);
  std::string payload_bad = bin;
  // The third byte from the end lies in the final chunk's 16-byte tag.
  payload_bad[payload_bad.size() - 3] ^= 1;
  auto pb = Decrypt(Bytes(payload_bad), *ids);
  ASSERT_FALSE(pb);
  EXPECT_EQ(pb.error().Message(), "failed to decrypt and authenticate payload chunk");
  // The single chunk is 15 bytes of text plus a 16-byte tag. Cutting 20 of these 31 bytes leaves
  // 11, less than a tag, so it is refused before any attempt to open it.
  std::string cut = bin.substr(0, bin.size() - 20);
  EXPECT_FALSE(Decrypt(Bytes(cut), *ids));
  Shell("rm -rf " + dir);
}

TEST(Age, PassThroughAndKeyErrors) {
  const auto armored = Bytes(ReadFile(Here() + "/testdata/hybrid.age"));
  auto plain = DecryptBytes(Bytes("proxies: []\n"), {"not a key"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(Text(*plain), "proxies: []\n");

  struct Case {
    std::vector<std::string> keys;
    std::string_view err;
  };
  // The cases follow the order of the checks: an empty key list gets past the armour and is
  // refused by Decrypt, while the other rows fail in parseIdentities.
  const Case cases[] = {
      {{}, "no identities specified"},
      {{""}, "no identities found"},
      {{"# a comment\n\n# another\n"}, "no identities found"},
      {{"# keys\nfoo\n"}, "error at line 2: unknown identity type: \"foo\""},
      {{"AGE-SECRET-KEY-1QQQQ"}, "error at line 1: malformed secret key: separator '1' at invalid position"},
      {{"\xff\xfe"}, "identities file is not valid UTF-8"},
      {{std::string(70000, 'A')}, "failed to read identities file: bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    auto r = DecryptBytes(armored, c.keys);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_TRUE(VeritySecretKeys({}));
  EXPECT_TRUE(VeritySecretKeys(KeyLines()));
  auto bad = VeritySecretKeys({KeyLines()[0], "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "error at line 1: unknown identity type: \"nope\"");

  // Armour rules: the closing line is required, lines hold 64 columns.
  std::string text = ReadFile(Here() + "/testdata/hybrid.age");
  EXPECT_TRUE(DearmorAge(text));
  // Blank space around the armour is trimmed, and the added CRLF must not hide the opening line.
  EXPECT_TRUE(DearmorAge("\r\n" + text + "\n\n"));
  // Removes part of the closing line, so the last line no longer matches it.
  EXPECT_FALSE(DearmorAge(text.substr(0, text.size() - 10)));
  std::string joined = text;
  // sizeof counts the terminating zero, so the search starts just after the opening line's newline
  // and finds the end of the first body line. Erasing that joins two body lines into one longer
  // than 64 columns.
  joined.erase(joined.find('\n', sizeof("-----BEGIN AGE ENCRYPTED FILE-----")), 1);
  EXPECT_FALSE(DearmorAge(joined));
}

}  // namespace
}  // namespace engine::component::age
