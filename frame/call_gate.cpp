#include "frame/call_gate.h"

#include "frame/run.h"

bool call_gate::enter() {
  calls_.fetch_add(1);
  if (stop_requested_.load() == 0) return true;
  // Refused, yet counted for a moment: a closer may be waiting on this count.
  leave();
  return false;
}

void call_gate::leave() {
  // The request is read after the count has dropped (seq_cst, like enter):
  // a closer that saw this call still inside raised the request before, so
  // the call that empties the gate sees it and wakes the closer.
  if (calls_.fetch_sub(1) == 1 && stop_requested_.load() != 0) emptied_.set();
}

void call_gate::wait_empty() {
  // The step bounds each wait only in case a wake-up were lost; the last
  // call out ends it at once.
  while (calls_.load() != 0) emptied_.wait(STEP_MS);
}

void call_gate::reset_loaded() {
  stop_requested_.store(0);
  calls_.store(0);
}
