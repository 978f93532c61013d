#pragma once
// The TLS mirror's settings, the same record at both ends: the outbound adapters fill it from
// "tlsmirror-opts", the server inbound from its "tlsmirror-config" section. Plain data only,
// so the TLS layer's dispatch can carry it without linking the mirror.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace engine::transport::tlsmirror {

// base + a uniform draw in [0, multiplier) nanoseconds.
struct TimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;
  friend bool operator==(const TimeSpec&, const TimeSpec&) = default;
};

struct TrafficHeader {
  std::string Name, Value;
  std::vector<std::string> Values;
  friend bool operator==(const TrafficHeader&, const TrafficHeader&) = default;
};

struct TrafficTransferCandidate {
  int32_t Weight = 0;
  int64_t GotoLocation = 0;
  friend bool operator==(const TrafficTransferCandidate&, const TrafficTransferCandidate&) = default;
};

struct TrafficStep {
  std::string Name, Host, Path, Method;
  std::vector<TrafficHeader> Headers;
  std::vector<TrafficTransferCandidate> NextStep;
  bool ConnectionReady = false;
  bool ConnectionRecallExit = false;
  TimeSpec WaitTime;
  bool H2DoNotWaitForDownloadFinish = false;
  friend bool operator==(const TrafficStep&, const TrafficStep&) = default;
};

struct TrafficGenerator {
  std::vector<TrafficStep> Steps;
  friend bool operator==(const TrafficGenerator&, const TrafficGenerator&) = default;
};

struct ConnectionEnrolment {
  std::string PrimaryIngressOutbound, PrimaryEgressOutbound;
  friend bool operator==(const ConnectionEnrolment&, const ConnectionEnrolment&) = default;
};

struct Config {
  std::string PrimaryKey;  // standard Base64 of 32 bytes
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  TimeSpec DeferInstanceDerivedWrite;
  struct {
    bool Enabled = false;
  } TransportLayerPadding;
  std::optional<::engine::transport::tlsmirror::ConnectionEnrolment> ConnectionEnrolment;
  bool SequenceWatermarkingEnabled = false;
  // The client's carrier traffic script; always absent on the server.
  std::optional<TrafficGenerator> EmbeddedTrafficGenerator;
};

}  // namespace engine::transport::tlsmirror
