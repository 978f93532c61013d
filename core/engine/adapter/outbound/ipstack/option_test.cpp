/*
 * Checks how the YAML form of the stack option becomes a stack configuration. The first test
 * decodes each row, lets validate normalize and check it, and compares both fields and the error
 * text. The second calls ConfigFor directly with modes that are already lower-case, and compares
 * the resulting configuration or its refusal. Both are table-driven, with a trace that names the
 * failing row.
 */
#include "core/engine/adapter/outbound/ipstack/option.h"

#include <gtest/gtest.h>

#include "core/engine/common/structure/yaml.h"

namespace engine::adapter::outbound::ipstack {
namespace {

namespace structure = common::structure;

// Stops at the first error, from the YAML loader or from the decoder, and hands it back. The
// option returned is still as written, since lower-casing is left to validate.
Result<IPStackOption> Decode(std::string_view yaml) {
  auto v = structure::LoadYAML(yaml);
  if (!v) return v.error();
  IPStackOption o;
  if (auto e = structure::Decoder(structure::ProxySettings()).Decode(*v, &o); !e) return e.error();
  return o;
}

TEST(IPStackOptionTest, NormalizeAndValidate) {
  struct Case {
    const char* yaml;
    const char* mode;  // after normalize
    const char* congestion;
    const char* error;  // empty: valid
  } cases[] = {
      {"{}", "auto", "", ""},
      {"{mode: GVISOR}", "gvisor", "", ""},
      {"{mode: Mips, congestion-controller: BBR3}", "mips", "bbr3", ""},
      {"{mode: gvisor, congestion-controller: reno}", "gvisor", "reno", ""},
      {"{congestion-controller: Cubic}", "auto", "cubic", ""},
      {"{congestion-controller: bbr}", "auto", "bbr", ""},
      {"{mode: System}", "system", "", "invalid IP stack mode \"system\"; expected auto, gvisor, or mips"},
      {"{mode: auto, congestion-controller: BBR2}", "auto", "bbr2",
       "invalid IP stack congestion controller \"bbr2\"; expected cubic, reno, bbr, or bbr3"},
      // The mode is checked first.
      {"{mode: x, congestion-controller: y}", "x", "y", "invalid IP stack mode \"x\"; expected auto, gvisor, or mips"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto o = Decode(c.yaml);
    ASSERT_TRUE(o) << o.error().Message();
    // validate changes the option in place, so the fields are compared after it, in rejected rows
    // too: "BBR2" must read "bbr2" although the controller is refused.
    auto r = o->validate();
    EXPECT_EQ(o->Mode, c.mode);
    EXPECT_EQ(o->CongestionController, c.congestion);
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().Message();
    }
  }
}

TEST(IPStackOptionTest, ConfigFor) {
  const std::vector<Prefix> prefixes{*Prefix::Parse("10.0.0.2/24"), *Prefix::Parse("fd00::2/64")};
  // The MTU rows stand on both sides of the limits: 67 fails and 68 passes, 65535 passes and 65536
  // fails; 67 fails for gvisor as well. In rows with ok false the kind is a filler that is not
  // compared.
  struct Case {
    const char* mode;
    const char* congestion;
    uint32_t mtu;
    bool ok;
    StackKind kind;
  } cases[] = {
      {"auto", "", 1408, true, StackKind::Light},   {"mips", "bbr", 1500, true, StackKind::Light},
      {"mips", "", 68, true, StackKind::Light},     {"mips", "", 65535, true, StackKind::Light},
      {"mips", "", 67, false, StackKind::Light},    {"auto", "", 65536, false, StackKind::Light},
      {"gvisor", "bbr", 1280, true, StackKind::Full}, {"gvisor", "", 9000, true, StackKind::Full},
      {"gvisor", "", 67, false, StackKind::Full},
      {"system", "", 1500, false, StackKind::Light},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.mtu);
    auto r = ConfigFor(c.mode, c.congestion, prefixes, c.mtu);
    ASSERT_EQ(bool(r), c.ok);
    // A refused row holds an error and no configuration, so r must not be dereferenced past this
    // point.
    if (!c.ok) continue;
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->mtu, c.mtu);
    EXPECT_EQ(r->prefixes, prefixes);
    if (c.kind == StackKind::Full) {
      // Prefixes and MTU only: the controller and the socket defaults are not passed.
      EXPECT_EQ(r->congestion, "");
      EXPECT_FALSE(r->keepalive);
      EXPECT_FALSE(r->raw_header_included);
    } else {
      EXPECT_EQ(r->congestion, c.congestion);
      EXPECT_TRUE(r->keepalive);
      EXPECT_EQ(r->keepalive_idle, std::chrono::seconds(15));
      EXPECT_EQ(r->keepalive_interval, std::chrono::seconds(15));
      EXPECT_EQ(r->keepalive_probes, 9);
      EXPECT_TRUE(r->raw_header_included);
    }
  }
  EXPECT_EQ(ConfigFor("system", "", prefixes, 1500).error().Message(), "invalid IP stack mode");
}

}  // namespace
}  // namespace engine::adapter::outbound::ipstack
