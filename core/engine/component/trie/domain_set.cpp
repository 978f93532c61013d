/*
 * Stores domain patterns as a byte trie over their reversed text, packed into bit arrays, and
 * answers whether a name is covered. The builder collects reversed keys and sorts them for
 * FromSortedKeys, which numbers the nodes level by level; FromArrays accepts the same arrays from
 * a stream after checking their shape. Both finish with BuildIndexes, which Rank1 and Select1
 * depend on. In the label bitmap a zero stands for a label and a one closes a node, so a label's
 * index is its position minus its node number, and its child is that index plus one.
 */
#include "core/engine/component/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/engine/component/trie/domain.h"

namespace engine::component::trie {
namespace {

// Arrays are indexed by signed 32-bit ranks, so a set holds fewer than 2^31 bitmap bits.
constexpr int64_t kMaxWords = (int64_t{1} << 31) / 64;
constexpr int64_t kMaxLabels = (int64_t{1} << 31) - 1;
// Arrays read from a stream grow by this many elements at a time.
constexpr size_t kReadChunk = 8192;

const Error kErrVersion = NewError("version is invalid");
const Error kErrLength = NewError("length is invalid");

// Reverses a text by UTF-8 sequences, so each character keeps its bytes in order.
std::string ReverseRunes(std::string_view s) {
  // Fills the output from the back while reading the input from the front: the bytes C3 A9 2E 61
  // become 61 2E C3 A9.
  std::string out(s.size(), '\0');
  size_t end = s.size();
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 1;
    while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80 && n < 4) n++;
    end -= n;
    std::memcpy(out.data() + end, s.data() + i, n);
    i += n;
  }
  return out;
}

