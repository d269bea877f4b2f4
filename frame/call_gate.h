// The thread contract both driver families share with the host.
//
// The host calls in from several threads: one blocks in op_receive, others
// send, ask for the transmit buffer and the channel state, and one of them
// eventually calls op_exit. Calls that may touch the modem pass through the
// driver's call_gate; op_exit closes the gate and waits until every call that
// got in has left, and only then closes the port or device. op_init and
// op_exit themselves run one at a time under lifecycle_lock, so a start can
// never overlap a stop that is still waiting or closing. op_receive has one
// owner at a time besides (frame/receive_owner.h): a host fault that calls it
// from two threads cannot put two callers on the port, decoder or record.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

class call_gate {
 public:
  // Counts the caller in, unless the gate is closed. The count is raised
  // before the stop request is read (one total order for both), so a closer
  // that has seen the count at 0 after raising the request can overlap no
  // call that missed it.
  bool enter();
  void leave();
  // The stop request: raised by close(), cleared only by open().
  bool closed() const { return stop_requested_.load() != 0; }
  // Raises the stop request and waits in steps of step_ms until no call is
  // inside. Every call inside is bounded (a poll step, a line reset that
  // watches the request, one bounded write), so this wait is too.
  void close(std::uint32_t step_ms);
  // Lets calls in again; the caller has finished setting up the new run.
  void open() { stop_requested_.store(0); }
  // Back to the loaded state (tests only).
  void reset_loaded();

 private:
  // Written by close() (op_exit, op_init) and open() (op_init); read by
  // every call at entry and by the long-running paths between steps.
  std::atomic<std::uint32_t> stop_requested_{0};
  // Raised and dropped by each call for itself; read by close().
  std::atomic<std::uint32_t> calls_{0};
};

// One pass through the gate for the length of a scope.
class gate_pass {
 public:
  explicit gate_pass(call_gate& gate) : gate_(gate), inside_(gate.enter()) {}
  ~gate_pass() {
    if (inside_) gate_.leave();
  }
  gate_pass(const gate_pass&) = delete;
  gate_pass& operator=(const gate_pass&) = delete;
  explicit operator bool() const { return inside_; }

 private:
  call_gate& gate_;
  bool inside_;
};

// Held by the dispatcher across the whole of op_init and op_exit. Recursive
// like the critical section behind it: a host that re-enters from a message
// box's message loop on the same thread is not deadlocked.
extern plat::mutex lifecycle_lock;
