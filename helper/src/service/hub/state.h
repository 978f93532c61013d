#pragma once
// The helper's two process-wide objects: the ring of the started core's last output
// lines and the slot of the one started core. Lock order: the slot before the ring.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zup::helper {

inline constexpr size_t kLogRingEntries = 100;
// A core that writes one endless line cannot make the helper hold it: longer lines
// are cut to this many bytes (at a character boundary) before they are stored.
inline constexpr size_t kMaxStoredLineBytes = 4096;

class LogRing {
 public:
  // append_log_line: stores the line followed by one LF, dropping the oldest entry
  // beyond 100.
  void Append(std::string line);
  // The /logs body: the entries oldest first, joined with one LF between two entries.
  std::string Joined() const;
  // Waits until pred holds for the entries or the time-out passes; returns whether it
  // held. The output readers run on threads of their own, so tests wait through this.
  bool WaitFor(const std::function<bool(const std::deque<std::string>&)>& pred,
               std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<std::string> entries_;
};

// Cuts a byte stream into lines: a line ends at LF, which is removed together with a
// CR right before it. A line that is not UTF-8 stops the splitter for good.
class LineSplitter {
 public:
  using Emit = std::function<void(std::string)>;
  explicit LineSplitter(size_t max_line = kMaxStoredLineBytes) : max_(max_line) {}

  // Emits every line the bytes complete; false once a line was not UTF-8.
  bool Feed(std::string_view bytes, const Emit& emit);
  // At the end of the stream the bytes after the last LF form a last line.
  bool Finish(const Emit& emit);

 private:
  void EmitLine(const Emit& emit);

  size_t max_;
  std::string line_;  // at most max_ + 1 bytes of the current line
  size_t total_ = 0;  // the current line's full length
  int need_ = 0;      // continuation bytes still due in the current character
  unsigned char lo_ = 0x80, hi_ = 0xBF;
  bool failed_ = false;
};

// The one core the helper started. Terminating it holds the slot, so a start never
// overlaps a stop.
class CoreSlot {
 public:
  CoreSlot() = default;
  CoreSlot(const CoreSlot&) = delete;
  CoreSlot& operator=(const CoreSlot&) = delete;
  // Only slots of tests are ever destroyed (the process's own lives to the end); their
  // core must not outlive them.
  ~CoreSlot();

  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }
  // With the lock held: ends the recorded core, waits for it and forgets it.
  void StopLocked();
  void RecordLocked(pid_t pid) { pid_ = pid; }
  std::optional<pid_t> Pid();

 private:
  std::mutex mu_;
  std::optional<pid_t> pid_;
};

struct HubState {
  std::shared_ptr<LogRing> log_ring = std::make_shared<LogRing>();
  CoreSlot core_slot;

  // The process-wide state, created at its first use and never freed.
  static const std::shared_ptr<HubState>& Process();
};

}  // namespace zup::helper