inline uint8_t LowerAscii(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

struct Cursor {
  size_t pos;  // bitmap position of a "*" label
  size_t key;  // key index at which it was seen
};

// A cursor stack that stays on the stack for every realistic name.
class CursorStack {
 public:
  void Push(Cursor c) {
    // Entries spill only once the inline array is full and Pop drains the spill first, so the
    // order stays last in, first out.
    if (n_ < inline_.size()) {
      inline_[n_++] = c;
    } else {
      spill_.push_back(c);
    }
  }
  bool Empty() const { return n_ == 0; }
  Cursor Pop() {
    if (!spill_.empty()) {
      Cursor c = spill_.back();
      spill_.pop_back();
      return c;
    }
    return inline_[--n_];
  }

 private:
  std::array<Cursor, 32> inline_{};
  size_t n_ = 0;
  std::vector<Cursor> spill_;
};

void AppendBit(std::vector<uint64_t>& words, size_t pos, bool one) {
  if ((pos >> 6) >= words.size()) words.push_back(0);
  if (one) words[pos >> 6] |= uint64_t{1} << (pos & 63);
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

Result<std::vector<uint64_t>> ReadWords(BinReader& r, int64_t n) {
  std::vector<uint64_t> words;
  std::array<uint8_t, kReadChunk * 8> buf;
  auto left = static_cast<size_t>(n);
  while (left > 0) {
    size_t step = std::min(left, kReadChunk);
    auto got = r.ReadFull(std::span(buf.data(), step * 8));
    // A clean end of data between chunks still cuts the array short, so after the first chunk
    // ErrEOF becomes ErrUnexpectedEOF.
    if (!got) return !words.empty() && Is(got.error(), ErrEOF) ? ErrUnexpectedEOF : got.error();
    for (size_t i = 0; i < step; i++) {
      uint64_t v = 0;
      for (int b = 0; b < 8; b++) v = (v << 8) | buf[i * 8 + b];
      words.push_back(v);
    }
    left -= step;
  }
  return words;
}

Result<std::vector<uint8_t>> ReadBytes(BinReader& r, int64_t n) {
  std::vector<uint8_t> bytes;
  auto left = static_cast<size_t>(n);
  while (left > 0) {
    size_t step = std::min(left, kReadChunk * 8);
    size_t at = bytes.size();
    bytes.resize(at + step);
    auto got = r.ReadFull(std::span(bytes.data() + at, step));
    if (!got) return at > 0 && Is(got.error(), ErrEOF) ? ErrUnexpectedEOF : got.error();
    left -= step;
  }
  return bytes;
}

}  // namespace

Result<void> SpanReader::ReadFull(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  size_t left = data_.size() - off_;
  if (left == 0) return ErrEOF;
  if (left < out.size()) {
    off_ = data_.size();
    return ErrUnexpectedEOF;
  }
  std::memcpy(out.data(), data_.data() + off_, out.size());
  off_ += out.size();
  return Ok();
}

Result<uint8_t> ReadU8(BinReader& r) {
  uint8_t b;
  auto got = r.ReadFull(std::span(&b, 1));
  if (!got) return got.error();
  return b;
}

Result<uint64_t> ReadU64(BinReader& r) {
  std::array<uint8_t, 8> b;
  auto got = r.ReadFull(b);
  if (!got) return got.error();
  uint64_t v = 0;
  for (uint8_t c : b) v = (v << 8) | c;
  return v;
}

Result<int64_t> ReadI64(BinReader& r) {
  auto v = ReadU64(r);
  if (!v) return v.error();
  return static_cast<int64_t>(*v);
}

Result<void> DomainSetBuilder::Insert(std::string_view pattern) {
  auto labels = ValidAndSplitDomain(pattern);
  if (!labels) return labels.error();
  auto add = [this](const std::vector<std::string>& ls, size_t from) {
    std::string joined;
    for (size_t i = from; i < ls.size(); i++) {
      if (i > from) joined += '.';
      // An empty first label is written as "+", so ".a.b" and the dotted half of "+.a.b" share the
      // key "b.a.+".
      joined += (i == 0 && ls[i].empty()) ? std::string("+") : ls[i];
    }
    keys_.push_back(ReverseRunes(joined));
  };
  // The bare key is needed because Walk accepts "+" only while part of the name is left.
  if ((*labels)[0] == "+") add(*labels, 1);
  add(*labels, 0);
  return Ok();
}

DomainSetPtr DomainSetBuilder::Build() const {
  if (keys_.empty()) return nullptr;
  // Works on a copy, so the builder can take more patterns afterwards. Sorting puts keys with a
  // common prefix side by side, which FromSortedKeys needs to form its ranges.
  std::vector<std::string> keys = keys_;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return DomainSet::FromSortedKeys(keys);
}

// Each round of the outer loop handles one depth, and each range of keys that agree in their first
// col bytes becomes one node. The keys "a" and "ab" give the labels a and b, the bitmap 0 1 0 1 1
// by position, and leaf bits for nodes 1 and 2.
DomainSetPtr DomainSet::FromSortedKeys(const std::vector<std::string>& keys) {
  auto set = std::make_shared<DomainSet>();
  struct Range {
    size_t start, end;
  };
  std::vector<Range> queue{{0, keys.size()}};
  std::vector<Range> next;
  size_t node = 0, pos = 0;
  for (size_t col = 0; !queue.empty(); col++) {
    next.clear();
    for (Range r : queue) {
      // Only the first key of a range can end here, since a shorter key sorts before its
      // extensions and keys are unique. Stepping past it keeps keys[i][col] below within bounds.
      if (r.start < r.end && keys[r.start].size() == col) {
        set->leaves_.resize(std::max(set->leaves_.size(), (node >> 6) + 1));
        set->leaves_[node >> 6] |= uint64_t{1} << (node & 63);
        r.start++;
      }
      size_t i = r.start;
      while (i < r.end) {
        auto c = static_cast<uint8_t>(keys[i][col]);
        size_t j = i + 1;
        while (j < r.end && static_cast<uint8_t>(keys[j][col]) == c) j++;
        set->labels_.push_back(c);
        AppendBit(set->labelBitmap_, pos++, false);
        next.push_back({i, j});
        i = j;
      }
      AppendBit(set->labelBitmap_, pos++, true);
      node++;
    }
    std::swap(queue, next);
  }
  set->nodes_ = node;
  set->leaves_.resize((node + 63) / 64);
  set->BuildIndexes();
  return set;
}

Result<DomainSetPtr> DomainSet::FromArrays(std::vector<uint64_t> leaves, std::vector<uint64_t> bitmap,
                                           std::vector<uint8_t> labels) {
  // Every label is an edge to a node numbered after its parent, so a trie of K labels has
  // K + 1 nodes, the last one bit closes the last node, and the walk can never loop.
  size_t ones = 0, zeros = 0, zerosAtLastOne = 0;
  int prev = -1;
  for (size_t w = 0; w < bitmap.size(); w++) {
    for (size_t b = 0; b < 64; b++) {
      if ((bitmap[w] >> b) & 1) {
        ones++;
        zerosAtLastOne = zeros;
        prev = -1;
        continue;
      }
      if (zeros >= labels.size()) {
        zeros++;
        continue;  // padding after the last node, checked below
      }
      // Label number zeros leads to node zeros + 1, while ones is the node being read. With ones =
      // 1 and zeros = 0 the child would be node 1 itself, a loop.
      if (zeros + 1 <= ones)
        return Errorf("inconsistent domain set: label %d of node %d points back into the trie", zeros, ones);
      int label = labels[zeros];
      // Walk stops scanning at a larger label, so it relies on this order; an equal label is
      // refused as well.
      if (label <= prev) return Errorf("inconsistent domain set: labels of node %d are not in ascending order", ones);
      prev = label;
      zeros++;
    }
  }
  // Zeros after the last label pass as padding only if no one bit follows them, as that would
  // raise zerosAtLastOne above the label count. The test also guarantees at least one node, so
  // leaves.back() below has a word to read.
  if (zerosAtLastOne != labels.size() || ones != labels.size() + 1)
    return Errorf("inconsistent domain set: label bitmap has %d nodes and %d labels for %d label bytes", ones,
                  zerosAtLastOne, labels.size());
  size_t needWords = (ones + 63) / 64;
  for (size_t w = needWords; w < leaves.size(); w++)
    if (leaves[w] != 0) return Errorf("inconsistent domain set: leaf bitmap marks nodes beyond %d", ones);
  leaves.resize(needWords);
  if (ones % 64 != 0 && (leaves.back() >> (ones % 64)) != 0)
    return Errorf("inconsistent domain set: leaf bitmap marks nodes beyond %d", ones);

  auto set = std::make_shared<DomainSet>();
  set->leaves_ = std::move(leaves);
  set->labelBitmap_ = std::move(bitmap);
  set->labels_ = std::move(labels);
  set->nodes_ = ones;
  set->BuildIndexes();
  return DomainSetPtr(std::move(set));
}

// Counts the ones in a single pass: ranks_[w] gets the number before word w, and selects_ the
// positions of ones 0, 64, 128 and so on. The bitmap must be final by then.
void DomainSet::BuildIndexes() {
  ranks_.assign(labelBitmap_.size() + 1, 0);
  selects_.clear();
  int32_t n = 0;
  for (size_t w = 0; w < labelBitmap_.size(); w++) {
    ranks_[w] = n;
    uint64_t word = labelBitmap_[w];
    while (word) {
      if (n % 64 == 0) selects_.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(word)));
      word &= word - 1;
      n++;
    }
  }
  ranks_[labelBitmap_.size()] = n;
}

