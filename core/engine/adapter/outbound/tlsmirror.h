#pragma once
// tlsmirror-opts: carried over unchanged to the TLS mirror layer, which gives them meaning.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  TLSMirrorTrafficStep Build() const { return *this; }
};

struct TLSMirrorTrafficGenerator {
  std::vector<TLSMirrorTrafficStep> Steps;
  std::optional<TLSMirrorTrafficGenerator> Build() const {
    if (Steps.empty()) return std::nullopt;
    TLSMirrorTrafficGenerator g;
    for (const auto& s : Steps) g.Steps.push_back(s.Build());
    return g;
  }
};

struct TLSMirrorConnectionEnrolment {
  std::string PrimaryIngressOutbound, PrimaryEgressOutbound;
};

// The layer's settings record.
struct TLSMirrorConfig {
  std::string PrimaryKey;
  std::vector<uint16_t> ExplicitNonceCiphersuites;
  TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
  bool TransportLayerPadding = false;
  std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;
  std::optional<TLSMirrorTrafficGenerator> EmbeddedTrafficGenerator;
  bool SequenceWatermarkingEnabled = false;
};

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
    if (PrimaryKey.empty()) return std::nullopt;
    return TLSMirrorConfig{PrimaryKey,
                           ExplicitNonceCiphersuites,
                           DeferInstanceDerivedWriteTime,
                           TransportLayerPadding.Enabled,
                           ConnectionEnrolment,
                           EmbeddedTrafficGenerator.Build(),
                           SequenceWatermarkingEnabled};
  }
};

}  // namespace engine::adapter::outbound
