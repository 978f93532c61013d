#pragma once
// Request bodies of the control API: the first JSON value of a body (what follows it is
// ignored), read into typed fields with the JSON decoder's type rules (null leaves a field
// as it is, a key the record does not have is ignored).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/common/structure/value.h"

namespace engine::hub::route {

// The first JSON value of the body; an empty body or a malformed value fails.
Result<common::structure::Value> FirstJSONValue(std::string_view body);

// A JSON object's members read one by one; the first type fault is kept.
class ObjectReader {
 public:
  explicit ObjectReader(const common::structure::Map* m) : m_(m) {}
  bool Has(std::string_view key) const;
  const common::structure::Value* Raw(std::string_view key) const;
  void Bool(std::string_view key, std::optional<bool>& out);
  void Int(std::string_view key, std::optional<int64_t>& out, int64_t min = INT64_MIN, int64_t max = INT64_MAX);
  void Text(std::string_view key, std::optional<std::string>& out);
  void TextList(std::string_view key, std::optional<std::vector<std::string>>& out);
  void PrefixList(std::string_view key, std::optional<std::vector<Prefix>>& out);
  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }

 private:
  const common::structure::Map* m_;
  bool ok_ = true;
};

}  // namespace engine::hub::route
