/*
 * Plain option records for the TLS mirror, and their conversion into the config type the mirror
 * layer takes. TLSMirrorOptions::Build is the entry point: it copies the scalar settings, then the
 * optional enrolment, then the traffic steps that the generator's own Build hands back. Absence is
 * expressed as an empty optional at both levels, so callers test the result instead of handling an
 * error.
 */
#pragma once
// tlsmirror-opts: carried over unchanged to the TLS mirror layer, which gives them meaning.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/transport/tlsmirror/config.h"

namespace engine::adapter::outbound {

struct TLSMirrorTimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;
  friend bool operator==(const TLSMirrorTimeSpec&, const TLSMirrorTimeSpec&) = default;
};

struct TLSMirrorTrafficHeader {
  std::string Name, Value;
  std::vector<std::string> Values;
  friend bool operator==(const TLSMirrorTrafficHeader&, const TLSMirrorTrafficHeader&) = default;
};

struct TLSMirrorTrafficTransferCandidate {
  int32_t Weight = 0;
  int64_t GotoLocation = 0;
  friend bool operator==(const TLSMirrorTrafficTransferCandidate&, const TLSMirrorTrafficTransferCandidate&) = default;
};

struct TLSMirrorTrafficStep {
  std::string Name, Host, Path, Method;
  std::vector<TLSMirrorTrafficHeader> Headers;
  std::vector<TLSMirrorTrafficTransferCandidate> NextStep;
  bool ConnectionReady = false;
  bool ConnectionRecallExit = false;
  TLSMirrorTimeSpec WaitTime;
  bool H2DoNotWaitForDownloadFinish = false;
  friend bool operator==(const TLSMirrorTrafficStep&, const TLSMirrorTrafficStep&) = default;
  // A step needs no conversion at this level; the copy keeps the built generator independent of
  // the options.
  TLSMirrorTrafficStep Build() const { return *this; }
};

struct TLSMirrorTrafficGenerator {
  std::vector<TLSMirrorTrafficStep> Steps;
  std::optional<TLSMirrorTrafficGenerator> Build() const {
    // An empty step list counts as no generator at all, so the caller can leave its config field
    // untouched. With two steps the result holds two, in the same order.
    if (Steps.empty()) return std::nullopt;
    TLSMirrorTrafficGenerator g;
    for (const auto& s : Steps) g.Steps.push_back(s.Build());
    return g;
  }
};

struct TLSMirrorConnectionEnrolment {
  std::string PrimaryIngressOutbound, PrimaryEgressOutbound;
};

// The layer's settings record, the mirror's own.
using TLSMirrorConfig = transport::tlsmirror::Config;

struct TLSMirrorOptions {
  std::string PrimaryKey;
  std::vector<uint16_t> ExplicitNonceCiphersuites;
  TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
  struct Padding {
    bool Enabled = false;
  } TransportLayerPadding;
  std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;
  TLSMirrorTrafficGenerator EmbeddedTrafficGenerator;
  bool SequenceWatermarkingEnabled = false;

  // Never fails; none when there is no primary key.
  std::optional<TLSMirrorConfig> Build() const {
    // The key decides for the whole record: with an empty one, even a filled step list or
    // enrolment yields nothing.
    if (PrimaryKey.empty()) return std::nullopt;
    namespace tlm = transport::tlsmirror;
    // Both values are unsigned 64-bit integers passed by position, so swapping them would still
    // compile. Keep base first, multiplier second.
    auto spec = [](const TLSMirrorTimeSpec& t) {
      return tlm::TimeSpec{t.BaseNanoseconds, t.UniformRandomMultiplierNanoseconds};
    };
    TLSMirrorConfig c;
    c.PrimaryKey = PrimaryKey;
    c.ExplicitNonceCipherSuites = ExplicitNonceCiphersuites;
    c.DeferInstanceDerivedWrite = spec(DeferInstanceDerivedWriteTime);
    c.TransportLayerPadding.Enabled = TransportLayerPadding.Enabled;
    // Without an enrolment the config field keeps its default; one that is present but has empty
    // names is still passed on.
    if (ConnectionEnrolment)
      c.ConnectionEnrolment =
          tlm::ConnectionEnrolment{ConnectionEnrolment->PrimaryIngressOutbound, ConnectionEnrolment->PrimaryEgressOutbound};
    if (auto g = EmbeddedTrafficGenerator.Build()) {
      tlm::TrafficGenerator out;
      for (const auto& st : g->Steps) {
        // Fields are filled by position, so this list must follow the declaration order of
        // TrafficStep. The two empty braces stand for the headers and next steps, which the loops
        // below append. Neighbouring strings or flags put in the wrong order would compile without
        // complaint.
        tlm::TrafficStep t{st.Name, st.Host, st.Path, st.Method, {}, {}, st.ConnectionReady, st.ConnectionRecallExit,
                          spec(st.WaitTime), st.H2DoNotWaitForDownloadFinish};
        // Value and Values are both handed over, even when both are set; no choice between them is
        // made here.
        for (const auto& h : st.Headers) t.Headers.push_back({h.Name, h.Value, h.Values});
        // Copied without a range check: a candidate with weight -1 arrives as -1, and GotoLocation
        // is not compared with the number of steps.
        for (const auto& n : st.NextStep) t.NextStep.push_back({n.Weight, n.GotoLocation});
        out.Steps.push_back(std::move(t));
      }
      // Reached only with at least one step, so a generator set here is never empty.
      c.EmbeddedTrafficGenerator = std::move(out);
    }
    c.SequenceWatermarkingEnabled = SequenceWatermarkingEnabled;
    return c;
  }
};

}  // namespace engine::adapter::outbound