// Counts the ones before pos, not including pos, which must lie inside the bitmap. With the bits 0
// 1 0 1 1, Rank1(3) is 1, so the label at position 2 leads to node 3 - 1 = 2.
size_t DomainSet::Rank1(size_t pos) const {
  size_t w = pos >> 6;
  uint64_t below = (uint64_t{1} << (pos & 63)) - 1;
  return static_cast<size_t>(ranks_[w]) + std::popcount(labelBitmap_[w] & below);
}

// Finds the position of one number k, counted from zero; k must be below the total. The sample
// gives a starting word, ranks_ leads on to the right one, then whole bytes are skipped and r
// lower ones cleared. With the bits 0 1 0 1 1 and k = 1, the result is 3.
size_t DomainSet::Select1(size_t k) const {
  size_t w = static_cast<size_t>(selects_[k >> 6]) >> 6;
  while (static_cast<size_t>(ranks_[w + 1]) <= k) w++;
  uint64_t word = labelBitmap_[w];
  size_t r = k - static_cast<size_t>(ranks_[w]);
  size_t shift = 0;
  for (;;) {
    auto pc = static_cast<size_t>(std::popcount(word & 0xFF));
    if (pc > r) break;
    r -= pc;
    word >>= 8;
    shift += 8;
  }
  for (; r > 0; r--) word &= word - 1;
  return w * 64 + shift + std::countr_zero(word);
}

// Labels are in byte order, so "*" (remembered) and "+" (covers the rest) come before the
// exact byte; the exact path is followed first and a "*" alternative taken only after it
// failed, the most recent first. A "*" stands for exactly one label.
template <class KeyAt>
bool DomainSet::Walk(size_t len, KeyAt key) const {
  size_t node = 0, pos = 0, i = 0;
  CursorStack cursors;
  for (;;) {
    bool failed = false;
    while (i < len) {
      uint8_t want = key(i);
      bool descended = false;
      for (; !IsEnd(pos); pos++) {
        uint8_t c = labels_[pos - node];
        if (c == '+') return true;
        if (c == '*') {
          cursors.Push({pos, i});
          continue;
        }
        if (c == want) {
          node = pos - node + 1;
          pos = FirstLabel(node);
          i++;
          descended = true;
          break;
        }
        // Being larger than the wanted byte is not enough to stop: with want '!' and label '#', a
        // "*" or "+" may still follow in this node.
        if (c > want && c > '+') break;  // later labels are larger still
      }
      if (!descended) {
        failed = true;
        break;
      }
    }
    if (!failed && IsLeaf(node)) return true;
    // Backtrack to the most recent "*".
    for (;;) {
      if (cursors.Empty()) return false;
      Cursor cur = cursors.Pop();
      // The cursor holds no node number, so the child is found by counting the zeros up to and
      // including the "*" label.
      size_t child = cur.pos + 1 - Rank1(cur.pos + 1);
      size_t j = cur.key;
      while (j < len && key(j) != '.') j++;
      if (j == len) {
        if (IsLeaf(child)) return true;
        continue;
      }
      // The name goes on after this label, so the child must too. Position and key index both stop
      // on the dot, which the main loop then matches as usual.
      size_t p = FirstLabel(child);
      while (!IsEnd(p) && labels_[p - child] != '.') p++;
      if (IsEnd(p)) continue;
      node = child;
      pos = p;
      i = j;
      break;
    }
  }
}

