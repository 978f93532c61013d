#pragma once
// Signals and the resettable deadline that blocked operations wait on together with their
// other events (data arriving, the connection closing). Loop-only, like every engine object.

#include <cstdint>
#include <memory>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/runtime/loop.h"

namespace engine::common::net::deadline {

class Event;

namespace detail {
struct Park;
// One registration of a parked task on one event.
struct Hook {
  Hook* prev = nullptr;
  Hook* next = nullptr;
  Park* park = nullptr;
  Event* event = nullptr;
  int index = 0;
};
}  // namespace detail

// An event tasks wait on. Fire makes it a fired signal: every present and future wait on it
// returns at once, and it never unfires. Notify wakes the present waiters only (an edge, for
// "something changed, look again").
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();
  bool Fired() const { return fired_; }
  void Fire();
  void Notify();

 private:
  friend awaitable<int> WaitAny(Event* e0, Event* e1, Event* e2, Event* e3);
  void Link(detail::Hook* h);
  void Unlink(detail::Hook* h);
  bool fired_ = false;
  detail::Hook* head_ = nullptr;
};

// Waits until one of the events fires or is notified; the index of that event (the first
// already fired one when several are). -1 when the waiting task itself was cancelled.
// Null entries are skipped.
awaitable<int> WaitAny(Event* e0, Event* e1 = nullptr, Event* e2 = nullptr, Event* e3 = nullptr);

using Signal = std::shared_ptr<Event>;

// A resettable deadline. Set arms, moves or clears it; Wait gives the current signal, which
// fires when the deadline passes. A fired signal is never reset: arming again after it fired
// puts a new signal in its place, so a waiter calls Wait afresh for each wait.
class PipeDeadline {
 public:
  PipeDeadline();
  PipeDeadline(PipeDeadline&&) noexcept;
  PipeDeadline& operator=(PipeDeadline&&) noexcept;
  ~PipeDeadline();

  // kNoDeadline clears the deadline; a time not in the future fires the signal now.
  void Set(SteadyTime t);
  Signal Wait() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

inline PipeDeadline MakePipeDeadline() { return PipeDeadline(); }

// True when the signal has fired; never blocks.
inline bool isClosedChan(const Signal& s) { return s && s->Fired(); }

// The error of a network operation ("read pipe: i/o timeout"); it keeps its cause's kind, so
// a wrapped time-out still is one.
struct OpError {
  std::string op;
  std::string net;
};
Error NewOpError(std::string op, std::string net, Error cause);

}  // namespace engine::common::net::deadline
