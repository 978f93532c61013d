#pragma once
// JSON text for configuration values: a reader into Value and the engine's one compact JSON
// writer.
//
//   JSONWriter w;
//   w.BeginObject(); w.Key("mode"); w.String("rule"); w.Key("port"); w.Int(7890); w.EndObject();
//   w.Text();   // {"mode":"rule","port":7890}
//
// The writer writes no blanks or line breaks. Text is escaped so that the output can sit in
// HTML: <, > and & become \u003c, \u003e and \u0026, U+2028 and U+2029 are escaped too, and
// bytes that are not UTF-8 become U+FFFD. Reals use the shortest text that reads back as
// the same number, in exponent form only below 1e-6 or from 1e21 up ("1e+21", "1e-7").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/structure/value.h"

namespace engine::common::structure {

class JSONWriter {
 public:
  struct Options {
    bool sort_map_keys = false;  // Map values write their keys in byte order
  };
  JSONWriter() = default;
  explicit JSONWriter(Options o) : opts_(o) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void Null();
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  // NaN and infinities have no JSON form: the writer's error is set and null is written.
  void Real(double f);
  void String(std::string_view s);
  // A value and everything in it.
  void Write(const Value& v);
  // Text already in JSON form.
  void Raw(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }
  // The first value that could not be written ("json: unsupported value: NaN").
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  void Separate();

  Options opts_;
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  std::optional<Error> failure_;
};

// Appends s as a JSON string (quotes included) with the writer's escaping.
void AppendJSONString(std::string& out, std::string_view s);

// Compact JSON of a value; maps in their own order unless sorted.
Result<std::string> ToJSON(const Value& v, JSONWriter::Options o = {});

// One JSON value (with blanks around it) into a Value: integers that fit int64 are kInt, then
// uint64 kUint, other numbers kFloat; objects keep their key order (a repeated key keeps its
// first place and takes the last value). Nesting is bounded like the YAML reader's.
Result<Value> LoadJSON(std::string_view text);

}  // namespace engine::common::structure
