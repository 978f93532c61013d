#pragma once
// A compact, immutable set of domain patterns (the trie's pattern forms) that only answers
// whether a name is covered. The reversed patterns form a byte-level trie laid out breadth
// first as bitmaps with rank and select, so a large list costs about a byte and two bits
// per edge instead of a node object per label.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::component::trie {

// A sequential source for the binary forms. ReadFull fills the whole span or fails:
// ErrEOF when nothing was left, ErrUnexpectedEOF when the data ended inside the span.
class BinReader {
 public:
  virtual ~BinReader() = default;
  virtual Result<void> ReadFull(std::span<uint8_t> out) = 0;
};

// Reads from bytes in memory.
class SpanReader : public BinReader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  Result<void> ReadFull(std::span<uint8_t> out) override;
  size_t Remaining() const { return data_.size() - off_; }

 private:
  std::span<const uint8_t> data_;
  size_t off_ = 0;
};

// Big-endian integers of the binary forms.
Result<uint8_t> ReadU8(BinReader& r);
Result<int64_t> ReadI64(BinReader& r);
Result<uint64_t> ReadU64(BinReader& r);

class DomainSet;
using DomainSetPtr = std::shared_ptr<const DomainSet>;

class DomainSetBuilder {
 public:
  // Validates the pattern; a leading "+" label stores both the bare and the dotted form.
  Result<void> Insert(std::string_view pattern);
  void Reset() { keys_.clear(); }
  bool IsEmpty() const { return keys_.empty(); }
  // nullptr when no key was inserted.
  DomainSetPtr Build() const;

 private:
  std::vector<std::string> keys_;  // reversed keys, in insertion order
};

class DomainSet {
 public:
  // True when some pattern covers the name; case-insensitive. Allocates nothing for ASCII
  // names.
  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view name) const { return Has(name); }

  // Calls fn with each stored pattern in written order (a leading-dot pattern as ".a.b";
  // a "+." pattern as its two forms "a.b" and ".a.b"), until fn returns false. Inserting
  // the patterns into a new builder gives the same set.
  void Foreach(const std::function<bool(const std::string&)>& fn) const;

  // The binary form: version byte 1, then the leaf bitmap, the label bitmap and the labels,
  // each behind its big-endian int64 length. The rank and select indexes are not stored.
  void WriteBin(std::vector<uint8_t>& out) const;

  size_t NodeCount() const { return nodes_; }
  size_t LabelCount() const { return labels_.size(); }
  // Bytes held by the set's arrays.
  size_t MemoryBytes() const;

  // Builds the set from sorted, unique reversed keys (at least one).
  static DomainSetPtr FromSortedKeys(const std::vector<std::string>& keys);
  // Takes arrays read from a file; refuses bitmaps that do not describe a trie.
  static Result<DomainSetPtr> FromArrays(std::vector<uint64_t> leaves, std::vector<uint64_t> bitmap,
                                         std::vector<uint8_t> labels);

 private:
  bool Bit(const std::vector<uint64_t>& words, size_t pos) const {
    size_t w = pos >> 6;
    return w < words.size() && ((words[w] >> (pos & 63)) & 1) != 0;
  }
  // The one bit that closes a node; past the bitmap counts as closed.
  bool IsEnd(size_t pos) const {
    size_t w = pos >> 6;
    return w >= labelBitmap_.size() || ((labelBitmap_[w] >> (pos & 63)) & 1) != 0;
  }
  bool IsLeaf(size_t node) const { return Bit(leaves_, node); }
  size_t Rank1(size_t pos) const;
  size_t Select1(size_t k) const;
  // Bitmap position of the first label of a node.
  size_t FirstLabel(size_t node) const { return node == 0 ? 0 : Select1(node - 1) + 1; }
  void BuildIndexes();
  template <class KeyAt>
  bool Walk(size_t len, KeyAt key) const;

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> labelBitmap_;
  std::vector<uint8_t> labels_;
  std::vector<int32_t> ranks_;    // ones in the words before each word; one extra at the end
  std::vector<int32_t> selects_;  // position of every 64th one bit
  size_t nodes_ = 0;
};

// Reads the binary form written by WriteBin. Every length is checked before it is trusted:
// arrays grow only as their bytes arrive, so a hostile count fails at the end of the data.
Result<DomainSetPtr> ReadDomainSetBin(BinReader& r);

}  // namespace engine::component::trie
