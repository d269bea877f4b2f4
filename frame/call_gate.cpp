#include "frame/call_gate.h"

#include "frame/run.h"

bool call_gate::enter() {
  calls_.fetch_add(1);
  plat::pause_point("call_gate::enter");
  if (stop_requested_.load() == 0) return true;
  // Refused, yet counted for a moment: a closer may be waiting on this count.
  leave();
  return false;
}

void call_gate::leave() {
  // The request and the closer's flag are read after the count has dropped
  // (seq_cst, like enter): a closer that saw this call still inside had
  // raised both before, so the call that empties the gate sees them and
  // wakes the closer.
  if (calls_.fetch_sub(1) == 1 && stop_requested_.load() != 0 && closer_waiting_.load() != 0)
    emptied_.set();
}

bool call_gate::pause_outside(std::uint32_t ms) {
  leave();
  plat::sleep(ms);
  plat::pause_point("call_gate::pause_outside");
  calls_.fetch_add(1);
  return stop_requested_.load() == 0;
}

void call_gate::wait_empty() {
  closer_waiting_.store(1);
  // The step bounds each wait only in case a wake-up were lost; the last
  // call out ends it at once.
  while (calls_.load() != 0) emptied_.wait(STEP_MS);
  closer_waiting_.store(0);
}

void call_gate::reset_loaded() {
  stop_requested_.store(0);
  calls_.store(0);
  closer_waiting_.store(0);
}
