#include "core/engine/component/ech/echparser/echparser.h"

#include <gtest/gtest.h>

#include <string>

namespace engine::component::ech::echparser {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// One configuration's contents (after version and length).
Bytes Contents(const std::string& public_name = "public.example") {
  Bytes c;
  c.push_back(7);  // config_id
  Put16(c, 0x0020);  // DHKEM(X25519, HKDF-SHA256)
  Put16(c, 32);
  for (int i = 0; i < 32; i++) c.push_back(uint8_t(i));
  Put16(c, 8);  // two suites
  for (uint16_t v : {0x0001, 0x0001, 0x0001, 0x0003}) Put16(c, v);
  c.push_back(0);  // maximum_name_length
  c.push_back(uint8_t(public_name.size()));
  c.insert(c.end(), public_name.begin(), public_name.end());
  Put16(c, 6);  // one extension with two bytes of data
  Put16(c, 0xfe00);
  Put16(c, 2);
  c.push_back(0xaa);
  c.push_back(0xbb);
  return c;
}

Bytes Config(uint16_t version, const Bytes& contents) {
  Bytes b;
  Put16(b, version);
  Put16(b, contents.size());
  b.insert(b.end(), contents.begin(), contents.end());
  return b;
}

Bytes List(std::initializer_list<Bytes> configs) {
  Bytes body;
  for (const auto& c : configs) body.insert(body.end(), c.begin(), c.end());
  Bytes b;
  Put16(b, body.size());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(ParseECHConfigList, ReadsEveryFieldAndSkipsOtherVersions) {
  const Bytes a = Config(kVersion, Contents("a.example")), other = Config(0xfe0a, {1, 2, 3}),
              b = Config(kVersion, Contents("b.example"));
  auto list = ParseECHConfigList(List({a, other, b}));
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  const ECHConfig& c = (*list)[0];
  EXPECT_EQ(c.raw, a);
  EXPECT_EQ(c.Version, kVersion);
  EXPECT_EQ(c.Length, a.size() - 4);
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, 0x0020);
  EXPECT_EQ(c.PublicKey.size(), 32u);
  EXPECT_EQ(c.SymmetricCipherSuite, (std::vector<CipherSuite>{{1, 1}, {1, 3}}));
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "a.example");
  ASSERT_EQ(c.Extensions.size(), 1u);
  EXPECT_EQ(c.Extensions[0], (Extension{0xfe00, {0xaa, 0xbb}}));
  EXPECT_EQ(std::string((*list)[1].PublicName.begin(), (*list)[1].PublicName.end()), "b.example");
}

TEST(ParseECHConfigList, Malformed) {
  const Bytes good = Config(kVersion, Contents());
  Bytes long_list = List({good});
  long_list.push_back(0);  // one byte more than the list length says
  Bytes tail = List({good});
  tail.insert(tail.end(), {0, 0, 0});  // a tail shorter than a configuration header
  tail[0] = uint8_t((tail.size() - 2) >> 8);
  tail[1] = uint8_t(tail.size() - 2);
  struct Case {
    const char* name;
    Bytes in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, "tls: malformed ECHConfigList"},
      {"one byte", {0}, "tls: malformed ECHConfigList"},
      {"list length too long", long_list, "tls: malformed ECHConfigList"},
      {"tail of three bytes", tail, "tls: malformed ECHConfig"},
  };
  for (const auto& c : cases) {
    auto r = ParseECHConfigList(c.in);
    EXPECT_FALSE(r.has_value()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
  }
}

// Cutting the contents short at each field names that field, since reads stop at the declared
// length even when the bytes after it would complete the field.
TEST(ParseECHConfig, ShortFieldsAreNamed) {
  const Bytes full = Contents("p.example");
  struct Case {
    size_t keep;  // bytes of the contents the length declares
    std::string field;
  };
  const size_t name_at = 1 + 2 + 2 + 32 + 2 + 8 + 1;
  const Case cases[] = {
      {0, "config_id"},
      {2, "kem_id"},
      {4, "public_key"},
      {20, "public_key"},
      {3 + 2 + 32 + 1, "cipher_suites"},
      {3 + 2 + 32 + 2 + 3, "cipher_suites"},
      {name_at - 1, "maximum_name_length"},
      {name_at + 3, "public_name"},
      {full.size() - 7, "extensions"},
      {full.size() - 1, "extensions"},
  };
  for (const auto& c : cases) {
    Bytes in;
    Put16(in, kVersion);
    Put16(in, c.keep);
    in.insert(in.end(), full.begin(), full.end());  // the rest is there, beyond the length
    auto r = ParseECHConfig(in);
    EXPECT_FALSE(r.has_value()) << c.keep;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "tls: malformed ECHConfig, invalid " + c.field + " field") << c.keep;
    }
  }
  // A suite block of an odd size and an extension without its data are named inside the block.
  Bytes odd = full;
  odd[3 + 2 + 32 + 1] = 7;  // suites length 7: the last pair is cut
  auto r = ParseECHConfig(Config(kVersion, odd));
  EXPECT_FALSE(r.has_value());
  if (!r) {
    EXPECT_EQ(r.error().Message(), "tls: malformed ECHConfig, invalid cipher_suites aead_id field");
  }
  // A declared length beyond the input.
  Bytes truncated = Config(kVersion, full);
  truncated.resize(truncated.size() - 1);
  r = ParseECHConfig(truncated);
  EXPECT_FALSE(r.has_value());
  if (!r) {
    EXPECT_EQ(r.error().Message(), "tls: malformed ECHConfig, invalid length field");
  }
}

}  // namespace
}  // namespace engine::component::ech::echparser
