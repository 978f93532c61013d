/*
 * Parks coroutine tasks on intrusive lists of events and builds a resettable deadline from an
 * event and a timer. WaitAny links hooks that share one Park and sleeps; Notify unlinks a hook,
 * records which event came first and cancels the sleeping timer. PipeDeadline fires its event from
 * a timer callback and swaps in a fresh event when it is set again after firing. Nothing here
 * locks, so lists, flags and timers must be touched from the loop alone.
 */
#include "core/engine/common/net/deadline/pipe_deadline.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine::common::net::deadline {
namespace asio = boost::asio;

namespace detail {
// A parked task: its timer never expires by itself; the first event to wake it cancels it.
struct Park {
  asio::steady_timer* timer = nullptr;
  int woke = -1;
};
}  // namespace detail

using detail::Hook;

Event::~Event() {
  // Waiters outliving the event are woken, so none of them touches it afterwards.
  Notify();
}

void Event::Link(Hook* h) {
  h->event = this;
  h->prev = nullptr;
  h->next = head_;
  if (head_) head_->prev = h;
  head_ = h;
}

void Event::Unlink(Hook* h) {
  if (h->event != this) return;
  if (h->prev) h->prev->next = h->next;
  else head_ = h->next;
  if (h->next) h->next->prev = h->prev;
  h->prev = h->next = nullptr;
  h->event = nullptr;
}

void Event::Fire() {
  if (fired_) return;
  fired_ = true;
  Notify();
}

void Event::Notify() {
  while (head_) {
    Hook* h = head_;
    Unlink(h);
    // Two events may notify before the task resumes; the first index stays. The cancelled wait
    // completes through the executor, not inside cancel, so the task cannot link itself again
    // during this loop.
    if (h->park->woke < 0) {
      h->park->woke = h->index;
      h->park->timer->cancel();
    }
  }
}

awaitable<int> WaitAny(Event* e0, Event* e1, Event* e2, Event* e3) {
  Event* events[4] = {e0, e1, e2, e3};
  for (int i = 0; i < 4; i++)
    if (events[i] && events[i]->Fired()) co_return i;
  asio::steady_timer timer(co_await asio::this_coro::executor, SteadyTime::max());
  detail::Park park{&timer, -1};
  Hook hooks[4];
  for (int i = 0; i < 4; i++) {
    if (!events[i]) continue;
    hooks[i].park = &park;
    hooks[i].index = i;
    events[i]->Link(&hooks[i]);
  }
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  // The hooks live in this frame, so those still linked to silent events must come off before it
  // goes. Unlink clears h.event, so an event destroyed meanwhile is not touched.
  for (auto& h : hooks)
    if (h.event) h.event->Unlink(&h);
  co_return park.woke;
}

struct PipeDeadline::Impl : std::enable_shared_from_this<Impl> {
  Signal cancel = std::make_shared<Event>();
  std::unique_ptr<asio::steady_timer> timer;
  bool armed = false;
  SteadyTime armed_at{};
  uint64_t generation = 0;
};

PipeDeadline::PipeDeadline() : impl_(std::make_shared<Impl>()) {}
PipeDeadline::PipeDeadline(PipeDeadline&&) noexcept = default;
PipeDeadline& PipeDeadline::operator=(PipeDeadline&&) noexcept = default;
PipeDeadline::~PipeDeadline() {
  if (impl_ && impl_->timer) impl_->timer->cancel();
}

void PipeDeadline::Set(SteadyTime t) {
  Impl& d = *impl_;
  auto now = SteadyClock::now();
  if (d.armed) {
    // A timer that has gone off but whose action has not run yet counts as fired: its
    // action is dropped below (the generation moves on), so it is done here.
    if (now >= d.armed_at) d.cancel->Fire();
    d.timer->cancel();
    d.armed = false;
    // Cancel cannot recall a callback already queued with success. One armed under generation 0
    // finds 1 here and returns without firing the new deadline's signal.
    d.generation++;
  }
  bool fired = d.cancel->Fired();
  if (t == kNoDeadline) {
    if (fired) d.cancel = std::make_shared<Event>();
    return;
  }
  if (t > now) {
    // An unfired signal stays in place, so tasks already waiting follow a move: set to 5 s, then
    // at 2 s to 10 s from then, the same signal fires at 12 s.
    if (fired) d.cancel = std::make_shared<Event>();
    if (!d.timer) d.timer = std::make_unique<asio::steady_timer>(Loop());
    d.timer->expires_at(t);
    d.armed = true;
    d.armed_at = t;
    std::weak_ptr<Impl> weak = impl_;
    uint64_t gen = d.generation;
    d.timer->async_wait([weak, gen](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->generation != gen) return;
      self->armed = false;
      self->cancel->Fire();
    });
    return;
  }
  if (!fired) d.cancel->Fire();
}

Signal PipeDeadline::Wait() const { return impl_->cancel; }

Error NewOpError(std::string op, std::string net, Error cause) {
  auto n = std::make_shared<Error::Node>();
  // Kind and message are read before cause, op and net are moved into the node.
  n->kind = cause.Kind();
  n->message = op + " " + net + ": " + cause.Message();
  n->causes.push_back(std::move(cause));
  n->detail = std::make_shared<const OpError>(OpError{std::move(op), std::move(net)});
  n->detail_type = &typeid(OpError);
  return Error(std::move(n));
}

}  // namespace engine::common::net::deadline
