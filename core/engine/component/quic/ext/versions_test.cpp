// Version choice: the first version, the move after a Version Negotiation packet, our
// version_information and the check of the server's (a downgrade refused), and the
// parameter's encoding.

#include <gtest/gtest.h>

#include "core/engine/component/quic/errors.h"
#include "core/engine/component/quic/testhex_test.h"
#include "core/engine/component/quic/transport_params.h"
#include "core/engine/component/quic/versions.h"
#include "core/engine/component/quic/wire.h"

namespace engine::component::quic {
namespace {

using testing::Hex;
using testing::Unhex;
using V = std::vector<uint32_t>;
// kDraft stands for a version we may list or be offered but do not speak; kReserved for one that
// is never really spoken and can only start a negotiation.
constexpr uint32_t kDraft = 0x709a50c4, kReserved = 0x1a2a3a4a;

// Covers the two choices a client makes: the version of its first packet, and the one to move to
// when the server answers with a list.
TEST(QuicVersions, FirstAndAfterNegotiation) {
  struct First {
    V ours;
    uint32_t want;
  };
  // A result of 0 means that no version can be used. The reserved version is taken when it leads
  // the list, to provoke a negotiation, while the draft is skipped: {kDraft, kVersion1} gives
  // version 1 and {kDraft} alone gives 0.
  const First firsts[] = {{{}, 0},
                          {{kVersion1}, kVersion1},
                          {{kVersion2, kVersion1}, kVersion2},
                          {{kReserved, kVersion1}, kReserved},
                          {{kDraft, kVersion1}, kVersion1},
                          {{kVersion1, kReserved}, kVersion1},
                          {{kDraft}, 0}};
  for (const auto& c : firsts) EXPECT_EQ(FirstVersion(c.ours), c.want) << ::testing::PrintToString(c.ours);
  // The default for an empty list comes from OfferedVersions; FirstVersion itself returns 0 for
  // it, as the first row above shows.
  EXPECT_EQ(OfferedVersions({}), V{kVersion1});

  struct Case {
    const char* name;
    V ours;
    uint32_t in_use;
    V offered;
    uint32_t want;
  };
  // The result is the first of our versions that the server offers and we speak: from {v2, v1}
  // against {v1, draft} it is v1. A result of 0 means do not switch, either because nothing fits
  // or because the list names the version in use, which a server that really refused it would not
  // send.
  const Case cases[] = {
      {"v2 first, server has v1 and the draft", {kVersion2, kVersion1}, kVersion2, {kVersion1, kDraft}, kVersion1},
      {"reserved start", {kReserved, kVersion2, kVersion1}, kReserved, {kVersion1, kVersion2}, kVersion2},
      {"our order, not the server's", {kVersion2, kVersion1}, kReserved, {kVersion1, kVersion2}, kVersion2},
      {"the list names the version in use: no negotiation", {kVersion2, kVersion1}, kVersion2, {kVersion2, kVersion1}, 0},
      {"nothing in common", {kVersion1}, kVersion1, {kDraft, 0xff00001d}, 0},
      {"a version we list but do not speak", {kVersion2, kDraft}, kVersion2, {kDraft}, 0},
      {"a version not in our list", {kVersion2}, kVersion2, {kVersion1}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionAfterNegotiation(c.ours, c.in_use, c.offered), c.want) << c.name;
}

TEST(QuicVersions, ServerVersionInformation) {
  struct Case {
    const char* name;
    V ours;
    uint32_t in_use;
    // True when a Version Negotiation packet brought us to in_use. Such packets are not
    // authenticated, so only then is the choice checked against the server's own list.
    bool negotiated;
    std::optional<VersionInformation> server;
    bool ok;
  };
  // The downgrade case: we prefer v2 and the server lists {v1, v2}, so an honest negotiation would
  // have ended at v2, yet v1 is in use and the check must fail. With {v1, draft} the same choice
  // gives v1 and passes. A missing parameter or an empty list leaves nothing to compare and is
  // accepted.
  const Case cases[] = {
      {"none sent", {kVersion2, kVersion1}, kVersion1, true, std::nullopt, true},
      {"chosen is ours", {kVersion1}, kVersion1, false, VersionInformation{kVersion1, {kVersion1}}, true},
      {"chosen differs from the version in use", {kVersion2, kVersion1}, kVersion1, false,
       VersionInformation{kVersion2, {kVersion2, kVersion1}}, false},
      {"negotiated to v1, the server has only v1", {kVersion2, kVersion1}, kVersion1, true,
       VersionInformation{kVersion1, {kVersion1, kDraft}}, true},
      {"negotiated to v1 though the server has v2: downgrade", {kVersion2, kVersion1}, kVersion1, true,
       VersionInformation{kVersion1, {kVersion1, kVersion2}}, false},
      {"compatible switch to the server's preference", {kVersion1, kVersion2}, kVersion2, false,
       VersionInformation{kVersion2, {kVersion2, kVersion1}}, true},
      {"negotiated, the server lists no versions", {kVersion2, kVersion1}, kVersion1, true,
       VersionInformation{kVersion1, {}}, true},
  };
  for (const auto& c : cases) {
    auto r = CheckServerVersionInformation(c.ours, c.in_use, c.negotiated, c.server);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      // As gives a null pointer when the error carries another detail, hence the ASSERT before the
      // code is read.
      const auto* t = As<TransportError>(r.error());
      ASSERT_NE(t, nullptr) << c.name;
      EXPECT_EQ(t->code, code::kVersionNegotiationError) << c.name;
      EXPECT_NE(r.error().Message().find("VERSION_NEGOTIATION_ERROR"), std::string::npos) << r.error().Message();
    }
  }
}

// A server's parameters: the two connection IDs every server sends, then the case's bytes.
std::vector<uint8_t> ServerParams(std::string_view extra_hex) {
  // The parser needs these before it can accept a server's parameters, so a rejected case is
  // rejected for its own bytes.
  auto p = Unhex("0008" "0102030405060708" "0f04" "0a0b0c0d");
  auto e = Unhex(extra_hex);
  p.insert(p.end(), e.begin(), e.end());
  return p;
}

TEST(QuicVersions, VersionInformationParameter) {
  // Ours: the chosen version, then the versions we speak in our order (a reserved one is not).
  TransportParameters ours;
  // The list has four entries but two remain: the reserved version and the second kVersion2 are
  // left out. With the chosen version in front that makes three versions of four bytes, which is
  // the length 0x0c expected below.
  ours.version_information = ClientVersionInformation(V{kVersion2, kReserved, kVersion1, kVersion2}, kVersion2);
  // Cuts off what an encoding without the parameter already contains. This works because
  // version_information is written last; a parameter encoded after it would shift the comparison.
  EXPECT_EQ(Hex(EncodeClientParameters(ours)).substr(Hex(EncodeClientParameters(TransportParameters{})).size()),
            "110c" "6b3343cf" "6b3343cf" "00000001");

  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    uint32_t chosen;
    size_t available;
  };
  // The first version in the value is the chosen one and does not count as available: 12 bytes
  // hold three versions, so two are available, and 4 bytes leave none. A value that is empty or
  // not made of whole versions is refused, as is a version 0 in either place.
  const Case cases[] = {
      {"chosen and two", "110c000000016b3343cf00000001", true, kVersion1, 2},
      {"chosen alone", "110400000001", true, kVersion1, 0},
      {"empty", "1100", false, 0, 0},
      {"not a multiple of four", "1106000000010000", false, 0, 0},
      {"chosen 0", "110800000000" "00000001", false, 0, 0},
      {"version 0 available", "110800000001" "00000000", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = ParseServerParameters(ServerParams(c.hex));
    // An ASSERT, because both branches below dereference what this outcome promises: the error or
    // the parameters.
    ASSERT_EQ(bool(p), c.ok) << c.name << (p ? "" : ": " + p.error().Message());
    if (!p) {
      EXPECT_EQ(As<TransportError>(p.error())->code, code::kTransportParameterError) << c.name;
      continue;
    }
    ASSERT_TRUE(p->version_information) << c.name;
    EXPECT_EQ(p->version_information->chosen, c.chosen) << c.name;
    EXPECT_EQ(p->version_information->available.size(), c.available) << c.name;
  }
}

}  // namespace
}  // namespace engine::component::quic
