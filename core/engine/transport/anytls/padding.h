#pragma once
// The padding scheme that shapes the first packets of a session: its text form (key=value
// lines), the parsed factory that draws sizes for one packet, the built-in scheme, and the
// slot through which a client or a server shares its current scheme with all its sessions.
//
//   auto slot = std::make_shared<PaddingSlot>();
//   UpdatePaddingScheme(DefaultPaddingScheme(), *slot);
//   auto sizes = slot->Load()->GenerateRecordPayloadSizes(2);   // -1 is the check mark

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace engine::transport::anytls {

// Key=value lines joined by single line feeds. Reading splits each line at its first "=",
// skips lines without one, keeps the last value of a repeated key and trims nothing (a
// carriage return stays at the end of its value).
using StringMap = std::map<std::string, std::string>;
std::string ToBytes(const StringMap& m);
StringMap StringMapFromBytes(std::string_view text);

// The check mark in a drawn list: stop the packet's list once the payload is used up.
inline constexpr int64_t kCheckMark = -1;
// A drawn size never exceeds what one waste frame's 16-bit length can fill, so a scheme
// pushed by a server can neither wrap a frame's length nor ask for huge buffers.
inline constexpr int64_t kMaxDrawnSize = 65535;

class PaddingFactory {
 public:
  // Nothing when the text has no entries or its "stop" is not an integer; packet lines are
  // looked at only when sizes are drawn.
  static std::shared_ptr<const PaddingFactory> New(std::string scheme);

  // The sizes of packet p in entry order: positive byte counts and kCheckMark; empty for a
  // packet without a line. Every call draws afresh from the system's strong random source.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t p) const;

  const StringMap& Scheme() const { return scheme_; }
  // The text exactly as given: a server sends it to clients whose digest differs.
  const std::string& RawScheme() const { return raw_; }
  uint32_t Stop() const { return stop_; }
  // Lower-case hexadecimal MD5 of RawScheme.
  const std::string& Md5() const { return md5_; }

 private:
  PaddingFactory() = default;
  StringMap scheme_;
  std::string raw_;
  uint32_t stop_ = 0;
  std::string md5_;
};
using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;

inline std::shared_ptr<const PaddingFactory> NewPaddingFactory(std::string scheme) {
  return PaddingFactory::New(std::move(scheme));
}

// The 137-byte built-in scheme (nine lines, no final line feed).
std::string_view DefaultPaddingScheme();

// One owner's current scheme, replaced as a whole: a session that loaded the old factory keeps
// drawing from it, the next load sees the new one. Loop-only, as the sessions that share it.
class PaddingSlot {
 public:
  PaddingFactoryPtr Load() const { return p_; }
  void Store(PaddingFactoryPtr p) { p_ = std::move(p); }

 private:
  PaddingFactoryPtr p_;
};
using PaddingSlotPtr = std::shared_ptr<PaddingSlot>;

// False (the slot unchanged) when the text is no valid scheme.
bool UpdatePaddingScheme(std::string scheme, PaddingSlot& slot);

// Lower-case hexadecimal MD5 of bytes.
std::string Md5Hex(std::string_view bytes);

}  // namespace engine::transport::anytls
