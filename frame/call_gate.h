// The stop handshake both driver families share with the host.
//
// The host calls in from several threads: one blocks in op_receive, others
// send, ask for the transmit buffer and the channel state, and one of them
// eventually calls op_exit. Calls that may touch the modem pass through a
// call_gate; the closer raises the stop request and sleeps until the last
// call inside has left and woken it, as mkiss's closer is woken by its last
// user. Only then is the port or device closed.
// op_receive has one owner at a time besides (frame/receive_owner.h): a host
// fault that calls it from two threads cannot put two callers on the port,
// decoder or record.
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
  // The last call out of a closing gate wakes the closer.
  void leave();
  // The stop request: raised by close(), cleared only by open().
  bool closed() const { return stop_requested_.load() != 0; }
  // Raises the stop request and returns once no call is inside. Every call
  // inside is bounded (a poll step, a line reset that watches the request,
  // one bounded write), so this wait is too.
  void close() {
    request_stop();
    wait_empty();
  }
  // The two halves of close(), for a closer that has more to wake between
  // them.
  void request_stop() { stop_requested_.store(1); }
  void wait_empty();
  // Steps out of the gate for ms and back in, for a call that waits between
  // polls: a closer meanwhile need not wait for it. Answers whether the gate
  // is still open; either way the caller is counted in again (the count
  // raised before the request is read, as in enter), and its pass leaves as
  // usual.
  bool pause_outside(std::uint32_t ms);
  // Lets calls in again; the caller has finished setting up the new run.
  void open() { stop_requested_.store(0); }
  // Back to the loaded state (tests only).
  void reset_loaded();

 private:
  // Written by request_stop() and open(); read by every call at entry and
  // by the long-running paths between steps.
  std::atomic<std::uint32_t> stop_requested_{0};
  // Raised and dropped by each call for itself; read by wait_empty().
  std::atomic<std::uint32_t> calls_{0};
  // Set while a closer waits in wait_empty(): refused calls after a stop
  // (a host that keeps calling) then wake nobody.
  std::atomic<std::uint32_t> closer_waiting_{0};
  // Set by the call whose leave() empties a closing gate.
  plat::wakeup emptied_;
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
