#pragma once
// Who reads an HTTP/2 connection over TLS: its reading task, or the read of its only stream,
// which then takes its own DATA from the records itself. A relay's reader that waits for the
// reading task to hand it every payload costs a wake of that task and one of the reader per
// payload; a reader that waits on the connection itself costs one.
//
//   // the reading task
//   while (!dead) {
//     if (!turn.LoopMayRead()) { co_await turn.Park(); continue; }
//     turn.BeginLoopRead(); ok = co_await ReadSome(nullptr); turn.EndLoopRead();
//   }
//   // a DATA payload handed to a waiting read of the only stream
//   turn.Handed();                      // the reading task parks after this read
//   // a stream's read
//   if (turn.StreamMayRead()) { turn.BeginStreamRead(&st); ...; turn.EndStreamRead(owner); }
//   else { wait for the reading task; turn.AfterStreamRead(owner); }
//
// The reading task parks once it gave the only stream's waiting read its bytes, and while a
// stream reads. After a stream's read returned, a check posted to the loop wakes the reading
// task unless that stream read again within a few turns (a relay writes the bytes on first,
// which takes a turn or two). So the connection always has a reader:
// window updates, pings and other streams' frames are read while the stream's task is busy.
//
// A stream's read that waits on the connection cannot be woken through its stream: when the
// stream ends from outside (a close by its owner), Interrupt tells to stop that wait by the
// connection's read deadline.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"

namespace engine {

class H2ReadTurn {
 public:
  // The reading task may read: nobody else does, and no stream's read is about to.
  bool LoopMayRead() const { return reader_ == Reader::kNone && !handed_; }
  awaitable<void> Park() {
    handed_ = false;
    parked_ = true;
    (void)co_await wake_.Wait();
    parked_ = false;
  }
  void BeginLoopRead() { reader_ = Reader::kLoop; }
  void EndLoopRead() { reader_ = Reader::kNone; }
  // Called where the reading task put a payload into the buffer of a waiting read of the
  // only stream.
  void Handed() {
    if (reader_ == Reader::kLoop) handed_ = true;
  }
  bool LoopReading() const { return reader_ == Reader::kLoop; }

  // A stream's read may read the connection itself.
  bool StreamMayRead() const { return reader_ == Reader::kNone && parked_; }
  void BeginStreamRead(const void* stream) {
    reader_ = Reader::kStream;
    stream_ = stream;
  }
  // True when the read was interrupted: the caller sets the read deadline it needs again.
  template <class Owner>
  bool EndStreamRead(const std::shared_ptr<Owner>& owner) {
    reader_ = Reader::kNone;
    stream_ = nullptr;
    const bool interrupted = interrupted_;
    interrupted_ = false;
    AfterStreamRead(owner);
    return interrupted;
  }
  // The stream's read waits on the connection: true once per wait, for the caller to stop it
  // (a read deadline in the past). The read then ends with a time-out that Interrupted tells.
  bool Interrupt(const void* stream) {
    if (reader_ != Reader::kStream || stream_ != stream || interrupted_) return false;
    interrupted_ = true;
    return true;
  }
  bool Interrupted() const { return interrupted_; }

  // Wakes the reading task if it parked and nobody reads (the connection ended, a stream
  // opened or ended).
  void Wake() {
    if (parked_ && reader_ == Reader::kNone) wake_.NotifyOne();
  }
  void WakeAll() { wake_.NotifyAll(); }

  template <class Owner>
  void AfterStreamRead(const std::shared_ptr<Owner>& owner) {
    if (!parked_ || check_posted_) return;
    check_posted_ = true;
    Post(std::weak_ptr<Owner>(owner), this, kTurns);
  }

 private:
  enum class Reader { kNone, kLoop, kStream };
  // Turns of the loop a stream's task may take to read again before the reading task does.
  static constexpr int kTurns = 3;

  template <class Owner>
  static void Post(std::weak_ptr<Owner> weak, H2ReadTurn* turn, int budget) {
    boost::asio::post(Loop(), [weak = std::move(weak), turn, budget]() mutable {
      auto keep = weak.lock();
      if (!keep) return;
      if (!turn->parked_ || turn->reader_ != Reader::kNone) {
        turn->check_posted_ = false;
        return;
      }
      if (budget > 0) {
        Post(std::move(weak), turn, budget - 1);
        return;
      }
      turn->check_posted_ = false;
      turn->Wake();
    });
  }

  Reader reader_ = Reader::kNone;
  const void* stream_ = nullptr;
  bool parked_ = false;
  bool handed_ = false;
  bool interrupted_ = false;
  bool check_posted_ = false;
  WaitQueue wake_;
};

}  // namespace engine
