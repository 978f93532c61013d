#pragma once
// A set of disjoint inclusive ranges of 64-bit numbers, kept sorted from the highest down
// (received packet numbers, acknowledged and lost stream bytes). Small in practice: a
// vector whose capacity is reused, so adding allocates nothing once it has grown.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace engine::component::quic {

class RangeSet {
 public:
  using Range = std::pair<uint64_t, uint64_t>;  // [first, second], first <= second
  // Adds [lo, hi], merging with touching ranges.
  void Add(uint64_t lo, uint64_t hi) {
    // Ranges are sorted by descending start.
    size_t i = 0;
    while (i < r_.size() && r_[i].first > hi + 1) i++;
    // r_[i] is the first range that may touch or lie below.
    size_t j = i;
    while (j < r_.size() && r_[j].second + 1 >= lo) {
      lo = std::min(lo, r_[j].first);
      hi = std::max(hi, r_[j].second);
      j++;
    }
    if (j > i) {
      r_[i] = {lo, hi};
      r_.erase(r_.begin() + i + 1, r_.begin() + j);
    } else {
      r_.insert(r_.begin() + i, {lo, hi});
    }
  }
  bool Contains(uint64_t v) const {
    for (const auto& r : r_) {
      if (v > r.second) return false;
      if (v >= r.first) return true;
    }
    return false;
  }
  // Removes everything below v.
  void RemoveBelow(uint64_t v) {
    while (!r_.empty() && r_.back().second < v) r_.pop_back();
    if (!r_.empty() && r_.back().first < v) r_.back().first = v;
  }
  // Removes [lo, hi].
  void Remove(uint64_t lo, uint64_t hi) {
    std::vector<Range>& v = r_;
    for (size_t i = 0; i < v.size();) {
      Range& r = v[i];
      if (r.second < lo || r.first > hi) {
        i++;
        continue;
      }
      if (r.first < lo && r.second > hi) {
        Range below{r.first, lo - 1};
        r.first = hi + 1;
        v.insert(v.begin() + i + 1, below);
        return;
      }
      if (r.first < lo) {
        r.second = lo - 1;
        i++;
      } else if (r.second > hi) {
        r.first = hi + 1;
        i++;
      } else {
        v.erase(v.begin() + i);
      }
    }
  }
  // Keeps at most n ranges, dropping the lowest.
  void Trim(size_t n) {
    if (r_.size() > n) r_.resize(n);
  }
  bool Empty() const { return r_.empty(); }
  size_t Size() const { return r_.size(); }
  const std::vector<Range>& Ranges() const { return r_; }
  const Range& Highest() const { return r_.front(); }
  const Range& Lowest() const { return r_.back(); }
  void Clear() { r_.clear(); }

 private:
  std::vector<Range> r_;
};

}  // namespace engine::component::quic
