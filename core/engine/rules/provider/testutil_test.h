/*
 * Gives tests their inputs and probes: a log capture that is subscribed for its own lifetime,
 * metadata with few fields set, and byte strings built in memory. An MRS fixture starts as bytes
 * from MrsHeader, whose integers come from Be64, and can then pass through Zstd, which works by
 * way of files and ReadFile.
 */
#pragma once
// Helpers of the rule-provider tests: captured log lines, metadata records and MRS fixtures
// compressed by the zstd program.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/constant/metadata.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/log/log.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::rules::provider::testutil {

// Collects the log lines published while it lives.
class Logs {
 public:
  Logs() : sub_(*log::Subscribe()) {}
  ~Logs() { log::UnSubscribe(sub_); }
  // Drains what is waiting and returns everything gathered so far, so a later call, or Has after
  // Lines, still sees the earlier entries.
  std::vector<std::string> Lines() {
    while (auto e = sub_->TryReceive()) lines_.push_back(e->Payload);
    return lines_;
  }
  bool Has(const std::string& text) {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  log::Subscription sub_;
  std::vector<std::string> lines_;
};

inline constant::Metadata HostMeta(std::string host, std::string sniff = "") {
  constant::Metadata m;
  m.Host = std::move(host);
  m.SniffHost = std::move(sniff);
  return m;
}

inline constant::Metadata DstMeta(const std::string& dst, const std::string& src = "") {
  constant::Metadata m;
  m.DstIP = IP::MustParse(dst);
  if (!src.empty()) m.SrcIP = IP::MustParse(src);
  return m;
}

// Most significant byte first: the shift falls from 56 to 0, so 258 ends in the bytes 1 and 2.
inline std::string Be64(uint64_t v) {
  std::string s;
  for (int sh = 56; sh >= 0; sh -= 8) s.push_back(static_cast<char>(v >> sh));
  return s;
}

// The decompressed MRS header.
inline std::string MrsHeader(uint8_t behavior, int64_t count, const std::string& extra, int64_t extra_len) {
  // The part before extra is 4 + 1 + 8 + 8 = 21 bytes. extra_len is written as given, not compared
  // with extra.size().
  return std::string("MRS\x01", 4) + static_cast<char>(behavior) + Be64(count) + Be64(extra_len) + extra;
}
inline std::string MrsHeader(uint8_t behavior, int64_t count, const std::string& extra = "") {
  return MrsHeader(behavior, count, extra, static_cast<int64_t>(extra.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compresses with the zstd program, as rule sets are published.
inline std::string Zstd(const std::string& raw) {
  zup::interop::dialer::TempDir dir;
  std::string in = dir.Write("raw", raw);
  std::string out = dir.path() + "/raw.zst";
  std::string cmd = "zstd -q -f -o '" + out + "' '" + in + "'";
  // A non-zero status marks the test failed without stopping it; the caller goes on with an empty
  // string.
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "zstd failed: " << cmd;
    return {};
  }
  return ReadFile(out);
}

}  // namespace engine::rules::provider::testutil