bool DomainSet::Has(std::string_view name) const {
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // With one byte per character, reading the name from its end replaces the reversed copy made
  // below.
  if (ascii) {
    size_t n = name.size();
    return Walk(n, [&](size_t i) { return LowerAscii(static_cast<uint8_t>(name[n - 1 - i])); });
  }
  // Patterns are lowered in ASCII only (as the trie does), so the query is too.
  std::string key = ReverseRunes(name);
  for (char& c : key) c = static_cast<char>(LowerAscii(static_cast<uint8_t>(c)));
  return Walk(key.size(), [&](size_t i) { return static_cast<uint8_t>(key[i]); });
}

void DomainSet::Foreach(const std::function<bool(const std::string&)>& fn) const {
  struct Frame {
    size_t node, pos, depth;
  };
  std::string key;
  std::vector<Frame> stack{{0, 0, 0}};
  if (IsLeaf(0) && !fn(std::string())) return;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (IsEnd(f.pos)) {
      stack.pop_back();
      continue;
    }
    size_t labelIndex = f.pos - f.node;
    key.resize(f.depth);
    key.push_back(static_cast<char>(labels_[labelIndex]));
    size_t child = labelIndex + 1;
    size_t depth = f.depth + 1;
    // The frame is advanced and its values are copied out before push_back, which may move the
    // stack's storage and leave f dangling.
    f.pos++;
    if (IsLeaf(child)) {
      std::string pattern = ReverseRunes(key);
      // A pattern given back as "+.a.b" would also store the bare "a.b" when inserted again;
      // ".a.b" stores just the dotted key.
      if (pattern.starts_with("+.")) pattern.erase(0, 1);
      if (!fn(pattern)) return;
    }
    stack.push_back({child, FirstLabel(child), depth});
  }
}

// Lengths count elements, not bytes: two leaf words are announced as 2 and take 16 bytes.
void DomainSet::WriteBin(std::vector<uint8_t>& out) const {
  out.push_back(1);
  PutU64(out, leaves_.size());
  for (uint64_t w : leaves_) PutU64(out, w);
  PutU64(out, labelBitmap_.size());
  for (uint64_t w : labelBitmap_) PutU64(out, w);
  PutU64(out, labels_.size());
  out.insert(out.end(), labels_.begin(), labels_.end());
}

size_t DomainSet::MemoryBytes() const {
  return sizeof(*this) + leaves_.capacity() * 8 + labelBitmap_.capacity() * 8 + labels_.capacity() +
         ranks_.capacity() * 4 + selects_.capacity() * 4;
}

Result<DomainSetPtr> ReadDomainSetBin(BinReader& r) {
  auto version = ReadU8(r);
  if (!version) return version.error();
  if (*version != 1) return kErrVersion;

  auto n = ReadI64(r);
  if (!n) return n.error();
  // A stored count above the int64 maximum turns negative in ReadI64 and is refused here along
  // with zero.
  if (*n <= 0) return kErrLength;
  if (*n > kMaxWords) return Errorf("domain set leaf bitmap of %d words is too large", *n);
  auto leaves = ReadWords(r, *n);
  if (!leaves) return leaves.error();

  auto m = ReadI64(r);
  if (!m) return m.error();
  if (*m <= 0) return kErrLength;
  if (*m > kMaxWords) return Errorf("domain set label bitmap of %d words is too large", *m);
  auto bitmap = ReadWords(r, *m);
  if (!bitmap) return bitmap.error();

  auto k = ReadI64(r);
  if (!k) return k.error();
  if (*k <= 0) return kErrLength;
  if (*k > kMaxLabels) return Errorf("domain set of %d labels is too large", *k);
  auto labels = ReadBytes(r, *k);
  if (!labels) return labels.error();

  return DomainSet::FromArrays(std::move(*leaves), std::move(*bitmap), std::move(*labels));
}

}  // namespace engine::component::trie
