// The binary rule-set form: a Zstandard stream whose decompressed bytes are a 21-byte header
// (magic "MRS\x01", behaviour byte, big-endian rule count and extra length), the extra bytes,
// and the body of the behaviour.

#include <zstd.h>

#include <array>
#include <cstring>

#include "core/engine/rules/provider/strategy.h"

namespace engine::rules::provider {
namespace {

using component::trie::BinReader;

constexpr std::array<uint8_t, 4> kMrsMagic = {'M', 'R', 'S', 1};
// Ranges are read in groups of this many records, so a hostile count costs only the data that
// really arrives.
constexpr size_t kRangeChunk = 4096;
constexpr size_t kSkipChunk = 65536;

// Decompresses the frames of a stream in sequence on demand.
class ZstdReader final : public BinReader {
 public:
  explicit ZstdReader(std::string_view in) : d_(ZSTD_createDStream()), in_{in.data(), in.size(), 0} {
    out_.resize(ZSTD_DStreamOutSize());
  }
  ~ZstdReader() override { ZSTD_freeDStream(d_); }
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  Result<void> ReadFull(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      if (pos_ == len_) {
        auto more = Fill();
        if (!more) return more.error();
        if (len_ == 0) return done == 0 ? ErrEOF : ErrUnexpectedEOF;
      }
      size_t n = std::min(out.size() - done, len_ - pos_);
      std::memcpy(out.data() + done, out_.data() + pos_, n);
      pos_ += n;
      done += n;
    }
    return Ok();
  }

 private:
  // Refills the output buffer; len_ stays 0 at the end of the input.
  Result<void> Fill() {
    pos_ = len_ = 0;
    while (len_ == 0) {
      if (in_.pos == in_.size && frameEnded_) return Ok();
      ZSTD_outBuffer ob{out_.data(), out_.size(), 0};
      size_t ret = ZSTD_decompressStream(d_, &ob, &in_);
      if (ZSTD_isError(ret)) return Errorf("zstd: %s", ZSTD_getErrorName(ret));
      frameEnded_ = ret == 0;
      len_ = ob.pos;
      if (len_ == 0 && in_.pos == in_.size && !frameEnded_) return Errorf("zstd: %s", "unexpected EOF");
    }
    return Ok();
  }

  ZSTD_DStream* d_;
  ZSTD_inBuffer in_;
  std::vector<uint8_t> out_;
  size_t pos_ = 0, len_ = 0;
  bool frameEnded_ = false;
};

IP RangeAddress(const uint8_t* b) {
  IP ip = IP::From16(std::span<const uint8_t, 16>(b, 16));
  return ip.Is4In6() ? ip.Unmap() : ip;
}

}  // namespace

Result<std::shared_ptr<component::cidr::IpCidrSet>> ReadIpCidrSet(BinReader& r) {
  auto version = component::trie::ReadU8(r);
  if (!version) return version.error();
  if (*version != 1) return NewError("version is invalid");
  auto n = component::trie::ReadI64(r);
  if (!n) return n.error();
  if (*n <= 0) return NewError("length is invalid");

  // Matching is a binary search over the ranges, so they must already be in merged form:
  // valid, ascending, disjoint, IPv4 before IPv6.
  std::vector<component::cidr::IpRange> ranges;
  std::vector<uint8_t> buf(kRangeChunk * 32);
  auto left = static_cast<uint64_t>(*n);
  while (left > 0) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(left, kRangeChunk));
    auto got = r.ReadFull(std::span(buf.data(), step * 32));
    if (!got) return !ranges.empty() && Is(got.error(), ErrEOF) ? ErrUnexpectedEOF : got.error();
    for (size_t i = 0; i < step; i++) {
      IP from = RangeAddress(&buf[i * 32]);
      IP to = RangeAddress(&buf[i * 32 + 16]);
      size_t index = ranges.size();
      if (from.Is4() != to.Is4() || to < from)
        return Errorf("invalid ip range %d: %s-%s", index, from.String(), to.String());
      if (!ranges.empty() && !(ranges.back().to < from))
        return Errorf("ip ranges are not sorted and disjoint at range %d: %s-%s after %s-%s", index, from.String(),
                      to.String(), ranges.back().from.String(), ranges.back().to.String());
      ranges.push_back({from, to});
    }
    left -= step;
  }
  auto set = std::make_shared<component::cidr::IpCidrSet>();
  set->SetMergedRanges(std::move(ranges));
  return set;
}

Result<RuleStrategyPtr> rulesMrsParse(std::string_view bytes, RuleStrategyPtr strategy) {
  auto* mrs = dynamic_cast<MrsRuleStrategy*>(strategy.get());
  if (!mrs) return NewError("invalid format");
  ZstdReader r(bytes);

  std::array<uint8_t, 4> magic;
  if (auto got = r.ReadFull(magic); !got) return got.error();
  if (magic != kMrsMagic) return NewError("invalid MrsMagic bytes");

  auto behavior = component::trie::ReadU8(r);
  if (!behavior) return behavior.error();
  if (*behavior != adapter::provider::Byte(strategy->Behavior())) return NewError("invalid behavior");

  auto count = component::trie::ReadI64(r);
  if (!count) return count.error();
  auto extra = component::trie::ReadI64(r);
  if (!extra) return extra.error();
  if (*extra < 0) return NewError("length is invalid");
  std::vector<uint8_t> skip(kSkipChunk);
  for (auto left = static_cast<uint64_t>(*extra); left > 0;) {
    size_t step = static_cast<size_t>(std::min<uint64_t>(left, skip.size()));
    if (auto got = r.ReadFull(std::span(skip.data(), step)); !got) return got.error();
    left -= step;
  }

  if (auto got = mrs->FromMrs(r, *count); !got) return got.error();
  return strategy;
}

}  // namespace engine::rules::provider
