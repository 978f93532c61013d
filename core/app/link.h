#pragma once
// The core's end of the client link: one stream the core dials back on, newline-delimited
// JSON both ways. Every written line (replies and events) goes through one writer task that
// drains a queue, so lines never interleave; before the dial-back lines are dropped.

#include <nlohmann/json.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/engine/common/runtime/loop.h"

namespace engine::app {

// One line from the client. A member of another JSON type than these fails the decode.
struct Action {
  std::string id;
  std::string method;
  std::optional<nlohmann::json> data;  // none when the member is missing
};

// A line decodes strictly: JSON, an object (or null), "id" and "method" texts when present.
std::optional<Action> DecodeAction(std::string_view line);

// A reply or an event: {"id","method","data","code"}, every member always written. `data`
// is JSON text.
struct ActionResult {
  std::string id;
  std::string method;
  std::string data = "null";
  int code = 0;

  std::string Json() const;
  // Encodes and queues the line; a line that cannot be encoded is dropped.
  void send() const;
  void success(std::string json_data) {
    data = std::move(json_data);
    code = 0;
    send();
  }
  void error(std::string json_data) {
    data = std::move(json_data);
    code = -1;
    send();
  }
  // Helpers for the common reply kinds.
  void successText(std::string_view text);
  void successBool(bool b);
};

// The lines waiting for the link's writer. Replies always queue: the client waits for each,
// and their number follows its own requests. Events (a connection, a delay result, a log
// entry) queue only while the queue holds less than `event_bound` bytes; past it they are
// dropped and counted, so a client that stops reading cannot grow the core's memory by an
// event per connection without end.
class LineQueue {
 public:
  static constexpr size_t kEventBound = size_t{4} << 20;

  explicit LineQueue(size_t event_bound = kEventBound) : event_bound_(event_bound) {}

  // False when the line was an event and was dropped.
  bool Push(std::string line, bool event);
  // The oldest line; the queue must not be empty.
  std::string Pop();
  bool Empty() const { return lines_.empty(); }
  size_t Bytes() const { return bytes_; }
  // Events dropped since the last call.
  uint64_t TakeDropped() { return std::exchange(dropped_, 0); }

 private:
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
  size_t event_bound_;
  uint64_t dropped_ = 0;
};

// A JSON string of the text.
std::string JSONString(std::string_view text);

// Queues one line (a line feed is added). Callable from any thread.
void Send(std::string bytes);
// Queues an event line, which a full queue drops (LineQueue). Callable from any thread.
void SendEvent(std::string bytes);
// An event: {"id":"","method":"message","data":{"type":..,"data":..},"code":0}.
void sendMessage(std::string_view type, std::string data_json);

// Waits until every queued line has been written (or the link is gone).
awaitable<void> Flush();

// True when the argument is a decimal integer (an optional sign, then digits).
bool IsDecimal(std::string_view arg);

// Dials back to "127.0.0.1:<arg>" or the Unix socket <arg>, runs the read loop until the
// link ends and returns the process's exit status; a failed dial writes its text to the
// standard error and gives 1. Runs the engine loop itself.
int startServer(std::string address);

}  // namespace engine::app
