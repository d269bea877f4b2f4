// One run of a driver, from op_init to op_exit, the same for both families:
// the stop request with the calls inside (the gate), the stop event that cuts
// long waits short, and the wake-up of the receive thread. The dispatcher
// starts and stops runs; the drivers only look at them.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/call_gate.h"
#include "frame/host_contract.h"
#include "platform/platform.h"

// The pause of a receive poll, of a failed open and of a reconnect, and the
// most a refused op_receive or a closer waits before it looks again.
constexpr std::uint32_t STEP_MS = 10;

struct run_state {
  // op_receive and op_send pass it (the dispatcher lets them in); the serial
  // driver's other operations pass it too.
  call_gate gate;
  // Manual-reset; set by the stop and never reset, so that every wait on it
  // (a line reset, the Nubix reader) ends until the next op_init replaces
  // it. Written by op_init and op_exit with the gate closed and empty; read
  // by calls inside the gate and the threads they start.
  std::atomic<plat::handle> stop_event{nullptr};
  // Raised by every op_init before the gate opens: a call that stepped out
  // of the gate tells by it that another run began meanwhile.
  std::atomic<std::uint32_t> generation{0};
  // An op_init has loaded settings since the library was loaded: only then
  // has op_exit any of the user's to save. op_init and op_exit only.
  bool started = false;
  // Ends the receive thread's pause early: set by the stop and by whatever
  // brings it bytes to decode.
  plat::wakeup receive_wake;
};
extern run_state run;

// Held by the dispatcher across the whole of op_init and op_exit. Recursive
// like the critical section behind it: a host that re-enters from a message
// box's message loop on the same thread is not deadlocked.
extern plat::mutex lifecycle_lock;

inline bool stopping() { return run.gate.closed(); }
inline plat::handle run_stop_event() { return run.stop_event.load(std::memory_order_acquire); }

// Raises the stop request, wakes every wait that watches it and returns once
// the last call inside has left.
void run_stop();
// The next run's stop event (null when the system refuses one).
void run_renew_stop_event();
void run_drop_stop_event();

// The receive thread's pause: at most ms, ended early by the stop or by
// wake_receiver.
inline void receive_pause(std::uint32_t ms = STEP_MS) { run.receive_wake.wait(ms); }
inline void wake_receiver() { run.receive_wake.set(); }

// The pause of a receive thread that polls: a plain sleep (under Wine it
// costs no server round trip, unlike a wait on an event) taken outside the
// gate, so that a stop does not wait for it. False when the run was stopped
// meanwhile (and perhaps another begun): the caller answers at once and
// touches nothing of the run.
inline bool receive_pause_outside_gate(std::uint32_t ms = STEP_MS) {
  const std::uint32_t generation = run.generation.load(std::memory_order_acquire);
  return run.gate.pause_outside(ms) && run.generation.load(std::memory_order_acquire) == generation;
}

// A frame the decoder completed in rx_frame, counted and handed to the host.
host_frame* finish_rx_frame();

// Whether op_send sends a TXDELAY parameter frame before the data: the
// frame's delay differs from the one the modem was told last, or a resend is
// pending (after op_init and op_set_txdelay).
inline bool txdelay_resend_due(std::uint8_t txdelay, std::uint32_t last_sent, bool pending) {
  return txdelay != last_sent || pending;
}

// Back to the loaded state (tests only; no thread may run).
void run_reset_loaded();
