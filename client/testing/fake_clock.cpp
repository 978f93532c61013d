/*
 * A clock that stands still until it is advanced, and then runs the due timers in order inside
 * that call. The clock's list and the handle given to the caller share one entry; firing or
 * cancelling marks it inactive, and advance drops inactive entries before it picks the next.
 */
#include "client/testing/fake_clock.h"

#include <algorithm>

namespace zup::testing {

// Destroying the handle cancels the timer, so the caller has to keep it until it fires.
class FakeClock::Handle : public common::Timer {
 public:
  explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  ~Handle() override { cancel(); }
  void cancel() override {
    entry_->active = false;
    entry_->fire = nullptr;
  }
  bool isActive() const override { return entry_->active; }

 private:
  std::shared_ptr<Entry> entry_;
};

FakeClock::FakeClock(common::DateTime start) : now_(start) {}

std::unique_ptr<common::Timer> FakeClock::startTimer(common::Milliseconds delay, std::function<void()> fire) {
  auto entry = std::make_shared<Entry>();
  // A negative delay counts as zero, yet even then the callback waits for the next advance.
  entry->due_us = now_.microsecondsSinceEpoch() + std::max<std::int64_t>(0, delay.count()) * 1000;
  entry->seq = next_seq_++;
  entry->fire = std::move(fire);
  entries_.push_back(entry);
  return std::make_unique<Handle>(entry);
}

void FakeClock::advance(common::Milliseconds by) {
  const std::int64_t target = now_.microsecondsSinceEpoch() + by.count() * 1000;
  // The list is searched again each round because callbacks may add or cancel timers. With
  // advance(100), a timer due at 30 that starts another of 50 sees it fire at 80.
  while (true) {
    std::erase_if(entries_, [](const auto& e) { return !e->active; });
    auto next = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a->due_us != b->due_us ? a->due_us < b->due_us : a->seq < b->seq;
    });
    if (next == entries_.end() || (*next)->due_us > target) break;
    std::shared_ptr<Entry> entry = *next;
    now_ = common::DateTime::fromMicrosecondsSinceEpoch(entry->due_us);
    entry->active = false;
    // The callback may destroy its own handle or start new timers.
    auto fire = std::move(entry->fire);
    entry->fire = nullptr;
    if (fire) fire();
  }
  now_ = common::DateTime::fromMicrosecondsSinceEpoch(target);
}

int FakeClock::pendingTimers() const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->active; }));
}

std::vector<common::Milliseconds> FakeClock::pendingDueIn() const {
  std::vector<common::Milliseconds> due;
  for (const auto& e : entries_)
    if (e->active) due.emplace_back((e->due_us - now_.microsecondsSinceEpoch()) / 1000);
  std::sort(due.begin(), due.end());
  return due;
}

}  // namespace zup::testing
