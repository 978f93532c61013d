/*
 * Keeps the latest output lines in a bounded queue, cuts raw bytes into checked UTF-8 lines, and
 * remembers the one started process. LineSplitter has no lock and carries a half-read line or
 * character from one Feed to the next, until Finish.
 */
#include "helper/src/service/hub/state.h"

#include "helper/src/service/hub/core_process.h"

namespace zup::helper {

void LogRing::Append(std::string line) {
  line += '\n';
  {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kLogRingEntries) entries_.pop_front();
    entries_.push_back(std::move(line));
  }
  // Notified after the lock is released, so a woken waiter does not block on it at once.
  changed_.notify_all();
}

std::string LogRing::Joined() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += '\n';
    out += entries_[i];
  }
  return out;
}

bool LogRing::WaitFor(const std::function<bool(const std::deque<std::string>&)>& pred,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // pred runs with the mutex held, so it must not call back into the ring: the mutex is not
  // recursive.
  return changed_.wait_for(lock, timeout, [&] { return pred(entries_); });
}

bool LineSplitter::Feed(std::string_view bytes, const Emit& emit) {
  if (failed_) return false;
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\n') {
      if (need_ != 0) return !(failed_ = true);
      EmitLine(emit);
      continue;
    }
    if (need_ > 0) {
      if (b < lo_ || b > hi_) return !(failed_ = true);
      --need_;
      lo_ = 0x80;
      hi_ = 0xBF;
    } else if (b >= 0x80) {
      if (b >= 0xC2 && b <= 0xDF) {
        need_ = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need_ = 2;
        if (b == 0xE0) lo_ = 0xA0;
        if (b == 0xED) hi_ = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        need_ = 3;
        if (b == 0xF0) lo_ = 0x90;
        if (b == 0xF4) hi_ = 0x8F;
      } else {
        return !(failed_ = true);
      }
    }
    ++total_;
    // Storing one byte beyond the limit lets EmitLine tell a line that is too long from one that
    // just fits.
    if (line_.size() <= max_) line_ += ch;
  }
  return true;
}

bool LineSplitter::Finish(const Emit& emit) {
  if (failed_) return false;
  if (need_ != 0) return !(failed_ = true);
  if (total_ > 0) EmitLine(emit);
  return true;
}

void LineSplitter::EmitLine(const Emit& emit) {
  // The CR is dropped only if the whole line was stored; otherwise the last stored byte is not the
  // line's end.
  if (total_ == line_.size() && !line_.empty() && line_.back() == '\r') line_.pop_back();
  if (line_.size() > max_) {
    // line_[max_] is the first byte to go. If it continues a character, the cut moves back to that
    // character's lead byte.
    size_t cut = max_;
    while (cut > 0 && (static_cast<unsigned char>(line_[cut]) & 0xC0) == 0x80) --cut;
    line_.resize(cut);
  }
  emit(std::move(line_));
  line_.clear();
  total_ = 0;
}

CoreSlot::~CoreSlot() { StopLocked(); }

void CoreSlot::StopLocked() {
  if (!pid_) return;
  TerminateAndWait(*pid_);
  pid_.reset();
}

std::optional<pid_t> CoreSlot::Pid() {
  std::lock_guard lock(mu_);
  return pid_;
}

const std::shared_ptr<HubState>& HubState::Process() {
  // Never deleted, so process exit does not run ~CoreSlot, which would terminate the core.
  static const auto* state = new std::shared_ptr<HubState>(std::make_shared<HubState>());
  return *state;
}

}  // namespace zup::helper
